#pragma once
// A peer of a Unix-domain stream-socket server, and a temporary directory for
// socket paths.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace testsupport {

// A fresh directory under the system's temp dir, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

class UnixPeer {
 public:
  // Connects at once; connected() tells whether it worked.
  explicit UnixPeer(const std::string& path);
  ~UnixPeer();
  UnixPeer(const UnixPeer&) = delete;
  UnixPeer& operator=(const UnixPeer&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // All of bytes, or false (never SIGPIPE).
  bool write(std::string_view bytes);
  // Ends this side's writing; the server sees the end of the stream.
  void shutdownWrite();
  void close();
  // The next line, without its line feed; nullopt on the end of the stream or timeout.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // True when the server has ended the connection (reading gives the end of the
  // stream) within the timeout; bytes received before are dropped.
  bool waitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(5));

 private:
  int fd_ = -1;
  std::string pending_;
};

}  // namespace testsupport
