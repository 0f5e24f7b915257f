/*
 * Implements the descriptor owner's move and close, and a write loop that keeps writing until the
 * whole text is out or a write fails.
 */
#include "common/io/io.h"

#include <unistd.h>

#include <cerrno>

namespace io {

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::optional<std::system_error> WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::system_error(errno, std::generic_category(), "write");
    // A write of zero bytes would otherwise loop forever, so it is reported as EIO.
    if (n == 0) return std::system_error(EIO, std::generic_category(), "write");
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

}  // namespace io
