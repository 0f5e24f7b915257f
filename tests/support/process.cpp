#include "support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <sstream>
#include <stdexcept>

#include "support/log_capture.h"
#include "support/wait.h"

extern char** environ;

namespace testsupport {
namespace {

// The command line that runs program: the program alone, or, in a cross build, the
// emulator that runs it (these machines do not hand foreign binaries to it by themselves).
std::vector<std::string> commandFor(const std::string& program) {
  std::vector<std::string> argv;
#ifdef TOLVANE_EMULATOR
  std::istringstream words(TOLVANE_EMULATOR);
  for (std::string word; words >> word;) argv.push_back(word);
#endif
  argv.push_back(program);
  return argv;
}

}  // namespace

Process::Process(const std::string& program, const std::map<std::string, std::optional<std::string>>& env,
                 std::optional<unsigned long> openFiles, std::chrono::milliseconds beforeExec) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string var = *e;
    if (!env.contains(var.substr(0, var.find('=')))) vars.push_back(var);
  }
  for (auto& [name, value] : env)
    if (value) vars.push_back(name + "=" + *value);
  std::vector<char*> envp;
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::vector<std::string> command = commandFor(program);
  std::vector<char*> argv;
  for (auto& word : command) argv.push_back(word.data());
  argv.push_back(nullptr);

  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    // Dies with the test, so that no controller or broker outlives a killed test run.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The test may have died before the line above took effect.
    if (::getppid() != parent) ::_exit(127);
    ::dup2(fds[1], STDOUT_FILENO);
    if (openFiles) {
      // The test's own descriptors would count against the limit.
      ::closefrom(STDERR_FILENO + 1);
      const rlimit limit{*openFiles, *openFiles};
      ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    const auto ms = beforeExec.count();
    timespec pause{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000 * 1'000'000)};
    while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
    ::execvpe(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  readFd_ = fds[0];
  reader_ = std::thread([this] {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(readFd_, buf, sizeof buf);
      if (n <= 0) return;
      std::lock_guard lock(mu_);
      out_.append(buf, static_cast<std::size_t>(n));
    }
  });
}

Process::~Process() {
  if (!status_) {
    ::kill(pid_, SIGKILL);
    waitExit(std::chrono::seconds(10));
  }
  if (reader_.joinable()) reader_.join();
  ::close(readFd_);
}

void Process::signal(int signo) { ::kill(pid_, signo); }

std::optional<int> Process::waitExit(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  eventually(
      [&] {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
        return status_.has_value();
      },
      timeout);
  // All the output is in once the reader has seen the end of the stream.
  if (status_ && reader_.joinable()) reader_.join();
  return status_;
}

std::string Process::output() {
  std::lock_guard lock(mu_);
  return out_;
}

std::vector<std::string> Process::lines() { return splitLines(output()); }

int Process::count(const std::string& needle) {
  const std::string out = output();
  int n = 0;
  for (auto at = out.find(needle); at != std::string::npos; at = out.find(needle, at + needle.size())) ++n;
  return n;
}

bool Process::waitFor(const std::string& needle, std::chrono::milliseconds timeout) {
  return eventually([&] { return output().find(needle) != std::string::npos; }, timeout);
}

}  // namespace testsupport
