// The real binary while its broker is killed and restarted every ~2 s and both player
// sources keep sending: the Roon extension's keep-alives wait behind the outages, so
// it is dropped by its deadline and connects again, as the real one does, sending its
// whole state anew. Once the broker stays up, every retained topic must equal what a
// fresh controller, fed only the final state, retains.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/controller.h"
#include "support/socket_peer.h"
#include "support/unix_peer.h"
#include "support/wait.h"

using namespace std::chrono_literals;
using namespace testsupport::controller;
using testsupport::eventually;
using Clock = std::chrono::steady_clock;

namespace {

// How long the broker is killed and restarted in CI; the full minute runs by hand
// (--gtest_also_run_disabled_tests).
constexpr auto kChurnFor = 10s;
constexpr auto kFullChurnFor = 60s;
// The broker stays up for ~2 s, then is gone for a moment.
constexpr int kUpMinMs = 1500, kUpMaxMs = 2500;
constexpr int kDownMinMs = 100, kDownMaxMs = 700;
// The last time it is gone for longer than the extension's 2 s keep-alive deadline.
constexpr int kLastDownMinMs = 2500, kLastDownMaxMs = 3000;
// Both sources send a change this often while the broker comes and goes.
constexpr auto kChangeEvery = 100ms;
// The extension's keep-alive, well inside the controller's 2 s deadline.
constexpr auto kKeepAliveEvery = 500ms;
// Changes sent on the extension's last connection before both sources stop.
constexpr int kChangesAfterReconnection = 1;
// From the broker's last start until everything sent is applied and published: a
// reconnection attempt may just have failed (5 s to the next), then the extension may
// be dropped and connect again.
constexpr auto kSettleWithin = 40s;

const std::string kPaired = R"({"tolvane-roon-paired":{"display_name":"Core","version":"2.0","url":"http://core"}})";
const std::string kKeepAlive = R"({"tolvane-keep-alive":{}})";
// A key that no table holds: logged as unknown once every object sent before it on its
// connection is applied and published.
const std::string kMarkerKey = "tolvane-test-marker";

using Snapshot = std::map<std::string, std::string>;

Snapshot retainedNow() {
  Snapshot out;
  for (auto& m : testsupport::MqttProbe::retainedUnder(kBrokerUri, "Tolvane/Controller/#"))
    out[m.topic] = m.payload;
  return out;
}

struct Difference {
  std::size_t compared = 0;
  std::vector<std::string> lines;  // one per topic that differs
};

Difference compare(const Snapshot& want, const Snapshot& got) {
  Difference d;
  std::map<std::string, std::pair<const std::string*, const std::string*>> all;
  for (auto& [t, v] : want) all[t].first = &v;
  for (auto& [t, v] : got) all[t].second = &v;
  d.compared = all.size();
  for (auto& [topic, values] : all) {
    auto [w, g] = values;
    if (w && g && *w == *g) continue;
    d.lines.push_back(topic + ": want " + (w ? "\"" + *w + "\"" : "nothing") + ", got " +
                      (g ? "\"" + *g + "\"" : "nothing"));
  }
  return d;
}

// One zone as the extension reports it; every field follows its sequence number.
struct Zone {
  std::string id;
  std::string name;
  int seq = 0;
  int seek = 0;

  std::string json() const {
    const std::string n = std::to_string(seq);
    return R"({"zone_id":")" + id + R"(","display_name":")" + name + R"(","state":")" +
           (seq % 2 ? "playing" : "paused") + R"(","is_next_allowed":true,"queue_items_remaining":)" +
           std::to_string(seq % 50) + R"(,"queue_time_remaining":)" + std::to_string(seek * 3) +
           R"(,"settings":{"loop":"disabled","shuffle":)" + (seq % 3 ? "true" : "false") +
           R"(},"now_playing":{"seek_position":)" + std::to_string(seek) + R"(,"length":300,)" +
           R"("one_line":{"line1":"Song )" + n + R"("},"three_line":{"line1":"Song )" + n +
           R"(","line2":"Artist )" + n + R"(","line3":"Album )" + n + R"("},"image_key":"img)" + n +
           R"("},"outputs":[{"output_id":"o-)" + id + R"(","zone_id":")" + id + R"(","display_name":")" + name +
           R"( amp","volume":{"type":"number","min":0,"max":100,"value":)" + std::to_string(seq % 100) +
           R"(,"step":1,"is_muted":false}}]})";
  }
  std::string output() const {
    return R"({"output_id":"o-)" + id + R"(","zone_id":")" + id + R"(","display_name":")" + name + R"( amp"})";
  }
};

using Zones = std::vector<Zone>;

