// The whole controller as the appliance runs it: the real binary, a broker on port
// 1883, a fake Roon extension and a fake librespot event source on the fixed sockets,
// and a remote control on the broker.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "support/controller.h"
#include "support/unix_peer.h"
#include "support/wait.h"

using namespace std::chrono_literals;
using namespace testsupport::controller;
using testsupport::eventually;

namespace {

const char* kZones = R"({"zones":[{"zone_id":"z1","display_name":"Living","state":"playing",
  "outputs":[{"output_id":"o1","zone_id":"z1","display_name":"Amp",
              "volume":{"type":"number","min":0,"max":100,"value":42.25,"step":1,"is_muted":true}}],
  "now_playing":{"seek_position":12,"length":240,"one_line":{"line1":"Song"}}}]})";

// The Roon extension: pairs, reports, and sends its keep-alive every 500 ms until told
// to fall silent.
class RoonExtension {
 public:
  RoonExtension() : peer_(kRoonSocket) {
    keepAlive_ = std::thread([this] {
      while (!silent_) {
        send(R"({"tolvane-keep-alive":{}})");
        std::this_thread::sleep_for(500ms);
      }
    });
  }
  ~RoonExtension() {
    fallSilent();
  }
  bool connected() const { return peer_.connected(); }
  bool send(const std::string& text) {
    std::lock_guard lock(mu_);
    return peer_.write(text);
  }
  void fallSilent() {
    silent_ = true;
    if (keepAlive_.joinable()) keepAlive_.join();
  }
  // Reads lines until one equals want.
  bool expectLine(const std::string& want, std::chrono::milliseconds timeout = 5s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto line = peer_.readLine(std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now()));
      if (!line) return false;
      if (*line == want) return true;
    }
    return false;
  }
  bool waitClosed(std::chrono::milliseconds timeout) { return peer_.waitClosed(timeout); }

 private:
  testsupport::UnixPeer peer_;
  std::mutex mu_;
  std::atomic<bool> silent_{false};
  std::thread keepAlive_;
};

class ControllerE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    broker_ = ensureBroker();
    controller_ = launch();
    ASSERT_TRUE(waitReady(*controller_)) << controller_->output();
    probe_ = std::make_unique<testsupport::MqttProbe>(kBrokerUri, "Tolvane/Controller/#");
  }

  void TearDown() override {
    if (controller_ && !controller_->waitExit(0ms)) {
      controller_->signal(SIGTERM);
      controller_->waitExit(15s);
    }
    if (controller_ && HasFailure()) std::fprintf(stderr, "controller's log:\n%s\n", controller_->output().c_str());
  }

  std::optional<long long> position() {
    auto v = probe_->last(kRoot + "spotify/nowPlaying/seekPosition");
    if (!v || v->empty()) return std::nullopt;
    return std::stoll(*v);
  }

  // The controller logs its subscription to the command topic before the broker has
  // granted it, and takes the extension's connection on a task of its own: only a
  // command that reached the extension shows that the next one will.
  bool commandsReach(RoonExtension& roon) {
    return probe_->commandsArrive(kCommandTopic,
                                  [&](const std::string& command, auto wait) { return roon.expectLine(command, wait); });
  }

  void expectOrderlyExit() {
    auto status = controller_->waitExit(15s);
    ASSERT_TRUE(status.has_value()) << controller_->output();
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    auto lines = controller_->lines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_NE(lines[lines.size() - 3].find("INFO  application] We're DONE!!!"), std::string::npos);
    EXPECT_NE(lines[lines.size() - 2].find("INFO logger] Shutdown()"), std::string::npos);
    EXPECT_EQ(lines.back(), "--- SHUTTING DOWN ---");
  }

  std::unique_ptr<testsupport::Broker> broker_;
  std::unique_ptr<testsupport::Process> controller_;
  std::unique_ptr<testsupport::MqttProbe> probe_;
};

}  // namespace

