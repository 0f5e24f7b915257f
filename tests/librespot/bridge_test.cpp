// The bridge between a real socket peer and a real broker.
#include <gtest/gtest.h>

#include <map>

#include "librespot/fixture.h"
#include "support/broker.h"
#include "support/mqtt_probe.h"

namespace {

using namespace std::chrono_literals;
using testsupport::eventually;
using testsupport::UnixPeer;

// Every spotify topic is this prefix plus a name such as "state" or "nowPlaying/song".
const std::string kSpotify = std::string(mqtt::kTopicPrefix) + "remote_control/v4/spotify/";

class Bridge : public testsupport::LibrespotTest {
 protected:
  // The bridge is set up for the test broker, librespot listens on the fixture's socket, and the
  // tests begin only once librespot has logged the MqttConnected signal, waiting up to 10 s.
  void SetUp() override {
    setUpBridge(broker.uri());
    librespot::Start(socketPath());
    mqtt::Start(100ms);
    ASSERT_TRUE(cap.waitFor("librespot] received 'MqttConnected' signal...", 10s));
  }

  // Messages received so far, counted per spotify topic (without the prefix).
  std::map<std::string, std::vector<std::string>> received() {
    // Payloads stay in arrival order within each topic, so a later value can be compared after the
    // first.
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& m : probe.messages())
      if (m.topic.starts_with(kSpotify)) out[m.topic.substr(kSpotify.size())].push_back(m.payload);
    return out;
  }

  testsupport::Broker broker;
  // The MQTT "#" wildcard makes the probe see every topic under kSpotify.
  testsupport::MqttProbe probe{broker.uri(), kSpotify + "#"};
};

TEST_F(Bridge, EveryObjectIsPublishedOnceAndOnlyWhatChanged) {
  UnixPeer peer(socketPath());
  ASSERT_TRUE(peer.connected());
  ASSERT_TRUE(peer.write(R"({"session_client_changed":{"client_id":"c-7","client_name":"Phone"}})"));
  // imageUrl is the last of the nine topics in publishing order, so waiting for it waits for the
  // whole first object.
  ASSERT_TRUE(probe.waitFor(kSpotify + "nowPlaying/imageUrl", ""));
  // The first object publishes every topic once: its own client fields, and "" or "0" for the
  // rest.
  const std::map<std::string, std::vector<std::string>> first = {
      {"state", {""}},
      {"clientId", {"c-7"}},
      {"clientName", {"Phone"}},
      {"nowPlaying/length", {"0"}},
      {"nowPlaying/seekPosition", {"0"}},
      {"nowPlaying/song", {""}},
      {"nowPlaying/artist", {""}},
      {"nowPlaying/album", {""}},
      {"nowPlaying/imageUrl", {""}},
  };
  EXPECT_EQ(received(), first);
  // In the table's order.
  std::vector<std::string> order;
  for (const auto& m : probe.messages()) order.push_back(m.topic.substr(kSpotify.size()));
  EXPECT_EQ(order, (std::vector<std::string>{
                       "state", "clientId", "clientName", "nowPlaying/length", "nowPlaying/seekPosition",
                       "nowPlaying/song", "nowPlaying/artist", "nowPlaying/album", "nowPlaying/imageUrl"}));

  // Nothing published changes: nothing goes out. Then two objects in one write.
  ASSERT_TRUE(peer.write(R"({"volume_changed":{"volume":"40"}})"));
  // Both objects in one write are handled. The clientId and clientName are unchanged, so they are
  // not sent again. duration_ms "-1" becomes 4294967295 (2^32 − 1, the unsigned 32-bit form of
  // -1), the artist comes from album_artists and imageUrl from the first cover.
  ASSERT_TRUE(peer.write(
      R"({"track_changed":{"common_metadata_fields":{"name":"Song","duration_ms":"-1","covers":["http://c"]},)"
      R"("track_metadata_fields":{"album":"Album","album_artists":["Band"]}}})"
      R"({"paused":{"track_id":"t1","position_ms":"1500"}})"));
  ASSERT_TRUE(probe.waitFor(kSpotify + "nowPlaying/seekPosition", "1500"));
  auto expected = first;
  expected["state"].push_back("paused");
  expected["nowPlaying/length"].push_back("4294967295");
  expected["nowPlaying/seekPosition"].push_back("1500");
  expected["nowPlaying/song"].push_back("Song");
  expected["nowPlaying/artist"].push_back("Band");
  expected["nowPlaying/album"].push_back("Album");
  expected["nowPlaying/imageUrl"].push_back("http://c");
  EXPECT_EQ(received(), expected);
  // The length is published retained, so a fresh subscriber still gets 4294967295.
  EXPECT_EQ(testsupport::MqttProbe::retained(broker.uri(), kSpotify + "nowPlaying/length"), "4294967295");
}

TEST_F(Bridge, PlayingTrackPositionIsRepublishedAndShutDownLeavesNoTopic) {
  UnixPeer peer(socketPath());
  ASSERT_TRUE(peer.connected());
  ASSERT_TRUE(peer.write(R"({"playing":{"track_id":"t1","position_ms":"5000"}})"));
  ASSERT_TRUE(probe.waitFor(kSpotify + "state", "playing"));
  // While playing, the position is published again: each of the three values is more than 1 s
  // above the one before, while state is sent only once.
  ASSERT_TRUE(probe.waitForCount(kSpotify + "nowPlaying/seekPosition", 3, 10s));
  auto positions = received()["nowPlaying/seekPosition"];
  EXPECT_EQ(positions[0], "5000");
  EXPECT_GT(std::stoll(positions[1]), 5000 + 1000);
  EXPECT_GT(std::stoll(positions[2]), std::stoll(positions[1]) + 1000);
  EXPECT_EQ(received()["state"].size(), 1u);

  // Shutdown stops the ticker and publishes "" to every topic, so no retained state is left.
  application::ShutdownSignal->Emit("");
  EXPECT_FALSE(librespot::detail::tickerRunning());
  const auto emptied = received();
  for (const auto& [topic, payloads] : emptied) EXPECT_EQ(payloads.back(), "") << topic;
  // The peer is still connected and goes on: nothing of it reaches the broker.
  ASSERT_TRUE(peer.write(R"({"playing":{"track_id":"t2","position_ms":"100"}})"));
  // Messages from the peer still update librespot's snapshot after shutdown, but nothing more is
  // published.
  ASSERT_TRUE(eventually([] { return librespot::detail::snapshot().trackId == "t2"; }));
  EXPECT_EQ(testsupport::MqttProbe::retained(broker.uri(), kSpotify + "state"), std::nullopt);
  EXPECT_EQ(received(), emptied);
}

}  // namespace
