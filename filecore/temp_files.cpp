// Hidden names beside a target, their stale removal, and where a target lands.
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "filecore/folder_walk.h"
#include "filecore/safe_file.h"
#include "filecore/set_commit.h"
#include "filecore/temp_names.h"

namespace filecore {

std::string RandomPart() {
  static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char rnd[12] = {};
  if (getrandom(rnd, sizeof rnd, 0) != static_cast<ssize_t>(sizeof rnd)) {
    // Without the kernel's randomness the O_EXCL retry still keeps names apart.
    for (unsigned char& c : rnd) c = static_cast<unsigned char>(random());
  }
  std::string s;
  for (unsigned char c : rnd) s.push_back(kAlphabet[c % 36]);
  return s;
}

namespace {

// Symbolic links followed in a row before the path counts as a loop, as the
// kernel counts them.
constexpr int kMaxLinks = 40;

}  // namespace

void SplitFolder(const std::string& path, std::string& folder, std::string& leaf) {
  const size_t slash = path.find_last_of('/');
  folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  leaf = slash == std::string::npos ? path : path.substr(slash + 1);
}

bool IsTempName(std::string_view name, pid_t* pid) { return tempname::IsTempName(name, pid); }

bool ProcessIsGone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

int RemoveStaleTempFiles(int dirfd) {
  // A set of files committed as one by a process that ended half-way is made
  // whole first: its kept files are not temporary ones.
  RecoverSets(dirfd);
  std::vector<std::string> stale;
  const uid_t me = geteuid();
  ForEachEntry(dirfd, [&](const char* name, unsigned char) {
    pid_t pid = 0;
    struct stat st {};
    if (IsTempName(name, &pid) && fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        st.st_uid == me && ProcessIsGone(pid))
      stale.emplace_back(name);
    return true;
  });
  int removed = 0;
  for (const std::string& name : stale) removed += unlinkat(dirfd, name.c_str(), 0) == 0;
  return removed;
}

std::string NewTempName() {
  return std::string(tempname::kPrefix) + std::to_string(getpid()) + "-" + RandomPart() +
         std::string(tempname::kSuffix);
}

int CreateTempFile(int dirfd, std::string* name, mode_t mode, bool sweep) {
  if (sweep) RemoveStaleTempFiles(dirfd);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string candidate = NewTempName();
    const int fd = openat(dirfd, candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) {
      if (name) *name = std::move(candidate);
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  errno = EEXIST;
  return -1;
}

bool ResolveTarget(const std::string& path, std::string* folder, std::string* leaf) {
  std::string at = path;
  bool followed = false;
  for (int hops = 0;; ++hops) {
    char buf[PATH_MAX];
    const ssize_t n = readlink(at.c_str(), buf, sizeof buf - 1);
    if (n <= 0) break;  // no link (EINVAL), nothing there yet (ENOENT), or the folder tells below
    if (hops == kMaxLinks) return errno = ELOOP, false;
    const std::string to(buf, static_cast<size_t>(n));
    const size_t slash = at.find_last_of('/');
    at = to[0] == '/' || slash == std::string::npos ? to : at.substr(0, slash + 1) + to;
    followed = true;
  }
  SplitFolder(at, *folder, *leaf);
  if (leaf->empty() || *leaf == "." || *leaf == "..") return errno = EISDIR, false;
  if (followed) {
    // The link's own words may climb through other links and "..": the folder
    // the file is made in is the one they reach.
    char* real = realpath(folder->c_str(), nullptr);
    if (!real) return false;
    *folder = real;
    free(real);
  }
  return true;
}

}  // namespace filecore
