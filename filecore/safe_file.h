#pragma once
// The one whole-or-nothing file writer, under the program (through platform's
// TReplacementFile) and under the stand-in libraries, the self-extractor's stub
// and the middleware stand-in alike. filecore/README.md gives each rule once.
//
// A file is made under a hidden name beside its target, ".tarvi-<pid>-<random>.tmp"
// (filecore/temp_names.h: the pid tells a stale file of an ended process from one
// still being written), written with checked steps, synced, closed and renamed
// into place, and the folder synced; on any failure, and when the writer is
// dropped unfinished, the hidden file is removed.
//
// Each step returns true on success, else false with errno set to the reason.
#include <sys/types.h>
#include <time.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace filecore {

enum class DiskStep { kWrite, kClose, kSync, kRename };

// Test seam: before each step, the hook (when one is set) or else the
// environment variable TARVI_DISK_FAULT="<step>:<nth>:<errno>" (step write,
// close, sync or rename; nth counted from 1 over this process's calls of that
// step since the variable last changed, 0 for every call) may make that step
// fail with an errno without its being tried. The variable is read at every
// step, so a test may set it in a child's environment or between calls of a
// loaded library; each loaded library holds a seam of its own.
int InjectedFault(DiskStep step);
// Whether this copy of the core reads the variable (by default it does). The
// program's platform layer turns it off for the program's own copy: the
// variable is how a test fails a step of a library loaded into the program, or
// of the stub, without failing the program's writer on the way there; the
// program's steps answer to the hook.
void ReadDiskFaultVariable(bool read);
// The programmatic side of the seam: called with each step's kind, one step at a
// time whichever thread takes it (a hook may itself write through a step); a
// non-zero result is the errno with which that step fails. Returns the hook it
// replaces; an empty one gives the seam back to the variable.
using DiskFaultHook = std::function<int(DiskStep)>;
DiskFaultHook SetDiskFaultHook(DiskFaultHook hook);

// All n bytes at the file's position (a short write is retried; one that makes
// no progress is ENOSPC).
bool DiskWrite(int fd, const void* data, size_t n);
// All n bytes at offset, leaving the file's position alone.
bool DiskWriteAt(int fd, const void* data, size_t n, uint64_t offset);
// Closes fd: the descriptor is gone either way.
bool DiskClose(int fd);
bool DiskSync(int fd);
// DiskSync of each of n files at once: errs[i] := 0, or the errno of fds[i]'s
// failed sync. Files on one file system are synced by one syncfs; when it fails
// (or they are not), each file on its own, on up to threads threads (the calling
// thread among them), to tell which failed. The seam is asked in the order of
// fds, on the calling thread, so a fault hits the same file whatever the count.
void DiskSyncEach(const int* fds, int* errs, size_t n, unsigned threads);
// Within the folder open on dirfd (AT_FDCWD: paths as given). replace false
// never clobbers: EEXIST when to exists, and no moment in which to holds a part
// of from.
bool DiskRename(int dirfd, const std::string& from, const std::string& to, bool replace);
// The same from the folder open on fromDir to the one open on toDir (EXDEV when
// they lie on different file systems).
bool DiskRename(int fromDir, const std::string& from, int toDir, const std::string& to, bool replace);
// Syncs a folder after a rename in it. Best effort.
void DiskSyncFolder(int dirfd);

// Whether name has the hidden pattern; the pid in it to *pid when given.
bool IsTempName(std::string_view name, pid_t* pid = nullptr);
// Whether process pid has certainly ended: kill(pid, 0) fails with ESRCH (one
// of another user, EPERM, still lives).
bool ProcessIsGone(pid_t pid);
// Removes the stale hidden files of the folder open on dirfd: regular files of
// this user whose process has certainly ended. Returns how many.
int RemoveStaleTempFiles(int dirfd);
// A fresh hidden name (a bare file name), not yet made: for a writer that
// creates the file itself.
std::string NewTempName();
// Twelve random letters and digits, the part of a hidden name that keeps it apart.
std::string RandomPart();
// Creates a new, empty hidden file in the folder open on dirfd (O_EXCL and never
// through a link, so never anybody else's file; mode before the umask), after
// removing the stale ones there when sweep. Its descriptor (close-on-exec) and
// *name, or -1 with errno set.
int CreateTempFile(int dirfd, std::string* name, mode_t mode = 0600, bool sweep = true);

// Where a write to path lands: a symbolic link is followed link by link, a
// dangling one too (the file it names is the one made), each relative link in
// its own link's folder; when a link was followed, the folder is the real one
// (symbolic links in it resolved). *folder and *leaf get the result; false with
// errno for a loop (ELOOP) or a folder that does not exist (ENOENT, ENOTDIR).
bool ResolveTarget(const std::string& path, std::string* folder, std::string* leaf);
// The folder part of a path ("." for a bare name, "/" at the root) and its last part.
void SplitFolder(const std::string& path, std::string& folder, std::string& leaf);

class SafeFile {
 public:
  // The step at which the last failure happened.
  enum class Step { kNone, kCreate, kWrite, kSync, kClose, kCheck, kRename };
  // What to do with a target that has other hard links: split it from them (the
  // other names keep the old bytes), or refuse it at Create and again at Commit.
  enum class HardLinks { kSplit, kRefuse };

