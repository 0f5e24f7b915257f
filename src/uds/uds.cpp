#include "uds/uds.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>

#include "common/application/application.h"
#include "uds/internal.h"

namespace uds {

namespace detail {

logger::Logger log;

AcceptWake& acceptWake() {
  static auto* wake = new AcceptWake;
  return *wake;
}

void peerGone() {
  AcceptWake& wake = acceptWake();
  {
    locks::MutexLock guard(wake.mu);
    ++wake.peersGone;
  }
  wake.cv.notify_all();
}

}  // namespace detail

using detail::log;

namespace {

std::system_error socketError(const char* op, int err = errno) {
  return std::system_error(err, std::generic_category(), op);
}

void shutdown() { log.Info("shutdown()"); }

// Whether accept failed for want of something that comes back once others let go of
// it: the process's or the system's descriptors, socket buffers, memory.
bool shortage(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

// Writes as much of rest as the peer takes without waiting. MSG_NOSIGNAL: a peer
// that has gone away fails the write instead of raising SIGPIPE.
std::optional<std::system_error> writeNow(int fd, std::string_view& rest) {
  while (!rest.empty()) {
    ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      rest.remove_prefix(static_cast<std::size_t>(n));
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return std::nullopt;
    } else if (errno != EINTR) {
      return socketError("write");
    }
  }
  return std::nullopt;
}

// A listening Unix-domain stream socket bound to path.
std::optional<std::system_error> listenOn(const std::string& path, io::Fd& out) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return socketError("bind", ENAMETOOLONG);
  std::memcpy(addr.sun_path, path.data(), path.size());

  io::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return socketError("socket");
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return socketError("bind");
  // The kernel caps the backlog at net.core.somaxconn: this asks for that largest one.
  if (::listen(fd.get(), INT_MAX) != 0) return socketError("listen");
  out = std::move(fd);
  return std::nullopt;
}

}  // namespace

void init() {
  log = logger::New("uds");
  log.Debug("init()");
  // Made now, while memory is plenty: its users cannot fail.
  detail::acceptWake();
  detail::HangupWatch::get();
}

std::shared_ptr<UdsServer> NewServer(const std::string& path, ParserFunc parser,
                                     ConnectionFunc connectionHandler) {
  return detail::newServer(path, std::move(parser), std::move(connectionHandler), tasks::kSmallStack);
}

std::shared_ptr<UdsServer> detail::newServer(const std::string& path, ParserFunc parser,
                                             ConnectionFunc connectionHandler, std::size_t readerStackSize,
                                             AcceptPauses pauses, codec::Budget::Limits budget) {
  application::ShutdownSignal->SubscribeLogged(log, shutdown);

  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) {
    log.Error("NewServer() can't remove socket");
    return nullptr;
  }

  io::Fd listen;
  if (auto err = listenOn(path, listen)) {
    log.Error("NewServer() failed to open listening socket:", *err);
    return nullptr;
  }

  auto impl = std::make_unique<UdsServer::Impl>(path, std::move(listen), std::move(parser),
                                                std::move(connectionHandler), readerStackSize, pauses, budget);
  if (auto err = tasks::Thread::Start(impl->acceptTask, [s = impl.get()] { s->serve(); })) {
    log.Error("NewServer() failed to open listening socket:", *err);
    return nullptr;
  }
  return std::make_shared<UdsServer>(std::move(impl));
}

UdsServer::Impl::Impl(std::string path, io::Fd listen, ParserFunc parser, ConnectionFunc connectionHandler,
                      std::size_t readerStackSize, detail::AcceptPauses pauses, codec::Budget::Limits budget)
    : path(std::move(path)),
      listen(std::move(listen)),
      pauses(pauses),
      parser(std::move(parser)),
      connectionHandler(std::move(connectionHandler)),
      budget(budget),
      readers(readerStackSize) {}

