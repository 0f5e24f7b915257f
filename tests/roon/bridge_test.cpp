// The bridge frame: dispatch, keep-alive and requests, with a fake extension on a
// real socket and a real broker.
#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "roon/internal.h"
#include "roon/model.h"
#include "bridge_fixture.h"
#include "support/frame.h"

namespace {

using namespace roontest;
using Clock = std::chrono::steady_clock;
using testsupport::eventually;

const std::string kCoreDetected = full("remote_control/v4/roon/Roon/coreDetected");
const std::string kServerName = full("remote_control/v4/roon/Roon/serverName");
const std::string kPaired = R"({"tolvane-roon-paired":{"display_name":"Core","version":"2.0","url":"http://core"}})";

double secondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

using RoonBridge = BridgeTest;

TEST_F(RoonBridge, StartLogsTheServer) {
  EXPECT_TRUE(cap.waitFor("INFO  roon] Start()"));
  ASSERT_TRUE(cap.waitFor("DEBUG roon] Roon socket server started... &{"));
  // A reference to the server record: socket, accept task, parser, connection
  // callback, peers (none yet) and lock.
  const std::string line = cap.linesWith("Roon socket server started...").front();
  const std::string handle = "0x[0-9a-f]+";
  EXPECT_TRUE(std::regex_search(line, std::regex("started\\.\\.\\. &\\{" + handle + " " + handle + " " + handle +
                                                     " " + handle + " map\\[\\] " + handle + "\\}$")))
      << line;
}

// Every key of the table in one object, beside one that is not in it: each is handled,
// the unknown one is logged, and the object is published once.
TEST_F(RoonBridge, DispatchesEveryKeyAndPublishesOnce) {
  auto& peer = connect();
  int passesBefore = countExact("DEBUG roon] updateMqtt()");
  peer.send(R"({"Zones":[],
    "tolvane-roon-paired":{"display_name":"Core","url":"http://core"},
    "tolvane-roon-unpaired":{},
    "tolvane-keep-alive":null,
    "zones":[{"zone_id":"z1","display_name":"Kitchen"}],
    "outputs":[{"output_id":"o1","display_name":"Amp"}],
    "zones_added":[{"zone_id":"z2","display_name":"Hall"}],
    "zones_removed":["z9"],
    "zones_changed":[{"zone_id":"z3","display_name":"Den"}],
    "zones_seek_changed":[{"zone_id":"z1","seek_position":5}]})");

  for (const char* line : {"INFO  roon] parser() received 'tolvane-roon-paired' msg",
                           "INFO  roon] parser() received 'tolvane-roon-unpaired' msg",
                           "DEBUG roon] parser() 'tolvane-keep-alive' msg", "DEBUG roon] parser() 'zones' msg",
                           "DEBUG roon] parser() 'outputs' msg", "DEBUG roon] parser() 'zones_added' msg",
                           "DEBUG roon] parser() 'zones_removed' msg", "DEBUG roon] parser() 'zones_changed' msg",
                           "DEBUG roon] parser() 'zones_seek_changed' msg", "ERROR roon] parser() unknown message type: Zones",
                           "DEBUG roon] parser() raw:"}) {
    EXPECT_TRUE(cap.waitFor(line)) << line;
  }
  EXPECT_TRUE(cap.waitFor("INFO  roon] parseZonesRemoved() number of zones:"));
  EXPECT_TRUE(cap.waitFor("DEBUG roon] resetKeepAliveTimer()"));
  EXPECT_TRUE(eventually([&] { return countExact("DEBUG roon] updateMqtt()") == passesBefore + 1; }));

  // "zones", "zones_removed" and "zones_changed" each ask for outputs: one passes.
  EXPECT_TRUE(peer.waitForLine(kGetOutputs));
  EXPECT_TRUE(cap.waitFor("WARN  roon] get_outputs() called too quickly, bailing", 5s, 2));
  EXPECT_EQ(countLine(peer, kGetOutputs), 1);
  {
    locks::MutexLock lock(roon::detail::state().zonesLock);
    EXPECT_EQ(roon::detail::state()._roonZones.count("z1"), 1u);
    EXPECT_EQ(roon::detail::state()._roonZones.count("z2"), 1u);
    EXPECT_EQ(roon::detail::state()._roonZones.count("z3"), 1u);
  }
  {
    locks::MutexLock lock(roon::detail::state().outputsLock);
    EXPECT_EQ(roon::detail::state()._roonOutputs.count("o1"), 1u);
  }
  // The peer's next object is parsed once the first one's parser has returned: every
  // pass of the first object is logged before the next object's first line.
  peer.send("{}");
  ASSERT_TRUE(cap.waitFor("DEBUG roon] parser() raw: map[]"));
  int passes = 0;
  for (const auto& line : cap.lines()) {
    if (line.ends_with("DEBUG roon] parser() raw: map[]")) break;
    passes += line.ends_with("DEBUG roon] updateMqtt()") ? 1 : 0;
  }
  EXPECT_EQ(passes, passesBefore + 1);
}

