#pragma once
// Captures what the process writes to standard output (the log) while it lives,
// and still passes it through so that a failing test shows its log.
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// The lines of a text, without their line feeds; a last line without one counts too.
std::vector<std::string> splitLines(const std::string& text);

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text();
  std::vector<std::string> lines();
  // Lines that contain needle.
  std::vector<std::string> linesWith(const std::string& needle);
  int count(const std::string& needle);
  bool waitFor(const std::string& needle, std::chrono::milliseconds timeout = std::chrono::seconds(5),
               int times = 1);
  // Logs a marker line (module "test") and waits until it is captured. The writer
  // writes lines in the order it takes them, so every line logged before the call
  // returned has then been captured too; counts taken afterwards are complete.
  bool sync(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Drops what was captured so far.
  void clear();

 private:
  void pump();
  int savedStdout_ = -1;
  int readFd_ = -1;
  std::mutex mu_;
  std::string text_;
  std::thread reader_;
  int syncs_ = 0;
};

}  // namespace testsupport
