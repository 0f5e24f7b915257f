/*
 * Tests for the WebSocket link, each against a local test server that stands in for the API. The
 * fixture sets GO_ENV to staging and runs ws::init() before each test. connect() then starts the
 * link with ws::Connect and takes its first connection, which always opens with the text greeting
 * "hello, world!\n". The link answers "ping" with a text "pong", turns JSON state reports into
 * ws::State, logs each bad message as an error and redials after a delay once a connection ends.
 * The tests sync with the link through settle(), which counts the ping lines in the captured log.
 * TearDown stops the link with ws::detail::stop() so the next test starts without it.
 */
#include "ws/ws.h"

#include "ws/internal.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/application/application.h"
#include "common/logger/logger.h"
#include "common/runtime/runtime.h"
#include "common/signals/signals.h"
#include "support/broker.h"
#include "support/log_capture.h"
#include "support/wait.h"
#include "support/ws_server.h"
#include "support/frame.h"

using namespace std::chrono_literals;
using testsupport::WsMessage;

namespace {

// The close that ends every connection of the link.
const testsupport::WsClose kGone{1000, "gone"};
// The error text for a message over the read limit; the tests below put the limit at 32768 bytes.
const std::string kTooBig = "The WebSocket message exceeded the locally configured limit";

// The log line of a default State: eight false flags and an empty update_info, hence the space
// before the closing brace.
const std::string kAllFalse =
    "connection() received state: {false false false false false false false false }";

// GO_ENV is set or cleared before ws::init() runs, so init sees the environment the test chose;
// nullptr removes the variable.
void initPackages(const char* goEnv) {
  if (goEnv)
    ::setenv("GO_ENV", goEnv, 1);
  else
    ::unsetenv("GO_ENV");
  testsupport::initFrame();
  ws::init();
}

class WsLink : public ::testing::Test {
 protected:
  void SetUp() override { initPackages("staging"); }
  void TearDown() override { ws::detail::stop(); }

  // Starts the link against the test's server and takes its first connection.
  std::unique_ptr<testsupport::WsPeer> connect() {
    // The reconnect test expects kRetryDelay to give a gap of at least 1900 ms before the next
    // dial.
    ws::Connect("127.0.0.1", server.port(), 50ms, ws::kRetryDelay);
    auto peer = server.accept();
    EXPECT_TRUE(peer);
    if (peer) {
      EXPECT_EQ(peer->read(), (WsMessage{"hello, world!\n", true}));
    }
    return peer;
  }

  // Waits until the link has answered a ping and its log shows it: everything that
  // the messages sent before caused has then happened and been logged.
  void settle(testsupport::WsPeer& peer) {
    ASSERT_TRUE(peer.send("ping"));
    ASSERT_EQ(peer.read(), (WsMessage{"pong", true}));
    // waitFor waits until the line's count reaches pings, so pings must count every ping the link
    // has logged; a test that sends a ping without settle() must increment it itself.
    ASSERT_TRUE(cap.waitFor("connection() got message: ping 0x", 5s, ++pings));
  }
  void sendAndSettle(testsupport::WsPeer& peer, const std::string& message) {
    ASSERT_TRUE(peer.send(message));
    settle(peer);
  }

  // Counts the connection-level error lines, one per message the link could not use.
  int errors() { return cap.count("ERROR websocket] connection():"); }

