// One connected peer: its reader and the JSON stream it reads.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <variant>

#include "uds/internal.h"

namespace uds {

using detail::log;

namespace {

// What a read says once this side has closed the socket.
constexpr const char* kDropped = "read: Bad file descriptor";
constexpr const char* kOutOfMemory = "out of memory: std::bad_alloc";

std::string readError(int err) { return std::system_error(err, std::generic_category(), "read").what(); }

// The peer's socket as the reader's source. Once this side closed the socket, its
// end is a failure, not the peer's close.
codec::ValueStream::Source socketSource(int fd, const std::atomic<bool>& closed) {
  return [fd, &closed](char* buf, std::size_t len,
                       std::optional<std::chrono::milliseconds> patience) -> codec::ValueStream::ReadResult {
    if (patience) {
      pollfd ready{fd, POLLIN, 0};
      const auto ms = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(patience->count(), 0, 60'000));
      int n;
      while ((n = ::poll(&ready, 1, ms)) < 0 && errno == EINTR) {
      }
      if (n == 0) return codec::ValueStream::TimedOut{};
    }
    for (;;) {
      ssize_t n = ::read(fd, buf, len);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || (n == 0 && closed)) return readError(n < 0 ? errno : EBADF);
      return static_cast<std::size_t>(n);
    }
  };
}

}  // namespace

// Only a value still incomplete is given up when its peer leaves: a complete one is
// applied.
void PeerInterrupt::waiting(bool forText, bool begins) noexcept {
  if (!forText) return;
  auto& watch = detail::HangupWatch::get();
  if (begins) {
    watch.add(fd_, *this);
  } else {
    watch.remove(fd_);
  }
}

std::shared_ptr<Client> newClient(UdsServer::Impl* s, io::Fd conn) {
  log.Debug("newClient()");
  return std::make_shared<Client>(s, std::move(conn));
}

Client::~Client() {
  c.reset();
  detail::peerGone();
}

void Client::close() {
  {
    locks::MutexLock guard(s->applyLock);
    closed = true;
    if (applying && !staleWhileApplying) {
      staleWhileApplying = true;
      ++s->staleApplying;
    }
  }
  interrupt.drop(kDropped);
  ::shutdown(c.get(), SHUT_RDWR);
}

// A drop (which may come from inside a parser call: Send drops peers) either comes
// before the check, and nothing more of this peer is applied, or finds this object
// being applied; then no object is handed over until this one is applied whole.
const char* Client::deliver(nlohmann::json object) {
  {
    locks::UniqueLock guard(s->applyLock);
    s->staleApplied.wait(guard, [&]() REQUIRES(s->applyLock) { return closed || s->staleApplying == 0; });
    if (closed) return kDropped;
    applying = true;
  }
  const char* err = nullptr;
  // Memory that runs out while a bridge applies the object ends this peer, as it does
  // while the object is read, never the process.
  try {
    s->parser(std::move(object));
  } catch (const std::bad_alloc&) {
    err = kOutOfMemory;
  } catch (const std::length_error&) {
    err = kOutOfMemory;
  }
  locks::MutexLock guard(s->applyLock);
  if (staleWhileApplying && --s->staleApplying == 0) s->staleApplied.notify_all();
  applying = staleWhileApplying = false;
  return err;
}

void Client::handleConnection() noexcept {
  log.Info("handleConnection()");
  bool told = false;
  try {
    // Told true once the call began: a callback that fails part way is still told false.
    told = true;
    s->connectionHandler(true);
    codec::ValueStream stream(socketSource(c.get(), closed), s->budget, &interrupt);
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
      if (const char* err = deliver(std::move(std::get<nlohmann::json>(next)))) {
        log.Error("handleConnection() decode error:", err);
        break;
      }
    }
  } catch (const std::bad_alloc&) {
    log.Error("handleConnection() decode error:", kOutOfMemory);
  } catch (const std::length_error&) {
    log.Error("handleConnection() decode error:", kOutOfMemory);
  }
  if (told) {
    try {
      s->connectionHandler(false);
    } catch (const std::bad_alloc&) {
      log.Error("handleConnection() connection callback:", kOutOfMemory);
    } catch (const std::length_error&) {
      log.Error("handleConnection() connection callback:", kOutOfMemory);
    }
  }
  log.Info("handleConnection(): leaving", addr());
  s->removeClient(shared_from_this());
}

}  // namespace uds