TEST_F(RoonBridge, EmptyObjectAndNullArePublishedOnceEach) {
  auto& peer = connect();
  int passesBefore = countExact("DEBUG roon] updateMqtt()");
  peer.send("{} null");
  EXPECT_TRUE(cap.waitFor("DEBUG roon] parser() raw: map[]", 5s, 2));
  EXPECT_TRUE(eventually([&] { return countExact("DEBUG roon] updateMqtt()") == passesBefore + 2; }));
  EXPECT_EQ(cap.count("ERROR roon]"), 0);
}

TEST_F(RoonBridge, UnpairingEmptiesOnlyTheCoreName) {
  auto& peer = connect();
  peer.repeat(kKeepAlive, 500ms);
  peer.send(kPaired);
  EXPECT_TRUE(probe->waitFor(kServerName, "Core"));
  EXPECT_TRUE(probe->waitFor(kCoreDetected, "true"));
  peer.send(R"({"zones":[{"zone_id":"z1","display_name":"Kitchen"}]})");
  EXPECT_TRUE(probe->waitFor(full("remote_control/v4/roon/Zones/z1/name"), "Kitchen"));

  peer.send(R"({"tolvane-roon-unpaired":"ignored"})");
  EXPECT_TRUE(probe->waitFor(kCoreDetected, "false"));
  EXPECT_TRUE(cap.waitFor("INFO  roon] updateMqtt() unpublish Roon server"));
  {
    locks::MutexLock lock(roon::detail::state().serverLock);
    EXPECT_EQ(roon::detail::state()._roonServer.DisplayName, "");
    EXPECT_EQ(roon::detail::state()._roonServer.ApiURL, "http://core");
    EXPECT_EQ(roon::detail::state()._roonServer.Version, "2.0");
  }
  EXPECT_EQ(retained("remote_control/v4/roon/Zones/z1/name"), "Kitchen");
}

TEST_F(RoonBridge, SilentPeerIsDroppedAfterTwoSeconds) {
  auto t0 = Clock::now();
  auto& peer = connect();
  peer.send(kPaired);
  EXPECT_TRUE(probe->waitFor(kCoreDetected, "true"));
  ASSERT_TRUE(peer.waitClosed(6s));
  double waited = secondsSince(t0);
  EXPECT_GE(waited, 1.9);
  EXPECT_LT(waited, 4.5);

  // The drop's last line follows the time-out's: once it is captured, they are too.
  ASSERT_TRUE(cap.waitFor("connectionHandler() connected: false"));
  auto lines = cap.lines();
  auto at = [&](const std::string& text) {
    for (size_t i = 0; i < lines.size(); ++i)
      if (lines[i].find(text) != std::string::npos) return static_cast<int>(i);
    return -1;
  };
  int timeOut = at("WARN  roon] startKeepAliveTimer() time out!");
  int timedOut = at("WARN  roon] keepAliveTimerTimeout() extension timed out!");
  ASSERT_GE(timeOut, 0);
  EXPECT_GT(timedOut, timeOut);
  EXPECT_TRUE(probe->waitFor(kCoreDetected, "false"));
  EXPECT_EQ(cap.count("startKeepAliveTimer() time out!"), 1);
}

// Keep-alives every 1.5 s keep both peers, the silent one too: the deadline is shared.
// One gap of more than 2 s drops both.
TEST_F(RoonBridge, KeepAliveKeepsEveryPeerAndAGapDropsThemAll) {
  auto& talker = connect();
  auto& silent = connect();
  talker.send(kPaired);
  talker.repeat(kKeepAlive, 1500ms);
  std::this_thread::sleep_for(5s);
  EXPECT_FALSE(talker.closedByServer());
  EXPECT_FALSE(silent.closedByServer());
  EXPECT_EQ(cap.count("time out!"), 0);
  EXPECT_TRUE(probe->waitFor(kCoreDetected, "true"));

  talker.stopRepeating();
  auto stopped = Clock::now();
  EXPECT_TRUE(talker.waitClosed(6s));
  EXPECT_TRUE(silent.waitClosed(1s));
  EXPECT_GE(secondsSince(stopped), 0.4);  // the last keep-alive was at most 1.5 s before
  EXPECT_TRUE(probe->waitFor(kCoreDetected, "false"));
  EXPECT_TRUE(cap.waitFor("WARN  roon] keepAliveTimerTimeout() extension timed out!"));
  EXPECT_EQ(cap.count("WARN  roon] keepAliveTimerTimeout() extension timed out!"), 1);
  EXPECT_TRUE(cap.waitFor("connectionHandler() connected: false", 5s, 2));
}

