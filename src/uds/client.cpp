// One connected peer: its reader and the JSON stream it reads.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <variant>

#include "common/codec/codec.h"
#include "uds/internal.h"

namespace uds {

using detail::log;

namespace {

// The peer's socket as the reader's source. Once this side closed the socket, its
// end is a failure, not the peer's close. A read of 0 bytes, which the reader makes
// while it waits for its budget, returns at once: so a dropped peer's reader stops
// waiting.
codec::ValueStream::Source socketSource(int fd, const std::atomic<bool>& closed) {
  return [fd, &closed](char* buf, std::size_t len) -> std::variant<std::size_t, std::string> {
    for (;;) {
      ssize_t n = ::read(fd, buf, len);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || (n == 0 && closed)) {
        return std::system_error(n < 0 ? errno : EBADF, std::generic_category(), "read").what();
      }
      return static_cast<std::size_t>(n);
    }
  };
}

}  // namespace

std::shared_ptr<Client> newClient(UdsServer::Impl* s, detail::Fd conn) {
  log.Debug("newClient()");
  return std::make_shared<Client>(s, std::move(conn));
}

void Client::close() {
  closed = true;
  ::shutdown(c.get(), SHUT_RDWR);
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
    s->parser(std::move(std::get<nlohmann::json>(next)));
  }
  s->connectionHandler(false);
  log.Info("handleConnection(): leaving", addr());
  s->removeClient(shared_from_this());
}

}  // namespace uds
