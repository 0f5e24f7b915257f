/*
 * Runs a mosquitto broker as a child process for a test. The constructor settles on a port and
 * writes a config into a fresh temporary directory, then calls start() unless told not to. start()
 * forks and execs mosquitto, then polls until the port accepts connections. pid_ is the state
 * every method checks first: it is positive while a child exists and -1 otherwise. The destructor
 * thaws and stops the child, which reaps it, and then removes the directory.
 */
#include "support/broker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "support/wait.h"

namespace testsupport {

// Binding port 0 makes the kernel choose a free loopback port, which getsockname reads back. The
// socket is closed before returning, so the broker can bind that port.
int freeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("no free port");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A successful connect counts as open, and the connection is closed straight away.
bool portOpen(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// A port of 0 is replaced before the config is written, so the config names a concrete port.
Broker::Broker(int port, bool startNow) : port_(port == 0 ? freeLoopbackPort() : port) {
  char tmpl[] = "/tmp/tolvane-broker-XXXXXX";
  // mkdtemp fills in the XXXXXX in place, so tmpl then holds the new directory's path.
  if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  std::ofstream conf(dir_ + "/mosquitto.conf");
  conf << "listener " << port_ << " 127.0.0.1\n"
       << "allow_anonymous true\n"
       << "persistence false\n"
       << "log_dest none\n"
       << "max_queued_messages 100000\n";
  conf.close();  // mosquitto must read the whole file
  if (startNow) start();
}

Broker::~Broker() {
  thaw();
  stop();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string Broker::uri() const { return "tcp://127.0.0.1:" + std::to_string(port_); }

void Broker::start() {
  // Calling start() on a running broker does nothing.
  if (pid_ > 0) return;
  std::string conf = dir_ + "/mosquitto.conf";
  // A port freed by a stopped broker can take a moment to be bindable again.
  for (int attempt = 0; attempt < 50; ++attempt) {
    // The parent's pid is taken before fork, so the child can compare getppid() against it.
    const pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid == 0) {
      // Dies with the test, so that no controller or broker outlives a killed test run.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      // The test may have died before the line above took effect.
      if (::getppid() != parent) ::_exit(127);
      ::execlp("mosquitto", "mosquitto", "-c", conf.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    pid_ = pid;
    bool exited = false;
    // Polls until the port accepts connections or the child has exited. The non-blocking waitpid
    // also reaps a child that quit, such as one that could not bind.
    bool up = eventually([&] {
      if (portOpen(port_)) return true;
      int status = 0;
      exited = ::waitpid(pid_, &status, WNOHANG) == pid_;
      return exited;
    });
    // There are three outcomes. If the broker is up and alive, start() returns. If the child
    // exited, it is already reaped, so only pid_ is cleared. If eventually timed out with the
    // child still alive, stop() kills it. After either failure it sleeps 100 ms and retries, up to
    // 50 times, before throwing.
    if (up && !exited) return;
    if (exited) {
      pid_ = -1;
    } else {
      stop();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  throw std::runtime_error("mosquitto did not start on port " + std::to_string(port_));
}

// SIGKILL followed by a blocking waitpid leaves no zombie, and pid_ = -1 turns later calls into
// no-ops.
void Broker::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

// Only signals the child, so its sockets stay open: clients see a silent broker, not a closed one.
void Broker::freeze() {
  if (pid_ > 0) ::kill(pid_, SIGSTOP);
}

void Broker::thaw() {
  if (pid_ > 0) ::kill(pid_, SIGCONT);
}

}  // namespace testsupport
