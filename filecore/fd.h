#pragma once
// The one owner of a descriptor: closed when the owner goes, handed on by move.
#include <unistd.h>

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

}  // namespace filecore
