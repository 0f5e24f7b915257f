#pragma once
// The Roon bridge against a real broker and a fake extension on a real socket.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/application/application.h"
#include "common/runtime/runtime.h"
#include "common/signals/signals.h"
#include "mqtt/internal.h"
#include "mqtt/mqtt.h"
#include "roon/bridge.h"
#include "roon/roon.h"
#include "support/broker.h"
#include "support/log_capture.h"
#include "support/mqtt_probe.h"
#include "support/socket_peer.h"
#include "support/wait.h"
#include "uds/uds.h"
#include "support/frame.h"

namespace roontest {

using namespace std::chrono_literals;

inline const std::string kKeepAlive = R"({"tolvane-keep-alive":null})";
inline const std::string kGetZones = R"({"command":"get_zones"})";
inline const std::string kGetOutputs = R"({"command":"get_outputs"})";

inline std::string full(const std::string& relative) { return std::string(mqtt::kTopicPrefix) + relative; }

class BridgeTest : public testing::Test {
 protected:
  void SetUp() override {
    testsupport::initFrame();
    // The process's "SHUTDOWN" signal outlives a test: earlier tests' listeners go.
    application::ShutdownSignal->core().Reset();
    uds::init();
    mqtt::init(broker.uri());
    roon::init();
    mqtt::Start();
    ASSERT_TRUE(cap.waitFor("connectHandler() connected!", 10s));
    // The listener is in place before the first connection, which happens before Start.
    ASSERT_TRUE(cap.waitFor("INFO  roon] mqttConnected()"));
    probe = std::make_unique<testsupport::MqttProbe>(broker.uri(), full("remote_control/v4/roon/#"));
    socketPath = dir.file("roon.sock");
    roon::Start(socketPath);
  }

  void TearDown() override {
    for (auto& peer : peers) peer->close();
    // Every peer's reader has reported its end, and finished the publishing pass that
    // follows it, before the bridge goes away: a reader still publishing while the
    // process exits would use the gateway as it is destroyed.
    EXPECT_TRUE(cap.waitFor("handleConnection(): leaving", 5s, static_cast<int>(peers.size())));
    application::ShutdownSignal->Emit("");
    roon::detail::stopTimers();
  }

  // Returns once the bridge has logged the whole connection, the keep-alive deadline's
  // start last of all, so that a test may clear the capture right after.
  testsupport::SocketPeer& connect() {
    int before = cap.count("connectionHandler() connected: true");
    int timersBefore = cap.count("DEBUG roon] startKeepAliveTimer()");
    peers.push_back(std::make_unique<testsupport::SocketPeer>(socketPath));
    EXPECT_TRUE(cap.waitFor("connectionHandler() connected: true", 5s, before + 1));
    EXPECT_TRUE(cap.waitFor("DEBUG roon] startKeepAliveTimer()", 5s, timersBefore + 1));
    return *peers.back();
  }

  // Log lines that end with text: "DEBUG roon] updateMqtt()" is not "updateMqtt() ranging ...".
  int countExact(const std::string& text) {
    int n = 0;
    for (const auto& line : cap.lines()) {
      if (line.size() >= text.size() && line.compare(line.size() - text.size(), text.size(), text) == 0) ++n;
    }
    return n;
  }

  // The value the broker holds retained for the topic now; nullopt when it holds none.
  std::optional<std::string> retained(const std::string& relative) { return probe->retainedNow(full(relative)); }

  static int countLine(testsupport::SocketPeer& peer, const std::string& line) {
    int n = 0;
    for (const auto& l : peer.lines()) n += l == line ? 1 : 0;
    return n;
  }

  // Made first and gone last: a broker restarted during a test writes into the
  // capture, which can end only once that broker has.
  testsupport::LogCapture cap;
  testsupport::Broker broker;
  std::unique_ptr<testsupport::MqttProbe> probe;
  testsupport::TempDir dir;
  std::string socketPath;
  std::vector<std::unique_ptr<testsupport::SocketPeer>> peers;
};

}  // namespace roontest
