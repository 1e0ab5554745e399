// The checked disk steps and the one fault seam in front of each of them.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "filecore/safe_file.h"
#include "filecore/step_seam.h"

namespace filecore {

namespace {

// The variable's side of the seam: its text when last read and each step's
// count since then.
struct FaultSeam {
  std::mutex mu;
  std::string spec;
  DiskStep step = DiskStep::kWrite;
  long nth = -1;  // -1: nothing to inject
  int err = 0;
  long count[4] = {};
};

// Plain statics: a library that is unloaded frees them with itself.
FaultSeam& Seam() {
  static FaultSeam seam;
  return seam;
}

// The hook's side. A writer may run on a worker beside the calling thread's own
// steps: the hook sees one step at a time, and a hook that itself writes through
// a step may.
struct HookSeam {
  std::recursive_mutex mu;
  DiskFaultHook hook;
  std::atomic<bool> set{false};
};

HookSeam& Hook() {
  static HookSeam seam;
  return seam;
}

bool ParseStep(std::string_view s, DiskStep& step) {
  static constexpr std::pair<std::string_view, DiskStep> kSteps[] = {{"write", DiskStep::kWrite},
                                                                     {"close", DiskStep::kClose},
                                                                     {"sync", DiskStep::kSync},
                                                                     {"rename", DiskStep::kRename}};
  for (const auto& [name, value] : kSteps)
    if (s == name) return step = value, true;
  return false;
}

void ParseSpec(FaultSeam& seam, const char* text) {
  seam.spec = text;
  seam.nth = -1;
  for (long& c : seam.count) c = 0;
  const std::string& s = seam.spec;
  const size_t a = s.find(':'), b = a == std::string::npos ? a : s.find(':', a + 1);
  if (b == std::string::npos || !ParseStep(std::string_view(s).substr(0, a), seam.step)) return;
  char* end = nullptr;
  const long nth = std::strtol(s.c_str() + a + 1, &end, 10);
  const long err = std::strtol(s.c_str() + b + 1, nullptr, 10);
  if (end != s.c_str() + b || nth < 0 || err <= 0) return;
  seam.nth = nth;
  seam.err = static_cast<int>(err);
}

int FaultFromVariable(DiskStep step) {
  const char* text = getenv("TARVI_DISK_FAULT");
  FaultSeam& seam = Seam();
  std::lock_guard<std::mutex> lock(seam.mu);
  if (!text) {
    seam.spec.clear();
    seam.nth = -1;
    return 0;
  }
  if (seam.spec != text) ParseSpec(seam, text);
  if (seam.nth < 0 || seam.step != step) return 0;
  const long n = ++seam.count[static_cast<int>(step)];
  return seam.nth == 0 || n == seam.nth ? seam.err : 0;
}

std::atomic<bool>& ReadVariable() {
  static std::atomic<bool> read{true};
  return read;
}

bool Fail(DiskStep step) {
  if (const int err = InjectedFault(step)) {
    errno = err;
    return true;
  }
  return false;
}

}  // namespace

int InjectedFault(DiskStep step) {
  EndHereIfAsked(step);
  HookSeam& h = Hook();
  if (h.set.load(std::memory_order_acquire)) {
    std::lock_guard<std::recursive_mutex> hold(h.mu);
    if (h.hook) return h.hook(step);
  }
  return ReadVariable().load(std::memory_order_relaxed) ? FaultFromVariable(step) : 0;
}

void ReadDiskFaultVariable(bool read) { ReadVariable().store(read); }

DiskFaultHook SetDiskFaultHook(DiskFaultHook hook) {
  HookSeam& h = Hook();
  std::lock_guard<std::recursive_mutex> hold(h.mu);
  h.set.store(static_cast<bool>(hook), std::memory_order_release);
  return std::exchange(h.hook, std::move(hook));
}

bool DiskWrite(int fd, const void* data, size_t n) {
  if (Fail(DiskStep::kWrite)) return false;
  const auto* p = static_cast<const uint8_t*>(data);
  while (n > 0) {
    const ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return false;
    if (w == 0) return errno = ENOSPC, false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool DiskWriteAt(int fd, const void* data, size_t n, uint64_t offset) {
  if (Fail(DiskStep::kWrite)) return false;
  const auto* p = static_cast<const uint8_t*>(data);
  while (n > 0) {
    const ssize_t w = pwrite(fd, p, n, static_cast<off_t>(offset));
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return false;
    if (w == 0) return errno = ENOSPC, false;
    p += w;
    n -= static_cast<size_t>(w);
    offset += static_cast<uint64_t>(w);
  }
  return true;
}

bool DiskClose(int fd) {
  if (Fail(DiskStep::kClose)) {
    const int err = errno;
    close(fd);
    return errno = err, false;
  }
  // Linux releases the descriptor even when close reports an error: never
  // retried, and an interrupted close has closed it.
  return close(fd) == 0 || errno == EINTR;
}

bool DiskSync(int fd) { return !Fail(DiskStep::kSync) && fsync(fd) == 0; }

void DiskSyncEach(const int* fds, int* errs, size_t n, unsigned threads) {
  std::vector<size_t> todo;
  for (size_t i = 0; i < n; ++i) {
    errs[i] = InjectedFault(DiskStep::kSync);
    if (errs[i] == 0) todo.push_back(i);
  }
  // One sync of the file system writes them all: exact when they all live on
  // it, and its result covers each file's data from before the call (a failed
  // write-back of any file there since the first was opened fails it). Only on
  // a failure is each file synced on its own, to tell which one failed.
  bool oneFileSystem = todo.size() > 1;
  struct stat first {};
  oneFileSystem = oneFileSystem && fstat(fds[todo[0]], &first) == 0;
  for (size_t k = 1; oneFileSystem && k < todo.size(); ++k) {
    struct stat st {};
    oneFileSystem = fstat(fds[todo[k]], &st) == 0 && st.st_dev == first.st_dev;
  }
  if (oneFileSystem && syncfs(fds[todo[0]]) == 0) return;
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t k; (k = next.fetch_add(1)) < todo.size();) {
      const size_t i = todo[k];
      errs[i] = fsync(fds[i]) == 0 ? 0 : errno;
    }
  };
  std::vector<std::thread> helpers;
  const size_t want = std::min<size_t>(threads, todo.size());
  for (size_t t = 1; t < want; ++t) {
    try {
      helpers.emplace_back(work);
    } catch (...) {
      break;  // fewer threads: the rest is done by those there are
    }
  }
  work();
  for (std::thread& t : helpers) t.join();
}

bool DiskRename(int dirfd, const std::string& from, const std::string& to, bool replace) {
  return DiskRename(dirfd, from, dirfd, to, replace);
}

bool DiskRename(int fromDir, const std::string& from, int toDir, const std::string& to, bool replace) {
  if (Fail(DiskStep::kRename)) return false;
  if (replace) return renameat(fromDir, from.c_str(), toDir, to.c_str()) == 0;
  if (renameat2(fromDir, from.c_str(), toDir, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without the flag: a hard link fails just as well when the name
  // is taken.
  if (linkat(fromDir, from.c_str(), toDir, to.c_str(), 0) != 0) return false;
  unlinkat(fromDir, from.c_str(), 0);
  return true;
}

void DiskSyncFolder(int dirfd) { (void)fsync(dirfd); }

}  // namespace filecore