// The Roon extension: keeps its zones, sends a change every kChangeEvery while told to,
// a keep-alive every kKeepAliveEvery, and when the controller drops it connects again
// and sends the pairing, its zones and its outputs, as the real one does.
class Extension {
 public:
  explicit Extension(Zones zones) : zones_(std::move(zones)) { task_ = std::thread([this] { run(); }); }
  ~Extension() {
    stop_ = true;
    task_.join();
  }
  void flow(bool on) { flowing_ = on; }
  int connections() const { return connections_; }
  int changes() {
    std::lock_guard lock(mu_);
    return seq_;
  }
  bool connected() {
    std::lock_guard lock(mu_);
    return connectedLocked();
  }
  void send(const std::string& text) {
    std::lock_guard lock(mu_);
    if (peer_) peer_->send(text);
  }
  // What it has told the controller last.
  Zones zones() {
    std::lock_guard lock(mu_);
    return zones_;
  }

 private:
  bool connectedLocked() { return peer_ && !peer_->closedByServer(); }

  void connectLocked() {
    try {
      peer_ = std::make_unique<testsupport::SocketPeer>(kRoonSocket);
    } catch (const std::exception&) {
      peer_.reset();
      return;
    }
    ++connections_;
    std::string zones, outputs;
    for (const auto& z : zones_) {
      zones += (zones.empty() ? "" : ",") + z.json();
      outputs += (outputs.empty() ? "" : ",") + z.output();
    }
    peer_->send(kPaired);
    peer_->send(R"({"zones":[)" + zones + "]}");
    peer_->send(R"({"outputs":[)" + outputs + "]}");
  }

  // The next change: a zone's whole record, or every third time a seek of the first.
  std::string changeLocked() {
    ++seq_;
    if (seq_ % 3 == 0) {
      zones_[0].seek = seq_;
      return R"({"zones_seek_changed":[{"zone_id":"z1","seek_position":)" + std::to_string(seq_) +
             R"(,"queue_time_remaining":)" + std::to_string(seq_ * 3) + "}]}";
    }
    Zone& z = zones_[seq_ % zones_.size()];
    z.seq = seq_;
    return R"({"zones_changed":[)" + z.json() + "]}";
  }

  void run() {
    auto nextKeepAlive = Clock::now();
    auto nextChange = Clock::now();
    while (!stop_) {
      {
        std::lock_guard lock(mu_);
        if (!connectedLocked()) connectLocked();
        auto now = Clock::now();
        if (peer_ && now >= nextKeepAlive) {
          peer_->send(kKeepAlive);
          nextKeepAlive = now + kKeepAliveEvery;
        }
        if (peer_ && flowing_ && now >= nextChange) {
          peer_->send(changeLocked());
          nextChange = now + kChangeEvery;
        }
      }
      std::this_thread::sleep_for(10ms);
    }
  }

  std::mutex mu_;
  std::unique_ptr<testsupport::SocketPeer> peer_;
  Zones zones_;
  int seq_ = 0;
  std::atomic<bool> flowing_{false};
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread task_;
};

// librespot's events for sequence number n: a track, a pause at a position, a client.
// Together they set every value the bridge publishes.
std::string librespotEvents(int n) {
  const std::string s = std::to_string(n);
  return R"({"track_changed":{"common_metadata_fields":{"name":"Song )" + s + R"(","duration_ms":")" +
         std::to_string(200000 + n) + R"(","covers":["http://img/)" + s + R"("]},"track_metadata_fields":{"album":"Album )" +
         s + R"(","album_artists":["Artist )" + s + R"("]}}})" + R"({"paused":{"track_id":"spotify:track:)" + s +
         R"(","position_ms":")" + std::to_string(n * 10) + R"("}})" +
         R"({"session_client_changed":{"client_id":"c)" + s + R"(","client_name":"Client )" + s + R"("}})";
}

class ControllerReconnect : public ::testing::Test {
 protected:
  void SetUp() override {
    broker_ = ensureBroker();
    if (!broker_) GTEST_SKIP() << "a broker not started by this test listens on port 1883";
  }

  void TearDown() override {
    stopController();
    if (broker_ && !broker_->running()) broker_->start();
  }

  void startController() {
    controller_ = launch();
    ASSERT_TRUE(waitReady(*controller_)) << controller_->output();
  }

  void stopController() {
    if (!controller_) return;
    if (!controller_->waitExit(0ms)) {
      controller_->signal(SIGTERM);
      controller_->waitExit(15s);
    }
    if (HasFailure()) std::fprintf(stderr, "controller's log (last run):\n%s\n", controller_->output().c_str());
    controller_.reset();
  }

  void restart(std::chrono::milliseconds down) {
    broker_->stop();
    std::this_thread::sleep_for(down);
    broker_->start();
  }

