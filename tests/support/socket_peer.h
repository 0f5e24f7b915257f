#pragma once
// A player source as the controller sees it: a UnixPeer that collects every line it
// receives on a task of its own, so that a test can keep writing (a keep-alive, say)
// while it waits for lines, and notices when the server closes the connection.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/unix_peer.h"

namespace testsupport {

class SocketPeer {
 public:
  // Connects at once; throws when nothing listens at path.
  explicit SocketPeer(const std::string& path);
  ~SocketPeer();
  SocketPeer(const SocketPeer&) = delete;
  SocketPeer& operator=(const SocketPeer&) = delete;

  // Writes text as it is; false when the write failed.
  bool send(const std::string& text);
  // Writes text every period on a task of its own until stopRepeating() (or close()).
  void repeat(const std::string& text, std::chrono::milliseconds period);
  void stopRepeating();

  // Every line received so far, without its line feed.
  std::vector<std::string> lines();
  // When each of those lines arrived, in the same order.
  std::vector<std::chrono::steady_clock::time_point> arrivals();
  // Waits until `times` lines equal to line have arrived.
  bool waitForLine(const std::string& line, std::chrono::milliseconds timeout = std::chrono::seconds(5),
                   int times = 1);
  // Waits until at least n lines have arrived.
  bool waitForCount(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // True once the server has closed the connection.
  bool closedByServer();
  bool waitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Closes the connection from this side.
  void close();

 private:
  void read();

  UnixPeer peer_;
  // Writes have a lock of their own, so that the reader never waits for a write.
  std::mutex writeMu_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::string pending_;
  std::vector<std::string> lines_;
  std::vector<std::chrono::steady_clock::time_point> arrivals_;
  bool eof_ = false;
  bool repeating_ = false;
  std::thread reader_;
  std::thread repeater_;
};

}  // namespace testsupport
