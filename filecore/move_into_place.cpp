#include "filecore/move_into_place.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "filecore/fd.h"
#include "filecore/safe_file.h"

namespace filecore {

namespace {

bool Fail(int err) {
  errno = err;
  return false;
}

}  // namespace

bool CopyIntoFolder(int in, const struct stat& st, int dirfd, const std::string& leaf, AtTarget rule,
                    const std::function<void(uint64_t)>& copied) {
  SafeFile out;
  if (!out.CreateIn(dirfd, 0600)) return false;
  constexpr size_t kBlock = size_t(1) << 20;
  std::unique_ptr<char[]> block(new char[kBlock]);
  uint64_t total = 0;
  for (;;) {
    const ssize_t n = read(in, block.get(), kBlock);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    if (!out.Write(block.get(), static_cast<size_t>(n))) return false;
    total += static_cast<uint64_t>(n);
    if (copied) copied(total);
  }
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (fchmod(out.fd(), st.st_mode & 07777) != 0 || futimens(out.fd(), times) != 0) return false;
  return out.Sync() && out.RenameTo(leaf, rule == AtTarget::kReplace);
}

void SplitFolder(const std::string& path, std::string& folder, std::string& leaf) {
  const size_t slash = path.find_last_of('/');
  folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  leaf = slash == std::string::npos ? path : path.substr(slash + 1);
}

bool MoveIntoPlace(const std::string& from, const std::string& to, AtTarget rule,
                   const std::function<void(uint64_t)>& copied) {
  std::string fromFolder, fromLeaf, toFolder, toLeaf;
  SplitFolder(from, fromFolder, fromLeaf);
  SplitFolder(to, toFolder, toLeaf);
  const Fd fromDir = OpenFolder(fromFolder);
  if (fromDir.get() < 0) return false;
  const Fd toDir = OpenFolder(toFolder);
  if (toDir.get() < 0) return false;
  if (const int err = InjectedFault(DiskStep::kRename)) return Fail(err);
  const unsigned flags = rule == AtTarget::kReplace ? 0 : RENAME_NOREPLACE;
  if (renameat2(fromDir.get(), fromLeaf.c_str(), toDir.get(), toLeaf.c_str(), flags) == 0) {
    DiskSyncFolder(toDir.get());
    if (fromFolder != toFolder) DiskSyncFolder(fromDir.get());
    return true;
  }
  if (errno == EINVAL && rule == AtTarget::kNeverReplace) {
    // A file system without the flag: a hard link fails just as well when the name is taken.
    if (linkat(fromDir.get(), fromLeaf.c_str(), toDir.get(), toLeaf.c_str(), 0) == 0) {
      unlinkat(fromDir.get(), fromLeaf.c_str(), 0);
      DiskSyncFolder(toDir.get());
      DiskSyncFolder(fromDir.get());
      return true;
    }
  }
  if (errno != EXDEV) return false;
  struct stat there {};
  if (rule == AtTarget::kNeverReplace && fstatat(toDir.get(), toLeaf.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0)
    return Fail(EEXIST);  // not worth a copy that could only be refused
  const Fd in(openat(fromDir.get(), fromLeaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (in.get() < 0 || fstat(in.get(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) return Fail(EXDEV);  // only a file's bytes can be copied
  if (!CopyIntoFolder(in.get(), st, toDir.get(), toLeaf, rule, copied)) return false;
  if (unlinkat(fromDir.get(), fromLeaf.c_str(), 0) != 0) return false;
  DiskSyncFolder(fromDir.get());
  return true;
}

}  // namespace filecore
