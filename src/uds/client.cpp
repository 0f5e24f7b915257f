// One connected peer: its reader and the JSON stream it reads.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <variant>

#include "common/codec/codec.h"
#include "uds/internal.h"

namespace uds {

using detail::log;

namespace {

std::string readError(int err) { return std::system_error(err, std::generic_category(), "read").what(); }

// The peer's socket as the reader's source. Once this side closed the socket, its
// end is a failure, not the peer's close. A read of 0 bytes, which the reader makes
// while it waits for its budget, returns at once: so a dropped peer's reader stops
// waiting.
codec::ValueStream::Source socketSource(int fd, const std::atomic<bool>& closed) {
  return [fd, &closed](char* buf, std::size_t len) -> std::variant<std::size_t, std::string> {
    for (;;) {
      ssize_t n = ::read(fd, buf, len);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || (n == 0 && closed)) return readError(n < 0 ? errno : EBADF);
      return static_cast<std::size_t>(n);
    }
  };
}

}  // namespace

std::shared_ptr<Client> newClient(UdsServer::Impl* s, io::Fd conn) {
  log.Debug("newClient()");
  return std::make_shared<Client>(s, std::move(conn));
}

void Client::close() {
  {
    locks::MutexLock guard(s->applyLock);
    closed = true;
    if (auto it = s->applying.find(this); it != s->applying.end() && !it->second) {
      it->second = true;
      ++s->staleApplying;
    }
  }
  ::shutdown(c.get(), SHUT_RDWR);
}

// A drop (which may come from inside a parser call: Send drops peers) either comes
// before the check, and nothing more of this peer is applied, or finds this object
// being applied; then no object is handed over until this one is applied whole.
std::optional<std::string> Client::deliver(nlohmann::json object) {
  {
    locks::UniqueLock guard(s->applyLock);
    s->staleApplied.wait(guard, [&]() REQUIRES(s->applyLock) { return closed || s->staleApplying == 0; });
    if (closed) return readError(EBADF);
    s->applying.emplace(this, false);
  }
  std::optional<std::string> err;
  // Memory that runs out while a bridge applies the object ends this peer, as it does
  // while the object is read, never the process.
  try {
    s->parser(std::move(object));
  } catch (const std::bad_alloc& e) {
    err = std::string("out of memory: ") + e.what();
  } catch (const std::length_error& e) {
    err = std::string("out of memory: ") + e.what();
  }
  locks::MutexLock guard(s->applyLock);
  auto it = s->applying.find(this);
  if (it->second && --s->staleApplying == 0) s->staleApplied.notify_all();
  s->applying.erase(it);
  return err;
}

void Client::handleConnection() {
  log.Info("handleConnection()");
  s->connectionHandler(true);
  codec::ValueStream stream(socketSource(c.get(), closed));
  for (;;) {
    codec::Decoded next = stream.next();
    if (std::holds_alternative<codec::CleanEnd>(next)) {
      log.Info("handleConnection() closed by client");
      break;
    }
    if (auto* err = std::get_if<codec::DecodeError>(&next)) {
      log.Error("handleConnection() decode error:", err->text);
      break;
    }
    // Dropped by this side, the end is the same as when the read notices it, and
    // whatever the stream still holds is stale.
    if (auto err = deliver(std::move(std::get<nlohmann::json>(next)))) {
      log.Error("handleConnection() decode error:", *err);
      break;
    }
  }
  s->connectionHandler(false);
  log.Info("handleConnection(): leaving", addr());
  s->removeClient(shared_from_this());
}

}  // namespace uds
