#include "filecore/safe_file.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>
#include <utility>

#include "filecore/process_umask.h"

namespace filecore {

namespace {

// Written bytes are handed to the disk in steps of this size.
constexpr uint64_t kWriteBehindChunk = uint64_t(16) << 20;

// Each folder is swept once per process when files are made into an open
// folder: an extraction of many files into one folder would otherwise read the
// folder again for every file.
bool FirstVisit(int dirfd) {
  static std::mutex mu;
  static std::set<std::pair<dev_t, ino_t>> seen;
  struct stat st {};
  if (fstat(dirfd, &st) != 0) return false;
  std::lock_guard<std::mutex> lock(mu);
  return seen.insert({st.st_dev, st.st_ino}).second;
}

}  // namespace

bool SafeFile::Track(bool ok, Step step) {
  if (!ok) {
    step_ = step;
    errno_ = errno;
  }
  return ok;
}

bool SafeFile::Failed(Step step) {
  Track(false, step);
  Discard();
  errno = errno_;
  return false;
}

bool SafeFile::RefuseHardLinked(Step step) {
  struct stat st {};
  if (hardLinks_ != HardLinks::kRefuse || leaf_.empty() ||
      fstatat(dirfd_, leaf_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) || st.st_nlink <= 1)
    return false;
  refusedLinks_ = static_cast<unsigned long>(st.st_nlink);
  errno = EMLINK;
  Failed(step);
  return true;
}

void SafeFile::Restart() {
  Discard();
  committed_ = false;
  step_ = Step::kNone;
  errno_ = 0;
  refusedLinks_ = 0;
  folder_.clear();
}

bool SafeFile::Create(const std::string& target, mode_t mode) {
  Restart();
  leaf_.clear();
  std::string folder, leaf;
  if (!ResolveTarget(target, &folder, &leaf)) return Track(false, Step::kCreate);
  const int dirfd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0) return Track(false, Step::kCreate);
  dirfd_ = dirfd;
  ownDir_ = true;
  folder_ = std::move(folder);
  leaf_ = std::move(leaf);
  if (RefuseHardLinked(Step::kCreate)) return false;
  // A single file made by path sweeps its folder every time: the program's
  // rewrites are few, and each finds what a killed run left since the last.
  std::string name;
  const int fd = CreateTempFile(dirfd_, &name, mode);
  if (fd < 0) return Failed(Step::kCreate);
  fd_ = fd;
  temp_ = std::move(name);
  size_ = writtenBehind_ = 0;
  return true;
}

bool SafeFile::CreateIn(int dirfd, mode_t mode) {
  Restart();
  std::string name;
  const int fd = CreateTempFile(dirfd, &name, mode, FirstVisit(dirfd));
  if (fd < 0) return Track(false, Step::kCreate);
  dirfd_ = dirfd;
  fd_ = fd;
  temp_ = std::move(name);
  size_ = writtenBehind_ = 0;
  return true;
}

std::string SafeFile::TempPath() const {
  if (temp_.empty() || folder_.empty()) return temp_;
  return folder_ == "/" ? folder_ + temp_ : folder_ + "/" + temp_;
}

std::string SafeFile::Target() const {
  if (folder_.empty()) return leaf_;
  return folder_ == "/" ? folder_ + leaf_ : folder_ + "/" + leaf_;
}

void SafeFile::WriteBehind(uint64_t end) {
  if (end < writtenBehind_ + kWriteBehindChunk) return;
  // Only a hint: a failing disk still fails the sync, which is checked.
  sync_file_range(fd_, static_cast<off_t>(writtenBehind_), static_cast<off_t>(end - writtenBehind_),
                  SYNC_FILE_RANGE_WRITE);
  writtenBehind_ = end;
}

bool SafeFile::WriteAt(const void* data, size_t n, uint64_t offset) {
  if (fd_ < 0) return errno = EBADF, Track(false, Step::kWrite);
  if (!Track(DiskWriteAt(fd_, data, n, offset), Step::kWrite)) return false;
  WriteBehind(offset + n);
  return true;
}

bool SafeFile::Append(const void* data, size_t n) {
  if (n > 0 && !WriteAt(data, n, size_)) return false;
  size_ += n;
  return true;
}

