#include "support/socket_peer.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace testsupport {

SocketPeer::SocketPeer(const std::string& path) {
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (fd_ < 0 || ::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error("cannot connect to " + path);
  }
  reader_ = std::thread([this] { read(); });
}

SocketPeer::~SocketPeer() { close(); }

bool SocketPeer::send(const std::string& text) {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return false;
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::send(fd_, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void SocketPeer::repeat(const std::string& text, std::chrono::milliseconds period) {
  stopRepeating();
  {
    std::lock_guard lock(mu_);
    repeating_ = true;
  }
  repeater_ = std::thread([this, text, period] {
    std::unique_lock lock(mu_);
    while (repeating_) {
      lock.unlock();
      send(text);
      lock.lock();
      changed_.wait_for(lock, period, [&] { return !repeating_; });
    }
  });
}

void SocketPeer::stopRepeating() {
  {
    std::lock_guard lock(mu_);
    repeating_ = false;
    changed_.notify_all();
  }
  if (repeater_.joinable()) repeater_.join();
}

std::vector<std::string> SocketPeer::lines() {
  std::lock_guard lock(mu_);
  return lines_;
}

bool SocketPeer::waitForLine(const std::string& line, std::chrono::milliseconds timeout, int times) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] {
    int seen = 0;
    for (const auto& l : lines_) seen += l == line ? 1 : 0;
    return seen >= times;
  });
}

bool SocketPeer::waitForCount(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return lines_.size() >= n; });
}

bool SocketPeer::closedByServer() {
  std::lock_guard lock(mu_);
  return eof_;
}

bool SocketPeer::waitClosed(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return eof_; });
}

void SocketPeer::close() {
  stopRepeating();
  {
    std::lock_guard lock(mu_);
    // Wakes the reader; the descriptor is closed once it has ended.
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  }
  if (reader_.joinable()) reader_.join();
  std::lock_guard lock(mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void SocketPeer::read() {
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    std::lock_guard lock(mu_);
    if (n <= 0) {
      eof_ = true;
      changed_.notify_all();
      return;
    }
    pending_.append(buf, static_cast<size_t>(n));
    for (size_t nl; (nl = pending_.find('\n')) != std::string::npos;) {
      lines_.push_back(pending_.substr(0, nl));
      pending_.erase(0, nl + 1);
    }
    changed_.notify_all();
  }
}

}  // namespace testsupport
