#pragma once
// A descriptor closed with its owner: for the core's own short-lived files and
// folders.
#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace filecore {

class OwnedFd {
 public:
  explicit OwnedFd(int fd = -1) : fd_(fd) {}
  ~OwnedFd() {
    if (fd_ >= 0) close(fd_);
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  int get() const { return fd_; }

  // A folder opened for the *at calls (-1, errno set, when it cannot be).
  static int OpenFolder(const std::string& path) {
    return open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }

 private:
  int fd_;
};

}  // namespace filecore