int64_t SafeFile::ReadAt(uint64_t offset, void* data, size_t n) {
  if (fd_ < 0) return errno = EBADF, -1;
  size_t total = 0;
  while (total < n) {
    const ssize_t got = pread(fd_, static_cast<char*>(data) + total, n - total, static_cast<off_t>(offset + total));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    if (got == 0) break;
    total += static_cast<size_t>(got);
  }
  return static_cast<int64_t>(total);
}

bool SafeFile::Truncate(uint64_t size) {
  if (fd_ < 0) return errno = EBADF, Track(false, Step::kWrite);
  if (!Track(ftruncate(fd_, static_cast<off_t>(size)) == 0, Step::kWrite)) return false;
  size_ = size;
  if (writtenBehind_ > size) writtenBehind_ = size;
  return true;
}

bool SafeFile::CloneFrom(int from) {
  struct stat st {};
  if (fd_ < 0 || size_ != 0 || fstat(from, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (ioctl(fd_, FICLONE, from) != 0) return false;
  size_ = writtenBehind_ = static_cast<uint64_t>(st.st_size);  // nothing of it waits to be written
  return true;
}

bool SafeFile::SetModificationTime(const struct timespec& mtime) {
  const struct timespec times[2] = {{0, UTIME_NOW}, mtime};
  if (fd_ < 0) return errno = EBADF, Track(false, Step::kWrite);
  return Track(futimens(fd_, times) == 0, Step::kWrite);
}

bool SafeFile::Close() {
  const int fd = std::exchange(fd_, -1);
  return fd < 0 || Track(DiskClose(fd), Step::kClose);
}

bool SafeFile::RenameTo(const std::string& leaf, bool replace, bool syncFolder) {
  if (!Close()) return Failed(Step::kClose);
  if (!DiskRename(dirfd_, temp_, leaf, replace)) return Failed(Step::kRename);
  temp_.clear();
  committed_ = true;
  if (syncFolder) DiskSyncFolder(dirfd_);
  Discard();
  return true;
}

// The bits, then the bytes on the device, then the descriptor closed.
bool SafeFile::FlushAndClose(bool replace) {
  if (fd_ < 0) return errno = EBADF, Failed(Step::kClose);
  if (commitMode_ != kModeAsCreated) {
    mode_t mode = static_cast<mode_t>(commitMode_);
    struct stat st {};
    if (commitMode_ == kModeOfReplaced) {
      if (replace && fstatat(dirfd_, leaf_.c_str(), &st, 0) == 0 && S_ISREG(st.st_mode))
        mode = st.st_mode & 07777;
      else
        mode = 0666 & ~ProcessUmask();
    }
    if (fchmod(fd_, mode) != 0) return Failed(Step::kWrite);
  }
  if (!Sync()) return Failed(Step::kSync);
  if (!Close()) return Failed(Step::kClose);
  return true;
}

bool SafeFile::RenameIntoPlace(bool replace) {
  // The last look before the rename: the target must still be what was read.
  if (beforeRename_) {
    if (const int err = beforeRename_()) {
      errno = err;
      return Failed(Step::kCheck);
    }
  }
  return RenameTo(leaf_, replace);
}

bool SafeFile::Finish(bool replace) {
  if (!FlushAndClose(replace)) return false;
  finished_ = true;
  return true;
}

void SafeFile::Retarget(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  leaf_ = slash == std::string::npos ? path : path.substr(slash + 1);
}

bool SafeFile::Commit(bool replace) {
  if (finished_) return RenameIntoPlace(replace);
  // A link made meanwhile would be split by the rename as well.
  if (replace && RefuseHardLinked(Step::kCheck)) return false;
  return FlushAndClose(replace) && RenameIntoPlace(replace);
}

void SafeFile::Discard() {
  const int err = errno;
  if (fd_ >= 0) close(std::exchange(fd_, -1));
  if (!temp_.empty() && dirfd_ >= 0) unlinkat(dirfd_, temp_.c_str(), 0);
  temp_.clear();
  if (ownDir_ && dirfd_ >= 0) close(dirfd_);
  ownDir_ = false;
  dirfd_ = -1;
  finished_ = false;
  size_ = writtenBehind_ = 0;
  errno = err;
}

}  // namespace filecore