UdsServer::Impl::~Impl() {
  stop();
  {
    locks::MutexLock guard(lock);
    for (auto& [c, listed] : clients) c->close();
  }
  readers.JoinAll();
}

void UdsServer::Impl::serve() {
  AcceptFailures streak;
  for (;;) {
    streak.goneAtAttempt = peersGone();
    int conn = ::accept4(listen.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      int err = errno;
      // Interrupted, or given up by the peer before it was taken: neither counts.
      if (err == EINTR || err == ECONNABORTED) continue;
      if (!acceptFailed(err, streak)) return;
      continue;
    }
    if (streak.count > 0) {
      log.Info("serve() accepting again after failed attempts:", streak.count);
      streak = {};
    }
    admit(io::Fd(conn));
  }
}

bool UdsServer::Impl::acceptFailed(int err, AcceptFailures& streak) {
  if (!isStopping() && shortage(err)) {
    // One line for the whole streak: a shortage can last long, retried every second.
    if (streak.count++ == 0) log.Error("serve() accept failed, trying again:", socketError("accept", err));
    streak.pause = streak.count == 1 ? pauses.first : std::min(2 * streak.pause, pauses.longest);
    // A pause ended by stop() ends the loop: the shut-down socket could still hand
    // out a connection that waited meanwhile.
    if (pauseAfterShortage(streak.pause, streak.goneAtAttempt)) return true;
  }
  if (isStopping()) {
    log.Error("serve() closing...");
  } else {
    log.Error("serve() accept failed:", socketError("accept", err));
  }
  return false;
}

bool UdsServer::Impl::pauseAfterShortage(std::chrono::milliseconds length, uint64_t goneBefore) {
  const auto until = std::chrono::steady_clock::now() + length;
  locks::UniqueLock guard(wake.mu);
  while (!stopping && wake.peersGone == goneBefore && wake.cv.wait_until(guard, until) == std::cv_status::no_timeout) {
  }
  return !stopping;
}

uint64_t UdsServer::Impl::peersGone() {
  locks::MutexLock guard(wake.mu);
  return wake.peersGone;
}

bool UdsServer::Impl::isStopping() {
  locks::MutexLock guard(wake.mu);
  return stopping;
}

void UdsServer::Impl::admit(io::Fd conn) {
  std::shared_ptr<Client> c;
  std::optional<std::system_error> err;
  try {
    c = newClient(this, std::move(conn));
    addClient(c);
    log.Info("serve() connection accepted!");
    // The descriptor goes with the record, once nothing holds it any more, and wakes an
    // accept that failed for want of one.
    err = readers.Start([c]() mutable {
      c->handleConnection();
      c.reset();
    });
  } catch (const std::bad_alloc&) {
    err = std::system_error(ENOMEM, std::generic_category(), "out of memory");
  }
  if (err) {
    // Without a reader the peer could only hang: it goes, the server stays.
    log.Error("serve() cannot start a reader for the peer:", *err);
    if (c) removeClient(c);
  }
}

void UdsServer::Impl::addClient(const std::shared_ptr<Client>& c) {
  locks::MutexLock guard(lock);
  clients[c] = true;
  log.Debug("addClient() number of clients:", clients.size());
}

void UdsServer::Impl::removeClient(const std::shared_ptr<Client>& c) {
  log.Debug("removeClient()");
  locks::MutexLock guard(lock);
  if (auto it = clients.find(c); it != clients.end()) dropClient(it);
  log.Debug("removeClient() number of clients:", clients.size());
}

void UdsServer::Impl::dropClient(ClientList::iterator it) {
  log.Info("removeClient() closing", it->first->addr());
  it->first->close();
  clients.erase(it);
}

void UdsServer::Impl::stop() {
  std::call_once(stopped, [this] {
    // shutdown() wakes the accept the accept task waits in (close() alone would not),
    // wake.cv its pause after a failed one; the descriptor is closed only once that
    // task has let go of it.
    {
      locks::MutexLock guard(wake.mu);
      stopping = true;
    }
    wake.cv.notify_all();
    ::shutdown(listen.get(), SHUT_RDWR);
    ::unlink(path.c_str());
    if (acceptTask.joinable()) acceptTask.join();
    listen.reset();
  });
}