TEST_F(ControllerE2E, PlayingEventReachesTheTopicsAndThePositionTicks) {
  testsupport::UnixPeer librespot(kLibrespotSocket);
  ASSERT_TRUE(librespot.connected());
  ASSERT_TRUE(librespot.write(
      R"({"track_changed":{"common_metadata_fields":{"name":"Song A","duration_ms":"215000","covers":["http://img/a"]},)"
      R"("track_metadata_fields":{"album":"Album A","artists":["Artist A","Artist B"]}}})"));
  ASSERT_TRUE(librespot.write(R"({"playing":{"track_id":"spotify:track:1","position_ms":"1000"}})"));

  EXPECT_TRUE(probe_->waitFor(kRoot + "spotify/state", "playing"));
  EXPECT_TRUE(probe_->waitFor(kRoot + "spotify/nowPlaying/song", "Song A"));
  EXPECT_TRUE(probe_->waitFor(kRoot + "spotify/nowPlaying/length", "215000"));
  // The nine values of one event arrive one by one: the track change's position 0 may
  // still be the last one when the state already says playing.
  ASSERT_TRUE(eventually([&] { return position() >= 1000; }));
  auto started = std::chrono::steady_clock::now();
  long long first = *position();

  // While playing the position is republished about once a second, following the clock.
  ASSERT_TRUE(eventually([&] { return position() >= first + 2500; }, 6s));
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  EXPECT_LE(*position() - first, elapsed.count() + 300);
  EXPECT_GE(probe_->messagesOn(kRoot + "spotify/nowPlaying/seekPosition").size(), 3u);

  ASSERT_TRUE(librespot.write(R"({"paused":{"track_id":"spotify:track:1","position_ms":"9000"}})"));
  EXPECT_TRUE(probe_->waitFor(kRoot + "spotify/state", "paused"));
  EXPECT_TRUE(probe_->waitFor(kRoot + "spotify/nowPlaying/seekPosition", "9000"));
}

