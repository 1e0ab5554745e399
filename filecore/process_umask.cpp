#include "filecore/process_umask.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "filecore/fd.h"

namespace filecore {

namespace {

// The "Umask:" line of /proc/self/status (Linux 4.7 and later), -1 without it.
int UmaskFromProc() {
  Fd status(open("/proc/self/status", O_RDONLY | O_CLOEXEC));
  if (!status) return -1;
  char buf[4096];
  size_t used = 0;
  while (used < sizeof buf - 1) {
    const ssize_t n = read(status.get(), buf + used, sizeof buf - 1 - used);
    if (n <= 0) break;
    used += static_cast<size_t>(n);
  }
  buf[used] = '\0';
  const char* line = std::strstr(buf, "\nUmask:");
  if (!line) return -1;
  char* end = nullptr;
  const long mask = std::strtol(line + 7, &end, 8);
  if (end == line + 7 || mask < 0 || mask > 0777) return -1;
  return static_cast<int>(mask);
}

}  // namespace

mode_t ProcessUmask() {
  const int fromProc = UmaskFromProc();
  if (fromProc >= 0) return static_cast<mode_t>(fromProc);
  // Flipped to 077, not 0: a file made meanwhile by another thread gets fewer
  // bits than it should, never more.
  static std::mutex flip;
  std::lock_guard<std::mutex> hold(flip);
  const mode_t mask = umask(077);
  umask(mask);
  return mask;
}

}  // namespace filecore
