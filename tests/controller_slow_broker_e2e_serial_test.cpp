// The real binary behind a slow network path to the broker: a proxy on port 1883 that
// delays every message by 1 ms each way. SIGTERM still empties every topic.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <set>
#include <thread>

#include "support/broker.h"
#include "support/delay_proxy.h"
#include "support/mqtt_probe.h"
#include "support/process.h"
#include "support/unix_peer.h"
#include "support/wait.h"

using namespace std::chrono_literals;
using testsupport::eventually;

namespace {

// Starts a broker behind a delay proxy on the controller's port, launches the controller binary,
// and feeds it the Roon extension's 50 zones and one librespot event until every expected topic
// has been published. Only then does the proxy start delaying by 1 ms, and SIGTERM is sent. The
// test then requires a clean exit within 30 s, one PublishZero log line per topic with no
// failures, and no retained topic left under the prefix. The extension keeps its session alive
// from its own thread throughout, so the controller does not drop it during the wait.
constexpr int kProgramPort = 1883;
constexpr const char* kSocketDir = "/tmp/.tolvane/controller";
constexpr const char* kRoonSocket = "/tmp/.tolvane/controller/roon.sock";
constexpr const char* kLibrespotSocket = "/tmp/.tolvane/controller/librespot.sock";
const std::string kPrefix = "Tolvane/Controller/";
// Drives both zonesMessage and kTopics, so changing it changes the count that is expected to be
// published and emptied.
constexpr int kZones = 50;
// Per zone eighteen values, ten volume values and the outputs; the core's three values
// and the two lists; the nine Spotify Connect values.
constexpr int kTopics = kZones * 29 + 3 + 2 + 9;

// Each zone, e.g. zone-0 with output o-zone-0, has one output with a numeric volume and a
// now_playing record; kTopics assumes 29 topics per zone from this shape.
std::string zonesMessage() {
  std::string zones;
  for (int n = 0; n < kZones; ++n) {
    std::string id = "zone-" + std::to_string(n);
    if (!zones.empty()) zones += ",";
    zones += R"({"zone_id":")" + id + R"(","display_name":"Zone )" + std::to_string(n) +
             R"(","state":"playing","outputs":[{"output_id":"o-)" + id + R"(","zone_id":")" + id +
             R"(","display_name":"Amp","volume":{"type":"number","min":0,"max":100,"value":40,"step":1}}],)"
             R"("now_playing":{"seek_position":1,"length":200,"three_line":{"line1":"Song","line2":"Artist",)"
             R"("line3":"Album"},"image_key":"img"}})";
  }
  return R"({"zones":[)" + zones + "]}";
}

// The Roon extension: pairs, reports its zones and keeps the session alive.
class RoonExtension {
 public:
  // Pairing and zones are written before the keep-alive thread exists, so they reach the socket
  // first.
  RoonExtension() : peer_(kRoonSocket) {
    send(R"({"tolvane-roon-paired":{"display_name":"Core","url":"http://core"}})");
    send(zonesMessage());
    keepAlive_ = std::thread([this] {
      while (!stop_) {
        send(R"({"tolvane-keep-alive":{}})");
        std::this_thread::sleep_for(500ms);
      }
    });
  }
  // The join can wait up to one 500 ms sleep of the keep-alive loop.
  ~RoonExtension() {
    stop_ = true;
    keepAlive_.join();
  }

 private:
  void send(const std::string& text) {
    std::lock_guard lock(mu_);
    peer_.write(text);
  }
  testsupport::UnixPeer peer_;
  std::mutex mu_;
  std::atomic<bool> stop_{false};
  std::thread keepAlive_;
};

TEST(ControllerSlowBrokerE2E, SigtermEmptiesEveryTopicBehindASlowPath) {
  // The controller connects to 1883, so the proxy must own that port; if anything else holds it,
  // the test skips rather than measuring the wrong path.
  if (testsupport::portOpen(kProgramPort)) GTEST_SKIP() << "port 1883 is taken: the proxy needs it";
  testsupport::Broker broker;
  // Zero delay at first, so the initial publishing of every topic is not slowed; only the shutdown
  // runs behind the delay.
  testsupport::DelayProxy proxy(broker.port(), 0us, kProgramPort);
  std::filesystem::create_directories(kSocketDir);
  // Stale socket files are removed so the existence check below passes only for sockets this
  // controller created.
  std::filesystem::remove(kRoonSocket);
  std::filesystem::remove(kLibrespotSocket);
  testsupport::Process controller(TOLVANE_CONTROLLER_BIN, {{"GO_DEBUG", std::nullopt},
                                                           {"GO_ENV", std::nullopt},
                                                           {"NOTIFY_SOCKET", std::nullopt}});
  ASSERT_TRUE(controller.waitFor("connectHandler() connected!", 15s)) << controller.output();
  ASSERT_TRUE(eventually([] {
    return std::filesystem::exists(kRoonSocket) && std::filesystem::exists(kLibrespotSocket);
  }));

  testsupport::MqttProbe probe(broker.uri(), kPrefix + "#");
  RoonExtension roon;
  testsupport::UnixPeer librespot(kLibrespotSocket);
  ASSERT_TRUE(librespot.write(R"({"playing":{"track_id":"spotify:track:1","position_ms":"0"}})"));
  // Counts distinct topics, since one topic may be received more than once.
  auto published = [&] {
    std::set<std::string> topics;
    for (const auto& m : probe.messages()) topics.insert(m.topic);
    return topics.size();
  };
  ASSERT_TRUE(eventually([&] { return published() == kTopics; }, 30s)) << published() << " topics";

  proxy.setDelay(1ms);
  auto t0 = std::chrono::steady_clock::now();
  controller.signal(SIGTERM);
  auto status = controller.waitExit(30s);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  std::cerr << "SIGTERM to exit with " << kTopics << " topics behind a path delaying 1 ms each way: "
            << took.count() << " ms\n";
  ASSERT_TRUE(status.has_value()) << controller.output();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);

  int emptied = 0;
  int failed = 0;
  for (const auto& line : controller.lines()) {
    // Every topic should produce exactly one of these lines on shutdown, so the count must equal
    // kTopics.
    emptied += line.find("INFO  mqtt] PublishZero() to:") != std::string::npos;
    failed += line.find("PublishZero() failed:") != std::string::npos;
  }
  EXPECT_EQ(emptied, kTopics);
  EXPECT_EQ(failed, 0);

  // Read after the controller has exited, so anything still retained was never emptied.
  for (const auto& m : testsupport::MqttProbe::retainedUnder(broker.uri(), kPrefix + "#")) {
    ADD_FAILURE() << "still retained: " << m.topic << " = " << m.payload;
  }
}

}  // namespace