  testsupport::LogCapture cap;
  testsupport::WsServer server;
  int pings = 0;
};

TEST_F(WsLink, GreetsOnceThenAnswersPingsOfEitherTypeWithTextPong) {
  auto peer = connect();
  ASSERT_TRUE(peer);
  EXPECT_TRUE(cap.waitFor("INFO  websocket] connection() CONNECTED! 0x"));
  // The ping goes out as a non-text message, yet the answer checked is still a text "pong".
  ASSERT_TRUE(peer->send("ping", false));
  EXPECT_EQ(peer->read(), (WsMessage{"pong", true}));
  ++pings;
  settle(*peer);
  EXPECT_EQ(errors(), 0);
  EXPECT_EQ(cap.count("connectToAPI():"), 0);
}

TEST_F(WsLink, NearPingsAreDecodedAndFailWithoutAnswer) {
  auto peer = connect();
  ASSERT_TRUE(peer);
  // A space, a newline, upper case or repetition each stop a message from counting as a ping, so
  // each is decoded as JSON and logs one error.
  const std::vector<std::string> nearPings = {"ping ", "ping\n", "PING", " ping", "pingping"};
  for (const auto& m : nearPings) ASSERT_TRUE(peer->send(m));
  // The only answer is to the real ping that follows them.
  settle(*peer);
  EXPECT_EQ(errors(), static_cast<int>(nearPings.size()));
  EXPECT_EQ(cap.count("connection() got message: PING 0x"), 1);
}

TEST_F(WsLink, StateReportIsLoggedAndStored) {
  auto peer = connect();
  ASSERT_TRUE(peer);
  sendAndSettle(*peer,
                R"({"type":"state","extra":[1,2],"state":{"tolvane_init":true,"tolvane_installation":false,
    "require_configure":true,"require_reboot":false,"configure_running":true,"update_available":true,
    "update_installing":false,"webiface_is_up":true,"update_info":"v2.1 ready","unknown":{}}})");
  // The state is logged in field order; the "extra" and "unknown" keys are ignored without an
  // error.
  EXPECT_EQ(cap.count("INFO  websocket] connection() received state: {true false true false true true false "
                      "true v2.1 ready}"),
            1);
  ws::State want{true, false, true, false, true, true, false, true, "v2.1 ready"};
  EXPECT_EQ(ws::detail::lastState(), want);
  EXPECT_EQ(errors(), 0);
}

TEST_F(WsLink, EmptyReportsRecordTheAllFalseState) {
  auto peer = connect();
  ASSERT_TRUE(peer);
  const std::vector<std::string> empties = {"null", R"({"type":"state"})", R"({"state":null})", "{}",
                                            R"({"state":{"update_available":null,"update_info":null}})"};
  for (const auto& m : empties) {
    // A non-default state is stored first, so the check that follows shows that the empty form
    // reset it.
    sendAndSettle(*peer, R"({"state":{"require_reboot":true,"update_info":"x"}})");
    ASSERT_EQ(ws::detail::lastState().UpdateInfo, "x");
    sendAndSettle(*peer, m);
    EXPECT_EQ(ws::detail::lastState(), ws::State{}) << m;
  }
  EXPECT_EQ(cap.count(kAllFalse), static_cast<int>(empties.size()));
  EXPECT_EQ(errors(), 0);
}

TEST_F(WsLink, MisfitMessageKeepsThePreviousState) {
  auto peer = connect();
  ASSERT_TRUE(peer);
  sendAndSettle(*peer, R"({"state":{"webiface_is_up":true,"update_info":"kept"}})");
  const ws::State kept = ws::detail::lastState();
  ASSERT_TRUE(kept.WebifaceIsUp);
  // Wrong value types, non-object states, bare scalars, truncated JSON, an empty message and
  // arrays nested 16384 deep each give one error and leave the stored state as it was.
  const std::vector<std::string> misfits = {
      R"({"state":{"update_available":"true","update_info":"lost"}})",
      R"({"state":{"update_info":"lost","tolvane_init":1}})",
      R"({"state":{"update_info":false}})",
      R"({"type":7,"state":{"update_info":"lost"}})",
      R"({"state":[]})",
      R"({"state":"on"})",
      "42",
      R"("state")",
      "[]",
      R"({"state":{"update_info":"lost"})",
      "",
      std::string(16384, '[') + std::string(16384, ']'),
  };
  for (const auto& m : misfits) {
    const int before = errors();
    sendAndSettle(*peer, m);
    EXPECT_EQ(errors(), before + 1) << m;
    EXPECT_EQ(ws::detail::lastState(), kept) << m;
  }
  // Only the first message of this test logged a state.
  EXPECT_EQ(cap.count("received state:"), 1);
}

TEST_F(WsLink, MessageOverLimitIsAReadFailure) {
  auto peer = connect();
  ASSERT_TRUE(peer);
  // At the limit: read and decoded, and the connection stays.
  sendAndSettle(*peer, std::string(32764, ' ') + "null");
  EXPECT_EQ(cap.count(kAllFalse), 1);
  // 32768 bytes of 'a' are read in full, but decoding them fails: one error, and the connection
  // stays open.
  sendAndSettle(*peer, std::string(32768, 'a'));
  EXPECT_EQ(errors(), 1);
  // One byte over the limit is a read failure rather than a decode error.
  ASSERT_TRUE(peer->send(std::string(32769, 'a')));
  // The link closes the connection itself, as after every read failure; then a new
  // one comes.
  EXPECT_FALSE(peer->read());
  EXPECT_EQ(peer->closeReceived(), kGone);
  EXPECT_TRUE(cap.waitFor("DEBUG websocket] connection() leaving..."));
  EXPECT_EQ(errors(), 2);
  EXPECT_EQ(cap.count("ERROR websocket] connection(): " + kTooBig), 1);
  auto next = server.accept(10s);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->read(), (WsMessage{"hello, world!\n", true}));
}

