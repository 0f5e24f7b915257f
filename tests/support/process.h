#pragma once
// Runs a program (the controller binary) with its standard output captured.
#include <sys/types.h>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class Process {
 public:
  // env: variables set (a value) or removed (nullopt) on top of this environment.
  // openFiles: the program's limit of open descriptors (RLIMIT_NOFILE), when given; it
  // then starts with only the standard streams open. beforeExec: how long the new
  // process waits before it runs the program, as a start script working first would.
  explicit Process(const std::string& program,
                   const std::map<std::string, std::optional<std::string>>& env = {},
                   std::optional<unsigned long> openFiles = std::nullopt,
                   std::chrono::milliseconds beforeExec = std::chrono::milliseconds(0));
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int signo);
  // The wait status once the process has ended within the timeout.
  std::optional<int> waitExit(std::chrono::milliseconds timeout);
  std::string output();
  std::vector<std::string> lines();
  // How often needle occurs in the output so far.
  int count(const std::string& needle);
  bool waitFor(const std::string& needle, std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  pid_t pid_ = -1;
  int readFd_ = -1;
  std::optional<int> status_;
  std::mutex mu_;
  std::string out_;
  std::thread reader_;
};

}  // namespace testsupport