  SafeFile() = default;
  ~SafeFile() { Discard(); }
  SafeFile(const SafeFile&) = delete;
  SafeFile& operator=(const SafeFile&) = delete;

  // Set before Create; kept across it.
  void SetHardLinks(HardLinks rule) { hardLinks_ = rule; }
  // The permission bits the committed file gets, in place of the mode given to
  // Create: these bits...
  void SetMode(mode_t mode) { commitMode_ = static_cast<int>(mode & 07777); }
  // ...or those of the file it replaces (a new file: 0666 less the umask).
  void KeepModeOfReplaced() { commitMode_ = kModeOfReplaced; }

  // A new hidden file beside target, where a symbolic link as target is followed
  // (ResolveTarget), so the file it names is the one replaced; the stale hidden
  // files of that folder are removed first. Opens (and keeps) target's folder.
  bool Create(const std::string& target, mode_t mode = 0600);
  // A new hidden file in the folder open on dirfd, which the caller keeps open
  // until the file is committed or discarded. mode is given before the umask.
  // The folder's stale hidden files are removed the first time this process
  // makes a file there.
  bool CreateIn(int dirfd, mode_t mode = 0600);

  int fd() const { return fd_; }
  const std::string& TempName() const { return temp_; }
  // The hidden file's path (its bare name after CreateIn).
  std::string TempPath() const;
  // Create's target as resolved: the folder's path, "/" and the leaf.
  std::string Target() const;
  const std::string& Leaf() const { return leaf_; }

  bool Write(const void* data, size_t n) { return Track(DiskWrite(fd_, data, n), Step::kWrite); }
  bool WriteAt(const void* data, size_t n, uint64_t offset);
  // Writes at Size() and moves it on; a large file is started on its way to
  // disk while the rest is still being made, so the sync before the rename
  // finds little left to do.
  bool Append(const void* data, size_t n);
  // Up to n bytes at offset of what was written: the count, -1 on error.
  int64_t ReadAt(uint64_t offset, void* data, size_t n);
  // Cuts the file to size and moves Size() there.
  bool Truncate(uint64_t size);
  // The append position: what Append wrote, or as CloneFrom or Truncate left it.
  uint64_t Size() const { return size_; }
  // Makes the file, while still empty, a copy of the whole open file from by
  // sharing its extents (FICLONE), where the file system can: no byte is read or
  // written, later writes change this file alone. False, nothing changed, where
  // it cannot: the caller writes the bytes itself.
  bool CloneFrom(int from);
  // The file's modification time (after its last write).
  bool SetModificationTime(const struct timespec& mtime);

  bool Sync() { return Track(DiskSync(fd_), Step::kSync); }
  bool Close();
  // Closes when still open, renames the file into place as leaf of its folder,
  // and syncs the folder (unless the caller syncs it later, once for many
  // files). On failure the hidden file is removed.
  bool RenameTo(const std::string& leaf, bool replace, bool syncFolder = true);
  // A check run last, just before the rename: a non-zero result is the errno
  // with which the commit fails (step kCheck), the target left as it is.
  void CheckBeforeRename(std::function<int()> check) { beforeRename_ = std::move(check); }
  // The permission bits (when set), sync, close, the check and the rename to the
  // target given to Create (without replace only when no file of that name
  // exists), then the folder synced. On failure the hidden file is removed.
  bool Commit(bool replace);
  // For a set of files that becomes one change: the bits, sync and close without
  // the rename; a later Commit only checks and renames. On failure the hidden
  // file is removed.
  bool Finish(bool replace);
  // After Finish: the name the file is renamed to at the commit, in place of
  // Create's target; the leaf of path, in the same folder.
  void Retarget(const std::string& path);
  // Removes the hidden file (closing it first); nothing once committed.
  void Discard();

  // The last failure: its step and errno (kNone and 0 before any).
  Step FailedStep() const { return step_; }
  int SystemError() const { return errno_; }
  // The link count of a target refused for its other hard links (0: none
  // refused); the step is kCreate or kCheck, the errno EMLINK.
  unsigned long RefusedLinks() const { return refusedLinks_; }
  bool Committed() const { return committed_; }

 private:
  static constexpr int kModeAsCreated = -2;
  static constexpr int kModeOfReplaced = -1;
  void Restart();  // forgets the last file and failure
  bool Track(bool ok, Step step);
  bool Failed(Step step);  // records errno, removes the hidden file, false
  bool RefuseHardLinked(Step step);
  bool FlushAndClose(bool replace);
  bool RenameIntoPlace(bool replace);
  void WriteBehind(uint64_t end);

  int dirfd_ = -1;
  bool ownDir_ = false;
  int fd_ = -1;
  std::string temp_;
  std::string folder_;  // Create's folder ("" after CreateIn)
  std::string leaf_;    // Create's target, within dirfd_
  HardLinks hardLinks_ = HardLinks::kSplit;
  int commitMode_ = kModeAsCreated;
  std::function<int()> beforeRename_;
  uint64_t size_ = 0;
  uint64_t writtenBehind_ = 0;  // bytes below this are already on their way to disk
  Step step_ = Step::kNone;
  int errno_ = 0;
  unsigned long refusedLinks_ = 0;
  bool committed_ = false;
  bool finished_ = false;
};

}  // namespace filecore