// However the long message comes, in one frame or a frame far longer than the limit,
// the link reads no more than one byte beyond the limit and ends with its own close.
TEST_F(WsLink, MessageOverLimitInOneFrameEndsWithTheLinksOwnClose) {
  struct Case {
    const char* name;
    std::size_t size;
  };
  const Case cases[] = {{"one byte over", 32769}, {"one MiB", 1u << 20}};
  // A 50 ms retry lets each case's new connection arrive quickly after the previous one closed.
  ws::Connect("127.0.0.1", server.port(), 50ms, 50ms);
  int failures = 0;
  for (const auto& c : cases) {
    auto peer = server.accept(10s);
    ASSERT_TRUE(peer) << c.name;
    EXPECT_EQ(peer->read(), (WsMessage{"hello, world!\n", true})) << c.name;
    // Switching fragmentation off sends the whole message in a single frame.
    peer->fragment(false);
    ASSERT_TRUE(peer->send(std::string(c.size, 'a'))) << c.name;
    EXPECT_FALSE(peer->read()) << c.name;
    EXPECT_EQ(peer->closeReceived(), kGone) << c.name;
    // ++failures makes the wait for the n-th case require the n-th too-big line.
    EXPECT_TRUE(cap.waitFor("ERROR websocket] connection(): " + kTooBig, 5s, ++failures)) << c.name;
  }
}

TEST_F(WsLink, ServerCloseLeadsToNewGreetedConnectionAfterTheRetryDelay) {
  auto peer = connect();
  ASSERT_TRUE(peer);
  const auto closed = std::chrono::steady_clock::now();
  peer->close();
  auto next = server.accept(10s);
  const auto delay = std::chrono::steady_clock::now() - closed;
  ASSERT_TRUE(next);
  // The bounds allow for the retry delay plus scheduling slack.
  EXPECT_GE(delay, 1900ms);
  EXPECT_LE(delay, 5s);
  EXPECT_EQ(next->read(), (WsMessage{"hello, world!\n", true}));
  EXPECT_TRUE(cap.waitFor("connection() CONNECTED!", 5s, 2));
  EXPECT_EQ(cap.count("DEBUG websocket] retry()"), 1);
}

TEST_F(WsLink, KeepsDialingWhileTheApiIsDown) {
  // Nothing listens on this port, so every dial fails and each failure is followed by a retry.
  const int port = testsupport::freeLoopbackPort();
  ws::Connect("127.0.0.1", std::to_string(port), 50ms, 200ms);
  EXPECT_TRUE(cap.waitFor("ERROR websocket] connectToAPI():", 10s, 4));
  // Each failed attempt's retry() follows its Error line: compare once the link has
  // stopped and all its lines are captured.
  ws::detail::stop();
  ASSERT_TRUE(cap.sync());
  // Each connectToAPI() error pairs with exactly one retry() line.
  EXPECT_EQ(cap.count("connectToAPI():"), cap.count("DEBUG websocket] retry()"));
}

TEST(WsLinkDisabled, NeverDialsOutsideProductionAndStaging) {
  testsupport::LogCapture cap;
  testsupport::WsServer server;
  initPackages(nullptr);
  ws::Connect("127.0.0.1", server.port(), 0ms, 0ms);
  // Case changes, an abbreviation, a trailing space and the empty string all leave the link
  // disabled.
  for (const char* env : {"Production", "prod", "STAGING", "", "production "}) {
    ::setenv("GO_ENV", env, 1);
    ws::Connect("127.0.0.1", server.port(), 0ms, 0ms);
  }
  EXPECT_FALSE(server.accept(1500ms));
  ASSERT_TRUE(cap.sync());
  EXPECT_EQ(cap.count("DEBUG websocket] Connect()"), 6);
  // Seven lines in total: one from init() and one from each of the six Connect() calls.
  EXPECT_EQ(cap.count("websocket]"), 7);  // init() and the Connect() lines only
  ws::detail::stop();
}

}  // namespace
