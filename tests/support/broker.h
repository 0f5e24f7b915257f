#pragma once
// A real mosquitto broker on a loopback port, started and stopped by the test.
#include <sys/types.h>

#include <string>

namespace testsupport {

int freeLoopbackPort();
// True when something accepts TCP connections on 127.0.0.1:port.
bool portOpen(int port);

class Broker {
 public:
  // port 0 picks a free port. The broker keeps no persistence.
  explicit Broker(int port = 0, bool startNow = true);
  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  void start();
  void stop();
  // Freezes the broker (SIGSTOP) or lets it run again (SIGCONT).
  void freeze();
  void thaw();
  bool running() const { return pid_ > 0; }
  int port() const { return port_; }
  // "tcp://127.0.0.1:<port>"
  std::string uri() const;

 private:
  int port_;
  std::string dir_;
  pid_t pid_ = -1;
};

}  // namespace testsupport
