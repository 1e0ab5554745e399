#pragma once
// The one owner of a descriptor: closed when the owner goes, handed on by move.
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <utility>

namespace filecore {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) Adopt(std::exchange(o.fd_, -1));
    return *this;
  }
  ~Fd() { Reset(); }

  // Closes what it held and takes fd.
  void Adopt(int fd) {
    Reset();
    fd_ = fd;
  }
  // Closes what it held (Linux frees the descriptor even when close fails, so
  // there is nothing to retry).
  void Reset() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }
  // Gives the descriptor up without closing it.
  int Release() { return std::exchange(fd_, -1); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// A folder opened for the *at calls (the current one for an empty path); empty,
// errno set, when it cannot be.
inline Fd OpenFolder(const std::string& path) {
  return Fd(::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

}  // namespace filecore
