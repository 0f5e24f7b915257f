/*
 * Redirects the process's stdout into a pipe while a LogCapture lives. A reader thread appends
 * everything to text_ under mu_ and copies it on to the saved real stdout. Queries work on a copy
 * of text_ split into lines. sync() logs a numbered marker and waits for it, so everything written
 * to stdout before it has been read by then.
 */
#include "support/log_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "common/logger/logger.h"
#include "support/wait.h"

namespace testsupport {

LogCapture::LogCapture() {
  // Flushing first sends output buffered before the capture to the real stdout, not into text_.
  std::fflush(stdout);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
  savedStdout_ = ::dup(STDOUT_FILENO);
  ::dup2(fds[1], STDOUT_FILENO);
  ::close(fds[1]);
  readFd_ = fds[0];
  reader_ = std::thread([this] { pump(); });
}

LogCapture::~LogCapture() {
  std::fflush(stdout);
  ::dup2(savedStdout_, STDOUT_FILENO);  // closes the pipe's last write end: the reader ends
  reader_.join();
  ::close(readFd_);
  ::close(savedStdout_);
}

void LogCapture::pump() {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(readFd_, buf, sizeof buf);
    // read returns 0 once every write end of the pipe is closed, which the destructor causes.
    if (n <= 0) return;
    {
      std::lock_guard lock(mu_);
      text_.append(buf, static_cast<std::size_t>(n));
    }
    [[maybe_unused]] auto w = ::write(savedStdout_, buf, static_cast<std::size_t>(n));
  }
}

std::string LogCapture::text() {
  std::lock_guard lock(mu_);
  return text_;
}

std::vector<std::string> splitLines(const std::string& all) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // "a\nb" gives {"a","b"}, "a\n" gives {"a"} and "" gives nothing: a trailing newline adds no
  // empty line.
  for (std::size_t pos; (pos = all.find('\n', start)) != std::string::npos; start = pos + 1)
    out.push_back(all.substr(start, pos - start));
  if (start < all.size()) out.push_back(all.substr(start));
  return out;
}

std::vector<std::string> LogCapture::lines() { return splitLines(text()); }

std::vector<std::string> LogCapture::linesWith(const std::string& needle) {
  std::vector<std::string> out;
  for (auto& l : lines())
    if (l.find(needle) != std::string::npos) out.push_back(l);
  return out;
}

int LogCapture::count(const std::string& needle) { return static_cast<int>(linesWith(needle).size()); }

// count() counts matching lines, so times = 2 needs two separate lines containing needle.
bool LogCapture::waitFor(const std::string& needle, std::chrono::milliseconds timeout, int times) {
  return eventually([&] { return count(needle) >= times; }, timeout);
}

bool LogCapture::sync(std::chrono::milliseconds timeout) {
  static const logger::Logger marker = logger::New("test");
  // The counter makes each marker unique, so an earlier sync's line cannot satisfy a later one.
  const std::string text = "sync " + std::to_string(++syncs_) + ".";
  marker.Info(text);
  return waitFor("test] " + text, timeout);
}

void LogCapture::clear() {
  // Only the captured text is dropped, and syncs_ keeps counting.
  std::lock_guard lock(mu_);
  text_.clear();
}

}  // namespace testsupport
