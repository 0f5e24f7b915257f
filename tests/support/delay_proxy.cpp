/*
 * Forwards loopback TCP connections through per-direction queues. Each accepted connection becomes
 * a Link of two Pipes, one per direction. Each Pipe has a reader thread that queues what recv
 * returns as timestamped chunks, and a writer thread that sends chunks once they are due. Only the
 * writer applies held_, upstreamBudget_ and the delay: the setters just change atomics, and
 * resume() wakes waiting writers. links_ is guarded by linksLock_, while each pipe's queue and
 * flags are guarded by its own mu. The destructor joins the acceptor before closing links, so no
 * link is added while closing.
 */
#include "support/delay_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;
// Bounds how long the acceptor takes to notice stopping_: at most about one 50 ms poll.
constexpr int kAcceptPollMs = 50;
// The largest single recv. The bytes of one recv become one chunk.
constexpr std::size_t kChunkBytes = 64 * 1024;

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return addr;
}

// Small MQTT packets go out at once, as a broker's and a client's do.
void noDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace

// SO_REUSEADDR lets a fixed listenPort be bound again right after an earlier proxy on it closed.
DelayProxy::DelayProxy(int targetPort, std::chrono::microseconds delay, int listenPort) : delay_(delay) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  auto addr = loopback(listenPort);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 16) != 0) {
    ::close(listener_);
    throw std::runtime_error("proxy: cannot listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this, targetPort] {
    for (;;) {
      pollfd p{listener_, POLLIN, 0};
      // stopping_ is checked after every poll, including timeouts, so an idle proxy still stops.
      if (::poll(&p, 1, kAcceptPollMs) < 0 || stopping_) return;
      if (!(p.revents & POLLIN)) continue;
      int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      auto target = loopback(targetPort);
      // The broker side is connected per client. If that fails, the client is closed and sees a
      // dropped connection.
      if (::connect(server, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
        ::close(server);
        ::close(client);
        continue;
      }
      noDelay(client);
      noDelay(server);
      ++accepted_;
      // Holding the lock while both pipes start means wakeAll and cutConnections never see a
      // half-built link.
      std::lock_guard lock(linksLock_);
      auto link = std::make_unique<Link>();
      link->client = client;
      link->server = server;
      // The Link lives on the heap, so the Pipe references captured by its threads stay valid as
      // links_ changes.
      startPipe(link->up, client, server, true);
      startPipe(link->down, server, client, false);
      links_.push_back(std::move(link));
    }
  });
}

DelayProxy::~DelayProxy() {
  // Set before join, so the acceptor exits within one poll interval.
  stopping_ = true;
  acceptor_.join();
  ::close(listener_);
  cutConnections();
}

std::string DelayProxy::uri() const { return "tcp://127.0.0.1:" + std::to_string(port_); }

void DelayProxy::hold() { held_ = true; }

// The budget is spent by the upstream writer, and 0 makes it wait.
void DelayProxy::holdAfter(std::size_t bytes) { upstreamBudget_ = static_cast<long long>(bytes); }

void DelayProxy::resume() {
  // Both limits are cleared before the wake-up, so woken writers see them gone when they re-check.
  upstreamBudget_ = -1;
  held_ = false;
  wakeAll();
}

void DelayProxy::cutConnections() {
  std::list<std::unique_ptr<Link>> links;
  {
    std::lock_guard lock(linksLock_);
    // Links are swapped out under the lock but closed outside it, so the acceptor can add new
    // links while old threads are joined.
    links.swap(links_);
  }
  for (auto& link : links) closeLink(*link);
}

void DelayProxy::wakeAll() {
  std::lock_guard lock(linksLock_);
  for (auto& link : links_) {
    for (Pipe* pipe : {&link->up, &link->down}) {
      // Notifying under each pipe's mutex means a writer between checking the flags and waiting
      // cannot miss the wake-up.
      std::lock_guard pipeLock(pipe->mu);
      pipe->changed.notify_all();
    }
  }
}

