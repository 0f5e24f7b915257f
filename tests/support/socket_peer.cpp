/*
 * Wraps a connected UnixPeer with two threads. The reader runs read(), splitting incoming bytes
 * into lines under mu_ and signalling changed_. The repeater sends a fixed text each period until
 * stopped. Waiters block on changed_ with predicates over lines_ and eof_. close() stops the
 * repeater, shuts the socket down to wake the reader, joins it and only then closes the descriptor
 * under writeMu_.
 */
#include "support/socket_peer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace testsupport {

SocketPeer::SocketPeer(const std::string& path) : peer_(path) {
  if (!peer_.connected()) throw std::runtime_error("cannot connect to " + path);
  // Started only after the connection check, so no reader ever runs on an unconnected peer.
  reader_ = std::thread([this] { read(); });
}

SocketPeer::~SocketPeer() { close(); }

bool SocketPeer::send(const std::string& text) {
  std::lock_guard lock(writeMu_);
  // Checked under writeMu_, so a send cannot race close() closing the descriptor.
  return peer_.connected() && peer_.write(text);
}

void SocketPeer::repeat(const std::string& text, std::chrono::milliseconds period) {
  // Joins any earlier repeater before repeater_ is assigned a new thread.
  stopRepeating();
  {
    std::lock_guard lock(mu_);
    repeating_ = true;
  }
  repeater_ = std::thread([this, text, period] {
    std::unique_lock lock(mu_);
    while (repeating_) {
      // Writes without mu_ held, so the reader and waiters are not blocked by a slow write.
      lock.unlock();
      send(text);
      lock.lock();
      // Wakes early when repeating_ is cleared, so stopping does not wait out a whole period.
      changed_.wait_for(lock, period, [&] { return !repeating_; });
    }
  });
}

void SocketPeer::stopRepeating() {
  {
    std::lock_guard lock(mu_);
    repeating_ = false;
    // changed_ is shared with the line waiters; their predicates simply re-check and go back to
    // waiting.
    changed_.notify_all();
  }
  if (repeater_.joinable()) repeater_.join();
}

std::vector<std::string> SocketPeer::lines() {
  std::lock_guard lock(mu_);
  return lines_;
}

std::vector<std::chrono::steady_clock::time_point> SocketPeer::arrivals() {
  std::lock_guard lock(mu_);
  return arrivals_;
}

bool SocketPeer::waitForLine(const std::string& line, std::chrono::milliseconds timeout, int times) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] {
    int seen = 0;
    // Counts all lines received so far, those before the call included.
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
    if (peer_.connected()) ::shutdown(peer_.fd(), SHUT_RDWR);
  }
  if (reader_.joinable()) reader_.join();
  std::lock_guard lock(writeMu_);
  peer_.close();
}

void SocketPeer::read() {
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(peer_.fd(), buf, sizeof buf, 0);
    std::lock_guard lock(mu_);
    // End of stream and failure both count as closed, so eof_ also becomes true after this side's
    // close() shuts the socket down.
    if (n <= 0) {
      eof_ = true;
      changed_.notify_all();
      return;
    }
    pending_.append(buf, static_cast<size_t>(n));
    // All lines split out of one read share a single arrival time.
    const auto now = std::chrono::steady_clock::now();
    for (size_t nl; (nl = pending_.find('\n')) != std::string::npos;) {
      lines_.push_back(pending_.substr(0, nl));
      arrivals_.push_back(now);
      // A trailing partial line stays in pending_ until its line feed arrives.
      pending_.erase(0, nl + 1);
    }
    changed_.notify_all();
  }
}

}  // namespace testsupport
