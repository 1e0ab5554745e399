/*
 * MoveIntoPlace splits both paths, opens both folders and tries one rename between them, syncing
 * the target folder and, when it differs, the source folder. Only EXDEV leads to the copy: a
 * regular source is copied by CopyIntoFolder through a SafeFile in the target folder, in 1 MiB
 * blocks, given the source's mode bits and times, synced and renamed by rule; then the source is
 * unlinked and its folder synced.
 */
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

// Sets errno for a refusal decided here rather than by a system call, so callers read it like any
// other failure.
bool Fail(int err) {
  errno = err;
  return false;
}

}  // namespace

bool CopyIntoFolder(int in, const struct stat& st, int dirfd, const std::string& leaf, AtTarget rule,
                    const std::function<void(uint64_t)>& copied) {
  SafeFile out;
  // Made 0600 while bytes arrive; the source's bits are applied only after the copy.
  if (!out.CreateIn(dirfd, 0600)) return false;
  constexpr size_t kBlock = size_t(1) << 20;
  std::unique_ptr<char[]> block(new char[kBlock]);
  uint64_t total = 0;
  for (;;) {
    const ssize_t n = read(in, block.get(), kBlock);
    // EINTR is retried; on any other error SafeFile's destructor removes the hidden file.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    if (!out.Write(block.get(), static_cast<size_t>(n))) return false;
    total += static_cast<uint64_t>(n);
    // Running total: a 2.5 MiB file reports 1048576, 2097152, then 2621440.
    if (copied) copied(total);
  }
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the
  // file-type bits.
  if (fchmod(out.fd(), st.st_mode & 07777) != 0 || futimens(out.fd(), times) != 0) return false;
  return out.Sync() && out.RenameTo(leaf, rule == AtTarget::kReplace);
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
  if (DiskRename(fromDir.get(), fromLeaf, toDir.get(), toLeaf, rule == AtTarget::kReplace)) {
    DiskSyncFolder(toDir.get());
    if (fromFolder != toFolder) DiskSyncFolder(fromDir.get());
    return true;
  }
  if (errno != EXDEV) return false;
  struct stat there {};
  // The rename at the end still refuses an existing name; this early look only skips a doomed
  // copy.
  if (rule == AtTarget::kNeverReplace && fstatat(toDir.get(), toLeaf.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0)
    return Fail(EEXIST);  // not worth a copy that could only be refused
  // O_NOFOLLOW makes a symbolic link as source fail to open instead of copying what it points to.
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
