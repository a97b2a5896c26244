/*
 * Closes owned descriptors, words errno values and writes whole buffers; WriteAll passes a failed
 * write's errno to ErrnoError, which puts the caller's label before ErrnoText's wording.
 */
#include "platform/internal/fd.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <unistd.h>

namespace tarsen::internal {

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::string ErrnoText(int err) {
  const char* desc = strerrordesc_np(err);
  std::string text = desc != nullptr ? desc : fmt::format("errno {}", err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

Error ErrnoError(std::string_view what, int err) {
  return Error{fmt::format("{}: {}", what, ErrnoText(err))};
}

Status WriteAll(int fd, std::string_view bytes, std::string_view what) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    // A return of zero sets no errno, so EIO stands in and the loop cannot spin.
    if (n <= 0) return Err(ErrnoError(what, n < 0 ? errno : EIO));
    // After a short write the loop goes on with the unsent tail.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

}  // namespace tarsen::internal