UdsServer::UdsServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
UdsServer::~UdsServer() = default;

bool UdsServer::Send(std::string_view msg) {
  log.Debug("Send()");
  std::string line;
  line.reserve(msg.size() + 1);
  line.append(msg);
  line += '\n';

  // What is left of the line for each peer that has not taken it all yet.
  struct Delivery {
    ClientList::iterator peer;
    std::string_view rest;
  };
  bool ok = true;
  std::vector<ClientList::iterator> cut;  // peers to drop once the walk is over
  auto finish = [&](const Delivery& d, const std::optional<std::system_error>& err) {
    if (!err) {
      log.Info("Send() bytes written:", line.size());
      return;
    }
    log.Error("Send():", *err);
    ok = false;
    // A peer that failed before taking any byte keeps a clean stream; one that took
    // part of the line, or took too long, could only ever get the rest glued on.
    if (d.rest.size() < line.size() || err->code().value() == ETIMEDOUT) cut.push_back(d.peer);
  };

  locks::MutexLock guard(impl_->lock);
  // From the lock on: time spent waiting behind another Send is not this one's.
  const auto deadline = std::chrono::steady_clock::now() + kWriteTimeout;
  std::vector<Delivery> waiting;
  for (auto it = impl_->clients.begin(); it != impl_->clients.end(); ++it) {
    if (!it->second) continue;
    log.Debug("Send() iterate client:", it->first->addr());
    Delivery d{it, line};
    auto err = writeNow(it->first->c.get(), d.rest);
    if (!err && !d.rest.empty()) {
      waiting.push_back(d);
    } else {
      finish(d, err);
    }
  }

  std::vector<pollfd> fds;
  while (!waiting.empty()) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      for (const auto& d : waiting) finish(d, socketError("write", ETIMEDOUT));
      break;
    }
    fds.clear();
    for (const auto& d : waiting) fds.push_back({d.peer->first->c.get(), POLLOUT, 0});
    if (::poll(fds.data(), fds.size(), static_cast<int>(left.count())) < 0 && errno != EINTR) {
      for (const auto& d : waiting) finish(d, socketError("poll"));
      break;
    }
    std::size_t kept = 0;
    for (std::size_t i = 0; i < waiting.size(); ++i) {
      Delivery& d = waiting[i];
      std::optional<std::system_error> err;
      if (fds[i].revents != 0) err = writeNow(d.peer->first->c.get(), d.rest);
      if (err || d.rest.empty()) {
        finish(d, err);
      } else {
        waiting[kept++] = d;
      }
    }
    waiting.resize(kept);
  }
  for (auto it : cut) impl_->dropClient(it);
  return ok;
}

void UdsServer::CloseClientConnection() {
  log.Info("CloseClientConnection()");
  std::vector<std::shared_ptr<Client>> peers;
  {
    locks::MutexLock guard(impl_->lock);
    for (const auto& [c, listed] : impl_->clients)
      if (listed) peers.push_back(c);
  }
  for (const auto& c : peers) {
    log.Debug("CloseClientConnection() iterate client:", c->addr());
    impl_->removeClient(c);
  }
}

void UdsServer::Stop() { impl_->stop(); }

std::string logRecord(const UdsServer& s) {
  auto& impl = *s.impl_;
  // Peers by address, as the log orders a map's keys; the records themselves stay
  // with the list.
  std::map<const Client*, bool> peers;
  {
    locks::MutexLock guard(impl.lock);
    for (const auto& [c, listed] : impl.clients) peers.emplace(c.get(), listed);
  }
  return logger::recordText(&impl.listen, &impl.acceptTask, &impl.parser, &impl.connectionHandler, peers,
                            &impl.lock);
}

}  // namespace uds
