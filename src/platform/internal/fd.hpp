// File descriptors for the process and terminal launchers: an owning handle,
// errno errors in the system's wording, and the small input pipe both hand
// to a program as its standard input. Not for code between fork and exec
// (these allocate); no state.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "platform/error.hpp"

namespace tarsen::internal {

// Owns one descriptor and closes it; -1 holds none.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset();

 private:
  int fd_;
};

// errno's description in the system's wording: lower case unless it opens
// with an acronym ("I/O error" stays).
std::string ErrnoText(int err);

// "<what>: <ErrnoText(err)>".
Error ErrnoError(std::string_view what, int err);

// Writes all of `bytes` to `fd`, retrying on EINTR; `what` names the write
// in the error.
Status WriteAll(int fd, std::string_view bytes, std::string_view what);

}  // namespace tarsen::internal
