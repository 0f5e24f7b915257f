#pragma once
// Descriptors: their owner, and the one routine that writes all of a text.
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

namespace io {

// An owned file descriptor, closed with its owner.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  void reset();  // closes; a failure to close is ignored

 private:
  int fd_ = -1;
};

// Writes all of text to fd, retrying interrupted and partial writes; the error of the
// write that failed, if one did.
std::optional<std::system_error> WriteAll(int fd, std::string_view text);

}  // namespace io
