#pragma once
// A real WebSocket server on a loopback port, driven step by step from the test's
// own thread: every step runs the server's I/O until it completes or its time is up.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace testsupport {

struct WsMessage {
  std::string data;
  bool text = true;
  bool operator==(const WsMessage&) const = default;
};

// The status code and reason of a closing handshake.
struct WsClose {
  int code = 0;
  std::string reason;
  bool operator==(const WsClose&) const = default;
};
inline void PrintTo(const WsClose& c, std::ostream* os) { *os << c.code << " \"" << c.reason << "\""; }

class WsServer;

// One accepted client. Must not outlive its server.
class WsPeer {
 public:
  // The next whole message; nullopt when reading failed or timed out (see error()).
  std::optional<WsMessage> read(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  bool send(std::string_view data, bool text = true,
            std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // The closing handshake from the server's side (normal closure).
  void close(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Whether send() splits a long message into frames of a few kilobytes (the default)
  // or writes it as one frame.
  void fragment(bool on);
  // What the client's close frame said, once a read has ended on it.
  WsClose closeReceived() const;
  // The text of the last failure, "" when there was none.
  const std::string& error() const { return error_; }

 private:
  friend class WsServer;
  explicit WsPeer(WsServer& server);
  // The server's run(), ended by closing the socket; records the failure's text.
  template <class Initiate>
  boost::system::error_code run(std::chrono::milliseconds timeout, Initiate&& initiate);
  WsServer& server_;
  boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
  std::string error_;
};

class WsServer {
 public:
  // port 0 picks a free port.
  explicit WsServer(unsigned short port = 0);
  WsServer(const WsServer&) = delete;
  WsServer& operator=(const WsServer&) = delete;

  std::string port() const;
  // The next client, upgraded; null when none came within the timeout.
  std::unique_ptr<WsPeer> accept(std::chrono::milliseconds timeout = std::chrono::seconds(5));

 private:
  friend class WsPeer;
  // Starts an operation and runs the I/O until it completes; when the time is up,
  // cancel() is called and the operation is run to its (failed) end.
  template <class Initiate, class Cancel>
  boost::system::error_code run(std::chrono::milliseconds timeout, Initiate&& initiate, Cancel&& cancel);

  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
};

}  // namespace testsupport
