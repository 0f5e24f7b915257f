/*
 * TempDir creates a uniquely named directory and removes it with everything in it. UnixPeer is a
 * blocking client of a Unix stream socket whose fd_ stays -1 when connecting fails. readLine() and
 * waitClosed() both read through readSome(), which polls against one fixed deadline, so repeated
 * reads never extend the total wait. Bytes after a returned line stay in pending_ for the next
 * readLine().
 */
#include "support/unix_peer.h"

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace testsupport {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tolvane-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in the buffer in place; without a directory nothing can go on.
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing.
  std::filesystem::remove_all(path_, ec);
}

UnixPeer::UnixPeer(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path plus the terminating zero must fit; since addr is zero-initialised, the byte after a
  // path that fits is already zero.
  if (path.size() >= sizeof addr.sun_path) return;
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return;
  }
  fd_ = fd;
}

UnixPeer::~UnixPeer() { close(); }

bool UnixPeer::write(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a write to a closed peer fail instead of raising SIGPIPE in the test
    // process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte send also counts as failure, so that the loop cannot spin.
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void UnixPeer::shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

void UnixPeer::close() {
  if (fd_ >= 0) ::close(fd_);
  // Resetting to -1 makes a second close, such as the destructor's after an explicit close(), do
  // nothing.
  fd_ = -1;
}

namespace {
// One read within the timeout: the byte count, 0 at the end of the stream, -1 on
// timeout or failure.
ssize_t readSome(int fd, char* buf, std::size_t size, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Truncation to milliseconds can leave 0, which still polls once without waiting.
    if (left.count() < 0) return -1;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    // 0 means the poll timed out.
    if (r <= 0) return -1;
    ssize_t n = ::read(fd, buf, size);
    if (n < 0 && errno == EINTR) continue;
    // A reset connection is reported as end of stream, so waitClosed() treats a reset as closed.
    return n < 0 && errno == ECONNRESET ? 0 : n;
  }
}
}  // namespace

std::optional<std::string> UnixPeer::readLine(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Only new bytes are searched: a line of megabytes must not cost a search per read.
  std::size_t searched = 0;
  for (;;) {
    // With 10 bytes already searched and 5 new ones, the search starts at offset 10.
    if (auto pos = pending_.find('\n', searched); pos != std::string::npos) {
      std::string line = pending_.substr(0, pos);
      pending_.erase(0, pos + 1);
      return line;
    }
    searched = pending_.size();
    char buf[65536];
    ssize_t n = readSome(fd_, buf, sizeof buf, deadline);
    // On timeout or end of stream, the partial line stays in pending_.
    if (n <= 0) return std::nullopt;
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

bool UnixPeer::waitClosed(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    char buf[4096];
    ssize_t n = readSome(fd_, buf, sizeof buf, deadline);
    // Data that arrives in the meantime is read and discarded until the stream ends.
    if (n == 0) return true;
    if (n < 0) return false;
  }
}

}  // namespace testsupport