void DelayProxy::startPipe(Pipe& pipe, int from, int to, bool upstream) {
  pipe.from = from;
  pipe.to = to;
  pipe.upstream = upstream;
  pipe.reader = std::thread([this, &pipe] { readLoop(pipe); });
  pipe.writer = std::thread([this, &pipe] { writeLoop(pipe); });
}

void DelayProxy::readLoop(Pipe& pipe) {
  std::string buffer(kChunkBytes, '\0');
  for (;;) {
    ssize_t n = ::recv(pipe.from, buffer.data(), buffer.size(), 0);
    std::lock_guard lock(pipe.mu);
    // EOF or an error, including the shutdown done by closeLink, marks the reader's side as ended.
    if (n <= 0) {
      pipe.ended = true;
      pipe.changed.notify_all();
      return;
    }
    if (pipe.upstream) upstreamBytes_ += static_cast<std::size_t>(n);
    // A chunk's due time is its arrival plus the delay at that moment. The writer always takes the
    // front chunk first, so after the delay drops from 200 ms to 0, a new chunk still waits behind
    // older ones.
    pipe.chunks.push_back({Clock::now() + delay_.load(), buffer.substr(0, static_cast<std::size_t>(n))});
    pipe.changed.notify_all();
  }
}

void DelayProxy::writeLoop(Pipe& pipe) {
  for (;;) {
    Chunk chunk;
    {
      std::unique_lock lock(pipe.mu);
      for (;;) {
        if (pipe.cut) return;
        // The writer sends only when a chunk is queued, nothing is held and, upstream, the budget
        // is not 0. Downstream ignores the budget. It then waits until the front chunk is due.
        if (!pipe.chunks.empty() && !held_ && !(pipe.upstream && upstreamBudget_ == 0)) {
          auto due = pipe.chunks.front().due;
          if (Clock::now() >= due) break;
          pipe.changed.wait_until(lock, due);
          continue;
        }
        // Once the reader has ended and the queue is empty, only the far side's write half is
        // closed, so the other direction keeps flowing.
        if (pipe.chunks.empty() && pipe.ended) {
          ::shutdown(pipe.to, SHUT_WR);
          return;
        }
        pipe.changed.wait(lock);
      }
      chunk = std::move(pipe.chunks.front());
      pipe.chunks.pop_front();
      // For example, with a budget of 10 and a 25-byte chunk, 10 bytes are sent, the other 15 go
      // back to the front with the same due time, and the budget becomes 0. A 5-byte chunk would
      // be sent whole, leaving a budget of 5.
      long long budget = pipe.upstream ? upstreamBudget_.load() : -1;
      if (budget >= 0 && static_cast<std::size_t>(budget) < chunk.bytes.size()) {
        // The rest waits for resume().
        pipe.chunks.push_front({chunk.due, chunk.bytes.substr(static_cast<std::size_t>(budget))});
        chunk.bytes.resize(static_cast<std::size_t>(budget));
      }
      if (budget >= 0) upstreamBudget_ -= static_cast<long long>(chunk.bytes.size());
    }
    const char* data = chunk.bytes.data();
    std::size_t left = chunk.bytes.size();
    while (left > 0) {
      ssize_t n = ::send(pipe.to, data, left, MSG_NOSIGNAL);
      // A failed send ends the writer. MSG_NOSIGNAL turns a closed peer into an error instead of
      // SIGPIPE.
      if (n <= 0) return;
      data += n;
      left -= static_cast<std::size_t>(n);
    }
  }
}

void DelayProxy::closeLink(Link& link) {
  // Both readers and any blocked writer return once their sockets are shut down.
  ::shutdown(link.client, SHUT_RDWR);
  ::shutdown(link.server, SHUT_RDWR);
  for (Pipe* pipe : {&link.up, &link.down}) {
    {
      std::lock_guard lock(pipe->mu);
      // Setting cut and clearing the queue make the writer return even while it is held or waiting
      // for a due time.
      pipe->cut = true;
      pipe->chunks.clear();
      pipe->changed.notify_all();
    }
    pipe->reader.join();
    pipe->writer.join();
  }
  ::close(link.client);
  ::close(link.server);
}

}  // namespace testsupport
