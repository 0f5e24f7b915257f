/*
 * Runs a loopback WebSocket server synchronously: each step starts one asynchronous operation
 * whose handler stores its error code, then runs the shared io_context one handler at a time until
 * that code is set or the deadline passes. On timeout a caller-given cancel action is called and
 * the context runs on until the cancelled operation reports. accept() first takes a TCP connection
 * into a new WsPeer's stream, then runs the WebSocket handshake through that peer's own run().
 */
#include "support/ws_server.h"

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

namespace testsupport {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using boost::system::error_code;

template <class Initiate, class Cancel>
error_code WsServer::run(std::chrono::milliseconds timeout, Initiate&& initiate, Cancel&& cancel) {
  std::optional<error_code> result;
  initiate([&result](error_code ec, auto&&...) { result = ec; });
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // A context that ran out of work in an earlier step stays stopped, and run_one_until would
  // return 0 at once without this.
  ioc_.restart();
  while (!result && ioc_.run_one_until(deadline) > 0) {
  }
  if (!result) {
    // The handler captures result by reference, so it must run before this frame returns.
    cancel();
    ioc_.restart();
    while (!result) ioc_.run_one();
  }
  return *result;
}

WsServer::WsServer(unsigned short port) : acceptor_(ioc_, tcp::endpoint(net::ip::make_address("127.0.0.1"), port)) {}

std::string WsServer::port() const { return std::to_string(acceptor_.local_endpoint().port()); }

std::unique_ptr<WsPeer> WsServer::accept(std::chrono::milliseconds timeout) {
  std::unique_ptr<WsPeer> peer(new WsPeer(*this));
  auto& socket = beast::get_lowest_layer(peer->ws_).socket();
  auto ec = run(timeout, [&](auto done) { acceptor_.async_accept(socket, done); },
                [&] { acceptor_.cancel(); });
  if (!ec) ec = peer->run(timeout, [&](auto done) { peer->ws_.async_accept(done); });
  return ec ? nullptr : std::move(peer);
}

WsPeer::WsPeer(WsServer& server) : server_(server), ws_(server.ioc_) {}

template <class Initiate>
error_code WsPeer::run(std::chrono::milliseconds timeout, Initiate&& initiate) {
  auto ec = server_.run(timeout, initiate, [&] { beast::get_lowest_layer(ws_).socket().close(); });
  // A success clears the text left by an earlier failure.
  error_ = ec ? ec.message() : "";
  return ec;
}

std::optional<WsMessage> WsPeer::read(std::chrono::milliseconds timeout) {
  beast::flat_buffer buffer;
  if (run(timeout, [&](auto done) { ws_.async_read(buffer, done); })) return std::nullopt;
  return WsMessage{beast::buffers_to_string(buffer.data()), ws_.got_text()};
}

bool WsPeer::send(std::string_view data, bool text, std::chrono::milliseconds timeout) {
  ws_.text(text);
  return !run(timeout, [&](auto done) { ws_.async_write(net::buffer(data), done); });
}

void WsPeer::close(std::chrono::milliseconds timeout) {
  run(timeout, [&](auto done) { ws_.async_close(websocket::close_code::normal, done); });
}

void WsPeer::fragment(bool on) { ws_.auto_fragment(on); }

WsClose WsPeer::closeReceived() const {
  const auto& cr = ws_.reason();
  return WsClose{cr.code, std::string(cr.reason.data(), cr.reason.size())};
}

}  // namespace testsupport