  // True once the controller has applied and published everything the extension and
  // librespot sent, and every earlier connection of the extension has ended: a marker
  // sent after the rest comes back as an unknown key on both sockets, the extension
  // stayed on one connection meanwhile, and every other one has logged its leaving
  // (librespot's one connection never leaves).
  bool settled(Extension& roon, testsupport::UnixPeer& librespot) {
    const std::string unknown = "] parser() unknown message type: " + kMarkerKey;
    const int connections = roon.connections();
    const int roonMarkers = controller_->count("roon" + unknown), librespotMarkers = controller_->count("librespot" + unknown);
    if (!roon.connected()) return false;
    roon.send("{\"" + kMarkerKey + "\":1}");
    librespot.write("{\"" + kMarkerKey + "\":1}");
    return eventually([&] {
             return controller_->count("roon" + unknown) > roonMarkers && controller_->count("librespot" + unknown) > librespotMarkers;
           }) &&
           roon.connected() && roon.connections() == connections &&
           controller_->count("uds] handleConnection(): leaving") == connections - 1;
  }

  // Every retained topic once the controller has settled.
  Snapshot settledSnapshot(Extension& roon, testsupport::UnixPeer& librespot) {
    EXPECT_TRUE(eventually([&] { return settled(roon, librespot); }, kSettleWithin, 200ms));
    return retainedNow();
  }

  // Kills and restarts the broker for `churn` while both sources send, lets it settle
  // and compares every retained topic with a fresh controller's fed only the final state.
  void churnAndCompare(std::chrono::seconds churn) {
    startController();
    auto roon = std::make_unique<Extension>(Zones{{"z1", "Living"}, {"z2", "Kitchen"}});
    testsupport::UnixPeer librespot(kLibrespotSocket);
    roon->flow(true);

    const unsigned seed = std::random_device{}();
    std::mt19937 random(seed);
    auto between = [&](int lo, int hi) { return std::chrono::milliseconds(std::uniform_int_distribution(lo, hi)(random)); };
    const auto end = Clock::now() + churn;
    int restarts = 0;
    int n = 0;
    auto nextRestart = Clock::now() + between(kUpMinMs, kUpMaxMs);
    auto nextChange = Clock::now();
    for (auto now = Clock::now(); now < end; now = Clock::now()) {
      if (now >= nextChange) {
        ASSERT_TRUE(librespot.write(librespotEvents(++n)));
        nextChange = now + kChangeEvery;
      }
      if (now >= nextRestart) {
        restart(between(kDownMinMs, kDownMaxMs));
        ++restarts;
        nextRestart = Clock::now() + between(kUpMinMs, kUpMaxMs);
      }
      std::this_thread::sleep_for(10ms);
    }
    // One last outage longer than the keep-alive deadline: the extension is dropped
    // once the broker is back and connects again, so that its last changes go out on a
    // new connection while the dropped one may still hold older ones.
    const int connectionsBefore = roon->connections();
    restart(between(kLastDownMinMs, kLastDownMaxMs));
    ++restarts;
    EXPECT_TRUE(eventually([&] { return roon->connections() > connectionsBefore; }, kSettleWithin));
    const auto churned = std::chrono::duration<double>(Clock::now() - (end - churn)).count();
    const int changes = roon->changes();
    EXPECT_TRUE(eventually([&] { return roon->changes() >= changes + kChangesAfterReconnection; }));
    roon->flow(false);
    const auto settling = Clock::now();
    const Snapshot got = settledSnapshot(*roon, librespot);
    const double settled = std::chrono::duration<double>(Clock::now() - settling).count();
    const Zones finalZones = roon->zones();
    const int connections = roon->connections();
    roon.reset();
    stopController();
    clearRetained();

    // The reference: a fresh controller, the final state sent once.
    startController();
    roon = std::make_unique<Extension>(finalZones);
    testsupport::UnixPeer freshLibrespot(kLibrespotSocket);
    ASSERT_TRUE(freshLibrespot.write(librespotEvents(n)));
    const Snapshot want = settledSnapshot(*roon, freshLibrespot);
    ASSERT_EQ(want.at(kRoot + "roon/Roon/serverName"), "Core");

    const Difference d = compare(want, got);
    std::printf("seed %u: %d broker restarts in %.1f s, extension connected %d times, settled after %.1f s; "
                "%zu retained topics compared with the reference, %zu differ\n",
                seed, restarts, churned, connections, settled, d.compared, d.lines.size());
    RecordProperty("topics_compared", static_cast<int>(d.compared));
    RecordProperty("topics_differing", static_cast<int>(d.lines.size()));
    EXPECT_GT(d.compared, 20u);
    for (const auto& line : d.lines) ADD_FAILURE() << line << " (seed " << seed << ")";
    // The case this is about happened: the extension was dropped and came back.
    EXPECT_GE(connections, 2) << "seed " << seed;
  }

  std::unique_ptr<testsupport::Broker> broker_;
  std::unique_ptr<testsupport::Process> controller_;
};

}  // namespace

TEST_F(ControllerReconnect, RetainedTopicsMatchTheFinalStateAfterBrokerRestarts) { churnAndCompare(kChurnFor); }

// The full minute, by hand: --gtest_also_run_disabled_tests.
TEST_F(ControllerReconnect, DISABLED_RetainedTopicsMatchTheFinalStateAfterAMinuteOfBrokerRestarts) {
  churnAndCompare(kFullChurnFor);
}
