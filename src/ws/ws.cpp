#include "ws/ws.h"

#include "ws/internal.h"

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "common/codec/codec.h"
#include "common/locks/locks.h"
#include "common/logger/logger.h"
#include "common/tasks/tasks.h"

namespace ws {
namespace {

namespace beast = boost::beast;
namespace net = boost::asio;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Stream = websocket::stream<beast::tcp_stream>;

// The web API is local: a TCP connect plus upgrade that takes longer than this has
// hung, and the link would never try again.
constexpr auto kHandshakeTimeout = std::chrono::seconds(5);
// A closing handshake the API does not answer must not hold up the next attempt,
// which is due one retry delay after the failure.
constexpr auto kCloseTimeout = std::chrono::seconds(1);
// Longer messages are read failures, counted by readMessage.
constexpr std::size_t kMaxMessageSize = 32768;
constexpr std::string_view kGreeting = "hello, world!\n";

logger::Logger log;

// The link: one task that waits on retryTimer, dials, greets and then reads the
// connection until it fails. Beast's asynchronous operations are run one at a time on
// that task (await), which gives them time limits and lets stop() end any wait.
struct Link {
  std::string host;
  std::string port;
  std::chrono::milliseconds retryDelay;
  net::io_context ioc;
  net::executor_work_guard<net::io_context::executor_type> keepRunning{ioc.get_executor()};
  net::steady_timer retryTimer{ioc};
  std::atomic<bool> stopping{false};
  tasks::Thread task;

  // Runs one asynchronous operation to its end; operation_aborted once stopped.
  template <class Initiate>
  beast::error_code await(Initiate&& initiate) {
    // Shared with the completion handler, which outlives this call when stop() ends
    // the wait (it is then destroyed with the io_context, never called).
    auto result = std::make_shared<std::optional<beast::error_code>>();
    initiate([result](beast::error_code ec, auto&&...) { *result = ec; });
    while (!*result)
      if (ioc.run_one() == 0) return net::error::operation_aborted;
    return **result;
  }
};

// The package's state, made anew by init().
struct Api {
  std::unique_ptr<Link> link;
  locks::Mutex stateLock;  // apiState is written by the link's task and read by tests
  State apiState GUARDED_BY(stateLock);
};

std::unique_ptr<Api> api = std::make_unique<Api>();

Link& link() { return *api->link; }

void retry() {
  log.Debug("retry()");
  link().retryTimer.expires_after(link().retryDelay);
}

void closeConnection(Stream& conn) {
  conn.set_option(websocket::stream_base::timeout{kCloseTimeout, websocket::stream_base::none(), false});
  link().await([&](auto done) {
    conn.async_close(websocket::close_reason(websocket::close_code::normal, "gone"), done);
  });
}

// One attempt: the open, greeted connection, or null after a failure (retry armed).
std::unique_ptr<Stream> connectToAPI() {
  log.Debug("connectToAPI()");
  auto conn = std::make_unique<Stream>(link().ioc);
  beast::error_code ec;
  tcp::resolver resolver(link().ioc);
  auto endpoints = resolver.resolve(link().host, link().port, ec);
  if (!ec) {
    auto& tcpStream = beast::get_lowest_layer(*conn);
    tcpStream.expires_after(kHandshakeTimeout);
    ec = link().await([&](auto done) { tcpStream.async_connect(endpoints, done); });
    tcpStream.expires_never();
  }
  if (!ec) {
    conn->set_option(
        websocket::stream_base::timeout{kHandshakeTimeout, websocket::stream_base::none(), false});
    // No limit of Beast's own: over its limit Beast fails the connection itself, with
    // close code 1009, where the link ends every failed connection with 1000 "gone".
    // readMessage counts instead.
    conn->read_message_max(0);
    ec = link().await(
        [&](auto done) { conn->async_handshake(link().host + ":" + link().port, kApiTarget, done); });
  }
  if (ec) {
    log.Error("connectToAPI():", ec.message());
    retry();
    return nullptr;
  }
  conn->text(true);  // every message the link writes is text
  ec = link().await([&](auto done) { conn->async_write(net::buffer(kGreeting), done); });
  if (ec) {
    log.Error("connectToAPI():", ec.message());
    retry();
    closeConnection(*conn);
    return nullptr;
  }
  return conn;
}

// Reads one whole message into buffer, frame piece by frame piece. One byte beyond
// kMaxMessageSize shows a message to be too long without reading any more of it; the
// rest of it is discarded by the close that follows the failure.
beast::error_code readMessage(Stream& conn, beast::flat_buffer& buffer) {
  do {
    const std::size_t room = kMaxMessageSize + 1 - buffer.size();
    auto ec = link().await([&](auto done) { conn.async_read_some(buffer, room, done); });
    if (ec) return ec;
    if (buffer.size() > kMaxMessageSize) return websocket::error::message_too_big;
  } while (!conn.is_message_done());
  return {};
}

void connection(Stream& conn) {
  log.Debug("connection()");
  const std::string id = logger::formatAddress(&conn);
  log.Info("connection() CONNECTED!", id);
  for (;;) {
    beast::flat_buffer buffer;
    auto ec = readMessage(conn, buffer);
    if (ec) {
      log.Error("connection():", ec.message());
      break;
    }
    const std::string message = beast::buffers_to_string(buffer.data());
    log.Debug("connection() got message:", message, id);
    if (message == "ping") {
      // A failed write shows as a broken connection at the next read.
      link().await([&](auto done) { conn.async_write(net::buffer(std::string_view("pong")), done); });
      continue;
    }
    msg m;
    nlohmann::json value;
    auto err = codec::read(message, value);
    if (!err) err = codec::decode(value, m);
    if (err) {
      log.Error("connection():", *err);
      continue;
    }
    log.Info("connection() received state:", m.St);
    locks::MutexLock lock(api->stateLock);
    api->apiState = m.St;
  }
  log.Debug("connection() leaving...");
  retry();
  closeConnection(conn);
}

void run() {
  while (!link().await([](auto done) { link().retryTimer.async_wait(done); }) && !link().stopping) {
    if (auto conn = connectToAPI()) connection(*conn);
  }
}

}  // namespace

void init() {
  detail::stop();
  api = std::make_unique<Api>();
  log = logger::New("websocket");
  log.Debug("init()");
}

void Connect(const std::string& host, const std::string& port, std::chrono::milliseconds firstDelay,
             std::chrono::milliseconds retryDelay) {
  log.Debug("Connect()");
  const char* env = std::getenv("GO_ENV");
  const std::string_view goEnv = env ? env : "";
  if ((goEnv != "production" && goEnv != "staging") || api->link) return;
  api->link = std::make_unique<Link>();
  link().host = host;
  link().port = port;
  link().retryDelay = retryDelay;
  link().retryTimer.expires_after(firstDelay);
  if (auto err = tasks::Thread::Start(link().task, run)) {
    log.Error("Connect() cannot start the link's task:", *err);
    api->link.reset();
  }
}

void Connect() { Connect(kApiHost, kApiPort, kFirstDelay, kRetryDelay); }

namespace detail {

State lastState() {
  locks::MutexLock lock(api->stateLock);
  return api->apiState;
}

void stop() {
  if (!api->link) return;
  link().stopping = true;
  link().ioc.stop();
  link().task.join();
  api->link.reset();
}

}  // namespace detail
}  // namespace ws
