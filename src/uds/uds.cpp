#include "uds/uds.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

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

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void Tasks::start(const void* key, std::function<void()> body) {
  reapEnded();
  // Held while the thread is filed, so that it cannot file itself as ended before.
  std::lock_guard lock(mu_);
  running_[key] = std::thread([this, key, body = std::move(body)] {
    body();
    std::lock_guard lock(mu_);
    if (auto it = running_.find(key); it != running_.end()) {
      ended_.push_back(std::move(it->second));
      running_.erase(it);
    }
  });
}

void Tasks::reapEnded() {
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(mu_);
    ended.swap(ended_);
  }
  for (auto& t : ended) t.join();
}

void Tasks::joinAll() {
  std::vector<std::thread> all;
  {
    std::lock_guard lock(mu_);
    all.swap(ended_);
    for (auto& [key, t] : running_) all.push_back(std::move(t));
    running_.clear();
  }
  for (auto& t : all) t.join();
}

}  // namespace detail

using detail::log;

namespace {

std::system_error socketError(const char* op, int err = errno) {
  return std::system_error(err, std::generic_category(), op);
}

void shutdown() { log.Info("shutdown()"); }

// Writes all of line, or fails: on an error, or when the peer has not taken it all
// within kWriteTimeout. MSG_NOSIGNAL: a peer that has gone away fails the write
// instead of raising SIGPIPE.
std::optional<std::system_error> writeAll(int fd, std::string_view line) {
  const auto deadline = std::chrono::steady_clock::now() + kWriteTimeout;
  while (!line.empty()) {
    ssize_t n = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      line.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return socketError("write");
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return socketError("write", ETIMEDOUT);
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return socketError("poll");
  }
  return std::nullopt;
}

// A listening Unix-domain stream socket bound to path.
std::optional<std::system_error> listenOn(const std::string& path, detail::Fd& out) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return socketError("bind", ENAMETOOLONG);
  std::memcpy(addr.sun_path, path.data(), path.size());

  detail::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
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
}

std::shared_ptr<UdsServer> NewServer(const std::string& path, ParserFunc parser,
                                     ConnectionFunc connectionHandler) {
  application::ShutdownSignal->Subscribe([](const typedsignal::Context&, const std::string&) {
    log.Info("received 'SHUTDOWN' signal...");
    shutdown();
  });

  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) {
    log.Error("NewServer() can't remove socket");
    return nullptr;
  }

  detail::Fd listen;
  if (auto err = listenOn(path, listen)) {
    log.Error("NewServer() failed to open listening socket:", *err);
    return nullptr;
  }

  auto impl = std::make_unique<UdsServer::Impl>(path, std::move(listen), std::move(parser),
                                                std::move(connectionHandler));
  impl->acceptTask = std::thread([s = impl.get()] { s->serve(); });
  return std::make_shared<UdsServer>(std::move(impl));
}

UdsServer::Impl::Impl(std::string path, detail::Fd listen, ParserFunc parser, ConnectionFunc connectionHandler)
    : path(std::move(path)),
      listen(std::move(listen)),
      parser(std::move(parser)),
      connectionHandler(std::move(connectionHandler)) {}

UdsServer::Impl::~Impl() {
  stop();
  {
    std::lock_guard guard(lock);
    for (auto& [c, listed] : clients) c->close();
  }
  readers.joinAll();
}

void UdsServer::Impl::serve() {
  for (;;) {
    int conn = ::accept4(listen.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      int err = errno;
      // Interrupted, or given up by the peer before it was taken: neither counts.
      if (err == EINTR || err == ECONNABORTED) continue;
      if (stopping) {
        log.Error("serve() closing...");
      } else {
        log.Error("serve() accept failed:", socketError("accept", err));
      }
      return;
    }
    auto c = newClient(this, detail::Fd(conn));
    addClient(c);
    log.Info("serve() connection accepted!");
    readers.start(c.get(), [c] { c->handleConnection(); });
  }
}

void UdsServer::Impl::addClient(const std::shared_ptr<Client>& c) {
  std::lock_guard guard(lock);
  clients[c] = true;
  log.Debug("addClient() number of clients:", clients.size());
}

void UdsServer::Impl::removeClient(const std::shared_ptr<Client>& c) {
  log.Debug("removeClient()");
  std::lock_guard guard(lock);
  if (auto it = clients.find(c); it != clients.end()) {
    log.Info("removeClient() closing", c->addr());
    c->close();
    clients.erase(it);
  }
  log.Debug("removeClient() number of clients:", clients.size());
}

void UdsServer::Impl::stop() {
  std::call_once(stopped, [this] {
    // shutdown() wakes the accept the accept task waits in (close() alone would not);
    // the descriptor is closed only once that task has let go of it.
    stopping = true;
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

  bool ok = true;
  std::lock_guard guard(impl_->lock);
  for (const auto& [c, listed] : impl_->clients) {
    if (!listed) continue;
    log.Debug("Send() iterate client:", c->addr());
    if (auto err = writeAll(c->c.get(), line)) {
      log.Error("Send():", *err);
      ok = false;
    } else {
      log.Info("Send() bytes written:", line.size());
    }
  }
  return ok;
}

void UdsServer::CloseClientConnection() {
  log.Info("CloseClientConnection()");
  std::vector<std::shared_ptr<Client>> peers;
  {
    std::lock_guard guard(impl_->lock);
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
    std::lock_guard guard(impl.lock);
    for (const auto& [c, listed] : impl.clients) peers.emplace(c.get(), listed);
  }
  return logger::recordText(&impl.listen, &impl.acceptTask, &impl.parser, &impl.connectionHandler, peers,
                            &impl.lock);
}

}  // namespace uds