// A second connect replaces the first peer's deadline.
TEST_F(RoonBridge, PeersShareOneDeadline) {
  auto t0 = Clock::now();
  auto& first = connect();
  std::this_thread::sleep_until(t0 + 1s);
  auto& second = connect();
  // The first peer's deadline would have passed at 2 s.
  std::this_thread::sleep_until(t0 + 2500ms);
  EXPECT_EQ(cap.count("time out!"), 0);
  EXPECT_FALSE(first.closedByServer());
  EXPECT_TRUE(first.waitClosed(5s));
  EXPECT_TRUE(second.waitClosed(1s));
  EXPECT_GE(secondsSince(t0), 2.9);
  EXPECT_TRUE(cap.waitFor("WARN  roon] startKeepAliveTimer() time out!"));
  EXPECT_EQ(cap.count("WARN  roon] startKeepAliveTimer() time out!"), 1);
}

// An older connection that leaves after a newer one has paired undoes nothing of it:
// the core's name stays, and the deadline still watches the newer one, which is dropped
// when it falls silent. Its own leaving, the last, then unpairs.
TEST_F(RoonBridge, OlderPeerLeavingUndoesNothingOfANewerOne) {
  auto& older = connect();
  auto armed = Clock::now();
  auto& newer = connect();
  newer.send(kPaired);
  ASSERT_TRUE(probe->waitFor(kServerName, "Core"));
  const int passes = countExact("DEBUG roon] updateMqtt()");

  older.close();
  ASSERT_TRUE(cap.waitFor("INFO  uds] handleConnection(): leaving"));
  EXPECT_TRUE(cap.waitFor("DEBUG roon] connectionHandler() connected: false"));
  EXPECT_EQ(cap.count("DEBUG roon] stopKeepAliveTimer()"), 0);
  EXPECT_EQ(countExact("DEBUG roon] updateMqtt()"), passes);
  {
    locks::MutexLock lock(roon::detail::state().serverLock);
    EXPECT_EQ(roon::detail::state()._roonServer.DisplayName, "Core");
  }
  // Nothing was published for the leave, so the topics still say "Core".
  EXPECT_EQ(probe->last(kServerName), "Core");

  ASSERT_TRUE(newer.waitClosed(6s));
  EXPECT_GE(secondsSince(armed), 1.9);
  EXPECT_TRUE(cap.waitFor("WARN  roon] keepAliveTimerTimeout() extension timed out!"));
  EXPECT_TRUE(probe->waitFor(kCoreDetected, "false"));
  EXPECT_TRUE(cap.waitFor("DEBUG roon] connectionHandler() connected: false", 5s, 2));
  EXPECT_TRUE(cap.waitFor("DEBUG roon] stopKeepAliveTimer()"));
}

TEST_F(RoonBridge, KeepAliveObjectLogsItsLinesInOrder) {
  auto& peer = connect();
  // The connect's own last line, written after the one connect() waits for.
  ASSERT_TRUE(cap.waitFor("DEBUG roon] startKeepAliveTimer()"));
  cap.clear();
  peer.send(kKeepAlive);
  ASSERT_TRUE(cap.waitFor("DEBUG roon] updateMqtt()"));
  std::vector<std::string> ours;
  for (const auto& line : cap.lines()) {
    if (line.find(" roon] ") != std::string::npos) ours.push_back(line.substr(line.find(" roon] ") + 7));
  }
  ASSERT_GE(ours.size(), 5u);
  EXPECT_EQ(ours[0], "parser() raw: map[tolvane-keep-alive:<nil>]");
  EXPECT_EQ(ours[1], "parser() 'tolvane-keep-alive' msg");
  EXPECT_EQ(ours[2], "resetKeepAliveTimer()");
  EXPECT_EQ(ours[3], "stopKeepAliveTimer()");
  EXPECT_EQ(ours[4], "updateMqtt()");
}

TEST_F(RoonBridge, ZonesChangedWithinTwoSecondsRefusesTheOutputRequest) {
  auto& peer = connect();
  peer.repeat(kKeepAlive, 500ms);
  peer.send(R"({"zones":[{"zone_id":"z1","display_name":"Kitchen"}]})");
  ASSERT_TRUE(peer.waitForLine(kGetOutputs));
  std::this_thread::sleep_for(1s);
  peer.send(R"({"zones_changed":[{"zone_id":"z1","display_name":"Kitchen"}]})");
  EXPECT_TRUE(cap.waitFor("WARN  roon] get_outputs() called too quickly, bailing"));
  EXPECT_TRUE(cap.waitFor("DEBUG roon] parser() 'zones_changed' msg"));
  // A line written now reaches the peer after anything the bridge wrote before it.
  const std::string marker = R"({"command":"marker"})";
  roon::detail::server()->Send(marker);
  ASSERT_TRUE(peer.waitForLine(marker));
  EXPECT_EQ(countLine(peer, kGetOutputs), 1);
  EXPECT_EQ(cap.count("INFO  roon] get_outputs()"), 1);
}

