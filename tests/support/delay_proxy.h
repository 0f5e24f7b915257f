#pragma once
// A TCP proxy on a loopback port in front of a broker, the way a slow, stalled or
// broken network path looks to the controller: it delays what passes each way, can hold
// everything back (a broker that falls silent) and can cut its connections.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class DelayProxy {
 public:
  // Forwards every connection made to port() to 127.0.0.1:targetPort. listenPort 0
  // picks a free port.
  explicit DelayProxy(int targetPort, std::chrono::microseconds delay = std::chrono::microseconds(0),
                      int listenPort = 0);
  ~DelayProxy();
  DelayProxy(const DelayProxy&) = delete;
  DelayProxy& operator=(const DelayProxy&) = delete;

  int port() const { return port_; }
  // "tcp://127.0.0.1:<port>"
  std::string uri() const;
  // Each chunk read from now on is passed on this long after it arrived; chunks keep
  // their order, and a delay costs no throughput.
  void setDelay(std::chrono::microseconds delay) { delay_ = delay; }
  // Nothing is passed on, either way, until resume(); what arrives meanwhile waits.
  void hold();
  // What the client sends passes for `bytes` more bytes, then waits until resume(): a
  // broker that stops answering part way.
  void holdAfter(std::size_t bytes);
  void resume();
  // Closes both ends of every open connection, dropping what waits in it; later
  // connections are accepted as before.
  void cutConnections();
  // Connections accepted so far.
  int accepted() const { return accepted_; }
  // Bytes read from clients so far, held back or not.
  std::size_t upstreamBytes() const { return upstreamBytes_; }

 private:
  struct Chunk {
    std::chrono::steady_clock::time_point due;
    std::string bytes;
  };
  // One direction of one connection.
  struct Pipe {
    int from = -1;
    int to = -1;
    bool upstream = false;  // from the client to the broker
    std::mutex mu;
    std::condition_variable changed;
    std::deque<Chunk> chunks;
    bool ended = false;  // nothing more will be read
    bool cut = false;    // the connection is being closed
    std::thread reader;
    std::thread writer;
  };
  struct Link {
    int client = -1;
    int server = -1;
    Pipe up;
    Pipe down;
  };

  void acceptLoop();
  void startPipe(Pipe& pipe, int from, int to, bool upstream);
  void readLoop(Pipe& pipe);
  void writeLoop(Pipe& pipe);
  static void closeLink(Link& link);
  void wakeAll();

  int port_ = 0;
  int listener_ = -1;
  std::atomic<std::chrono::microseconds> delay_;
  std::atomic<bool> held_{false};
  // Bytes the client may still send on; negative: no limit.
  std::atomic<long long> upstreamBudget_{-1};
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::atomic<std::size_t> upstreamBytes_{0};
  std::mutex linksLock_;
  std::list<std::unique_ptr<Link>> links_;
  std::thread acceptor_;
};

}  // namespace testsupport