TEST_F(ControllerE2E, RoonSessionPairsReportsRequestsAndForwardsCommands) {
  RoonExtension roon;
  ASSERT_TRUE(roon.connected());
  ASSERT_TRUE(roon.send(R"({"tolvane-roon-paired":{"display_name":"Core A","version":"2.0","url":"http://core"}})"));
  EXPECT_TRUE(probe_->waitFor(kRoot + "roon/Roon/coreDetected", "true"));
  EXPECT_TRUE(probe_->waitFor(kRoot + "roon/Roon/serverName", "Core A"));
  EXPECT_TRUE(probe_->waitFor(kRoot + "roon/Roon/serverUrl", "http://core"));

  ASSERT_TRUE(roon.send(kZones));
  EXPECT_TRUE(roon.expectLine(R"({"command":"get_outputs"})"));
  EXPECT_TRUE(probe_->waitFor(kRoot + "roon/Zones/z1/name", "Living"));
  EXPECT_TRUE(probe_->waitFor(kRoot + "roon/Zones/z1/state", "playing"));

  ASSERT_TRUE(roon.send(R"({"outputs":[{"output_id":"o1","zone_id":"z1","display_name":"Amp"}]})"));
  EXPECT_TRUE(eventually([&] {
    auto v = probe_->last(kRoot + "roon/Outputs/available");
    return v && v->find("o1") != std::string::npos;
  }));

  // A remote control's command, completed from the zone table.
  ASSERT_TRUE(commandsReach(roon));
  probe_->publish(kCommandTopic, R"({"command":"mute_volume","zone_id":"z1"})");
  EXPECT_TRUE(roon.expectLine(R"({"command":"mute_volume","is_muted":true,"output":"o1","zone_id":"z1"})"));
  probe_->publish(kCommandTopic, R"({"command":"play","zone_id":"z1","seek":1.5})");
  EXPECT_TRUE(roon.expectLine(R"({"command":"play","seek":1.5,"zone_id":"z1"})"));

  // A zone added: both requests follow two seconds later.
  ASSERT_TRUE(roon.send(R"({"zones_added":[{"zone_id":"z2","display_name":"Kitchen"}]})"));
  EXPECT_TRUE(roon.expectLine(R"({"command":"get_zones"})", 6s));
  EXPECT_TRUE(probe_->waitFor(kRoot + "roon/Zones/z2/name", "Kitchen"));

  // The extension falls silent: after the keep-alive deadline it is dropped and the
  // core name emptied.
  roon.fallSilent();
  EXPECT_TRUE(roon.waitClosed(6s));
  EXPECT_TRUE(probe_->waitFor(kRoot + "roon/Roon/serverName", ""));
  // The output reaches the test on a reader of its own: count once the drop's last line,
  // written after the time-out's, is in.
  ASSERT_TRUE(controller_->waitFor("DEBUG roon] connectionHandler() connected: false"));
  EXPECT_EQ(controller_->count("WARN  roon] startKeepAliveTimer() time out!"), 1);
  EXPECT_EQ(controller_->count("WARN  roon] keepAliveTimerTimeout() extension timed out!"), 1);
}

TEST_F(ControllerE2E, BrokerRestartWhilePlaying) {
  if (!broker_) GTEST_SKIP() << "a broker not started by this test listens on port 1883";
  testsupport::UnixPeer librespot(kLibrespotSocket);
  auto roon = std::make_unique<RoonExtension>();
  ASSERT_TRUE(roon->send(kZones));
  ASSERT_TRUE(librespot.write(R"({"playing":{"track_id":"spotify:track:1","position_ms":"0"}})"));
  ASSERT_TRUE(probe_->waitFor(kRoot + "spotify/state", "playing"));
  ASSERT_TRUE(probe_->waitFor(kRoot + "roon/Zones/z1/name", "Living"));

  probe_.reset();
  broker_->stop();
  ASSERT_TRUE(controller_->waitFor("connectionLostHandler() disconnected!"));
  std::this_thread::sleep_for(1500ms);  // the ticker publishes into the outage
  broker_->start();
  ASSERT_TRUE(eventually([&] { return controller_->count("connectHandler() connected!") >= 2; }, 30s)) << controller_->output();
  ASSERT_TRUE(eventually([&] { return controller_->count("Subscribing to topic") >= 2; }, 10s));

  // The broker came back empty: the controller restores its retained values.
  probe_ = std::make_unique<testsupport::MqttProbe>(kBrokerUri, "Tolvane/Controller/#");
  EXPECT_TRUE(probe_->waitFor(kRoot + "spotify/state", "playing", 10s));
  EXPECT_TRUE(probe_->waitFor(kRoot + "roon/Zones/z1/name", "Living", 10s));
  auto before = position();
  EXPECT_TRUE(eventually([&] { return position() > before; }, 5s));  // still ticking, no deadlock

  // The extension's keep-alives waited behind the outage, so its deadline passed and it
  // was dropped once the broker was back; like the real extension, it connects again.
  EXPECT_TRUE(roon->waitClosed(15s));
  roon = std::make_unique<RoonExtension>();
  ASSERT_TRUE(roon->connected());
  ASSERT_TRUE(commandsReach(*roon));
  probe_->publish(kCommandTopic, R"({"command":"set_volume","zone_id":"z1","value":30})");
  EXPECT_TRUE(roon->expectLine(R"({"command":"set_volume","output":"o1","value":30,"zone_id":"z1"})"));
}

TEST_F(ControllerE2E, SigtermEmptiesEveryPublishedTopic) {
  testsupport::UnixPeer librespot(kLibrespotSocket);
  RoonExtension roon;
  ASSERT_TRUE(roon.send(R"({"tolvane-roon-paired":{"display_name":"Core A","url":"http://core"}})"));
  ASSERT_TRUE(roon.send(kZones));
  ASSERT_TRUE(librespot.write(R"({"playing":{"track_id":"spotify:track:1","position_ms":"0"}})"));
  ASSERT_TRUE(probe_->waitFor(kRoot + "spotify/state", "playing"));
  ASSERT_TRUE(probe_->waitFor(kRoot + "roon/Zones/z1/name", "Living"));

  controller_->signal(SIGTERM);
  expectOrderlyExit();
  auto lines = controller_->lines();
  for (const char* text : {"INFO  mqtt] InvalidateCache()", "INFO  roon] shutdown()", "INFO  librespot] shutdown()"})
    EXPECT_EQ(controller_->count(text), 1) << text;
  auto left = retainedLeft();
  for (auto& m : left) ADD_FAILURE() << "still retained: " << m.topic << " = " << m.payload;
}

TEST_F(ControllerE2E, ShutdownStaysBoundedWithTheBrokerGone) {
  if (!broker_) GTEST_SKIP() << "a broker not started by this test listens on port 1883";
  testsupport::UnixPeer librespot(kLibrespotSocket);
  ASSERT_TRUE(librespot.write(R"({"playing":{"track_id":"spotify:track:1","position_ms":"0"}})"));
  ASSERT_TRUE(probe_->waitFor(kRoot + "spotify/state", "playing"));
  probe_.reset();
  broker_->stop();
  ASSERT_TRUE(controller_->waitFor("connectionLostHandler() disconnected!"));

  auto start = std::chrono::steady_clock::now();
  controller_->signal(SIGTERM);
  expectOrderlyExit();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}