TEST_F(RoonBridge, ZonesAddedAsksForZonesAndOutputsTwoSecondsLater) {
  auto& peer = connect();
  peer.repeat(kKeepAlive, 500ms);
  auto t0 = Clock::now();
  peer.send(R"({"zones_added":[{"zone_id":"z1","display_name":"Kitchen"}]})");
  ASSERT_TRUE(peer.waitForLine(kGetZones, 6s));
  EXPECT_GE(secondsSince(t0), 1.9);
  ASSERT_TRUE(peer.waitForLine(kGetOutputs));
  auto lines = peer.lines();
  auto zones = std::find(lines.begin(), lines.end(), kGetZones);
  auto outputs = std::find(lines.begin(), lines.end(), kGetOutputs);
  EXPECT_LT(zones, outputs);
  EXPECT_TRUE(cap.waitFor("DEBUG roon] get_zones() raw: " + kGetZones));
  EXPECT_TRUE(cap.waitFor("DEBUG roon] get_outputs() raw: " + kGetOutputs));
}

TEST_F(RoonBridge, ShutdownStopsTheServerAndLeavesPeersConnected) {
  auto& peer = connect();
  peer.repeat(kKeepAlive, 500ms);
  roon::shutdown();
  EXPECT_TRUE(cap.waitFor("INFO  roon] shutdown()"));
  EXPECT_FALSE(std::filesystem::exists(socketPath));
  EXPECT_THROW(testsupport::SocketPeer another(socketPath), std::runtime_error);
  roon::get_zones();
  EXPECT_TRUE(peer.waitForLine(kGetZones));
}

TEST(RoonRateLimit, PassesAtTwoSecondsAndARefusalKeepsTheWindow) {
  using Limit = roon::detail::RateLimit;
  Limit limit;
  Limit::Clock::time_point t0{std::chrono::hours(1)};
  auto at = [](Limit::Clock::time_point t) { return [t] { return t; }; };
  EXPECT_TRUE(limit.pass(at(t0)));  // before the first request the limit does not apply
  EXPECT_FALSE(limit.pass(at(t0 + 1999999999ns)));
  EXPECT_FALSE(limit.pass(at(t0 + 1s)));
  EXPECT_TRUE(limit.pass(at(t0 + 2s)));  // exactly 2.0 s passes
  EXPECT_FALSE(limit.pass(at(t0 + 3s)));
  EXPECT_TRUE(limit.pass(at(t0 + 4500ms)));
}

TEST(RoonRateLimit, RecordsTheInstantReadAfterTheTest) {
  roon::detail::RateLimit limit;
  roon::detail::RateLimit::Clock::time_point t0{std::chrono::hours(1)};
  int reads = 0;
  // The test reads t0, the record reads t0 + 1 s: the next request measures from there.
  EXPECT_TRUE(limit.pass([&] { return t0 + std::chrono::seconds(reads++); }));
  EXPECT_FALSE(limit.pass([&] { return t0 + 2500ms; }));
  EXPECT_TRUE(limit.pass([&] { return t0 + 3s; }));
}

// Two tasks never both pass one limit.
TEST(RoonRateLimit, OnlyOneOfManyTasksPasses) {
  roon::detail::RateLimit limit;
  std::atomic<int> passed{0};
  std::vector<std::thread> tasks;
  for (int i = 0; i < 8; ++i) tasks.emplace_back([&] { passed += limit.pass() ? 1 : 0; });
  for (auto& t : tasks) t.join();
  EXPECT_EQ(passed, 1);
}

TEST(RoonWithoutSocket, RequestsAreLoggedButNotSent) {
  testsupport::initFrame();
  uds::init();
  roon::init();
  testsupport::LogCapture cap;
  roon::Start("/tmp/tolvane-no-such-directory/roon.sock");
  EXPECT_TRUE(cap.waitFor("DEBUG roon] Roon socket server started... <nil>"));
  roon::get_zones();
  roon::get_outputs();
  EXPECT_TRUE(cap.waitFor("INFO  roon] get_zones()"));
  EXPECT_TRUE(cap.waitFor("INFO  roon] get_outputs()"));
  roon::get_zones();
  EXPECT_TRUE(cap.waitFor("WARN  roon] get_zones() called too quickly, bailing"));
  // Both requests' lines came before this one.
  EXPECT_EQ(cap.count("raw:"), 0);
  roon::shutdown();
  EXPECT_TRUE(cap.waitFor("INFO  roon] shutdown()"));
  roon::detail::stopTimers();
}

}  // namespace
