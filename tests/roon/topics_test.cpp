// The topic table against a real broker: what is retained there, and that an
// unchanged model sends nothing.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/application/application.h"
#include "common/runtime/runtime.h"
#include "common/signals/signals.h"
#include "mqtt/internal.h"
#include "mqtt/mqtt.h"
#include "roon/internal.h"
#include "roon/model.h"
#include "roon/roon.h"
#include "support/broker.h"
#include "support/log_capture.h"
#include "support/mqtt_probe.h"
#include "support/frame.h"

namespace {

using nlohmann::json;
using Sent = std::vector<std::pair<std::string, std::string>>;

// Topics in the expectations are relative to this prefix; full prepends the gateway's own
// mqtt::kTopicPrefix.
const std::string kRoon = "remote_control/v4/roon/";

std::string full(const std::string& relative) { return std::string(mqtt::kTopicPrefix) + relative; }

class RoonTopics : public testing::Test {
 protected:
  // The order matters: the gateway is pointed at the test broker before roon::init, and the probe
  // subscribes only after the connection is logged, so it also receives values already retained.
  void SetUp() override {
    testsupport::initFrame();
    mqtt::init(broker.uri());
    roon::init();
    mqtt::Start();
    ASSERT_TRUE(cap.waitFor("connectHandler() connected!", std::chrono::seconds(10)));
    probe = std::make_unique<testsupport::MqttProbe>(broker.uri(), full("#"));
  }

  // Everything that reached the broker since the last call, in order, as topics
  // below "remote_control/v4/roon/" and payloads. A mark published through the
  // gateway after the values shows that all of them have arrived.
  Sent drain(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    // Each mark payload is unique, so waiting for it cannot match an old mark. Because the mark is
    // published after the values through the same gateway, its arrival means every earlier message
    // is already in probe->messages().
    std::string mark = std::to_string(++marks);
    mqtt::Publish("test/mark", mqtt::Payload(mark));
    EXPECT_TRUE(probe->waitFor(full("test/mark"), mark, timeout));
    Sent sent;
    for (const auto& m : probe->messages()) {
      if (m.topic == full("test/mark")) continue;
      sent.emplace_back(m.topic.substr(full(kRoon).size()), m.payload);
    }
    probe->clear();
    return sent;
  }

  // The value the broker holds retained for the topic now; nullopt when it holds none.
  std::optional<std::string> retained(const std::string& relative) {
    // Asks the broker for the retained value now, rather than what the probe last saw pass by.
    return probe->retainedNow(full(kRoon + relative));
  }

  testsupport::Broker broker;
  testsupport::LogCapture cap;
  std::unique_ptr<testsupport::MqttProbe> probe;
  int marks = 0;
};

// The eighteen topics of a zone without now-playing data, before its volume.
Sent plainZone(const std::string& id, const std::string& name) {
  std::string r = "Zones/" + id;
  return {{r + "/name", name},
          {r + "/state", ""},
          {r + "/queue_items_remaining", "0"},
          {r + "/queue_time_remaining", "0"},
          {r + "/is_previous_allowed", "false"},
          {r + "/is_next_allowed", "false"},
          {r + "/is_pause_allowed", "false"},
          {r + "/is_play_allowed", "false"},
          {r + "/is_seek_allowed", "false"},
          {r + "/settings/autoRadio", "false"},
          {r + "/settings/loop", ""},
          {r + "/settings/shuffle", "false"},
          {r + "/nowPlaying/length", "0"},
          {r + "/nowPlaying/seekPosition", "0"},
          {r + "/nowPlaying/song", ""},
          {r + "/nowPlaying/artist", ""},
          {r + "/nowPlaying/album", ""},
          {r + "/nowPlaying/imageKey", "NO_IMAGE"}};
}

// Concatenates expected sequences in order, so a full pass can be written as server + zone +
// lists.
Sent operator+(Sent a, const Sent& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(RoonTopics, FirstRunWithEmptyModelAndUnchangedRuns) {
  // A first pass on an empty model publishes only coreDetected and the two empty lists. The second
  // sends nothing because each value equals what was last published, yet its debug line for the
  // zone list is still written.
  roon::updateMqtt();
  EXPECT_EQ(drain(), (Sent{{"Roon/coreDetected", "false"}, {"Outputs/available", "[]"}, {"Zones/available", "[]"}}));
  EXPECT_EQ(retained("Roon/coreDetected"), "false");
  EXPECT_EQ(retained("Zones/available"), "[]");

  roon::updateMqtt();
  EXPECT_EQ(drain(), Sent{});
  EXPECT_EQ(cap.count("updateMqtt() publishing Roon server"), 0);
  EXPECT_EQ(cap.count("updateMqtt() unpublish Roon server"), 0);
  EXPECT_TRUE(cap.waitFor("DEBUG roon] updateMqtt() available zones: []"));
}

TEST_F(RoonTopics, UnpairAfterPairEmptiesNameAndUrlOnce) {
  // Once paired, the pass publishes coreDetected, name and url before the two lists.
  roon::parseRoonPaired(json::parse(R"({"display_name":"Core","version":"1.8","url":"http://core:9330"})"));
  roon::updateMqtt();
  EXPECT_EQ(drain(), (Sent{{"Roon/coreDetected", "true"},
                           {"Roon/serverName", "Core"},
                           {"Roon/serverUrl", "http://core:9330"},
                           {"Outputs/available", "[]"},
                           {"Zones/available", "[]"}}));
  roon::updateMqtt();
  EXPECT_EQ(drain(), Sent{});
  EXPECT_EQ(cap.count("INFO  roon] updateMqtt() publishing Roon server Core"), 1);
  EXPECT_EQ(retained("Roon/serverName"), "Core");

  // Unpaired the way the frame does it: only the name is emptied.
  {
    locks::MutexLock lock(roon::detail::state().serverLock);
    // An empty DisplayName alone counts as unpaired: coreDetected becomes "false" and name and url
    // are sent as empty payloads, which the broker takes as clearing their retained values.
    roon::detail::state()._roonServer.DisplayName.clear();
  }
  roon::updateMqtt();
  EXPECT_EQ(drain(), (Sent{{"Roon/coreDetected", "false"}, {"Roon/serverName", ""}, {"Roon/serverUrl", ""}}));
  EXPECT_EQ(retained("Roon/coreDetected"), "false");
  EXPECT_EQ(retained("Roon/serverName"), std::nullopt);
  EXPECT_EQ(retained("Roon/serverUrl"), std::nullopt);
  EXPECT_TRUE(cap.waitFor("INFO  roon] updateMqtt() unpublish Roon server"));

  // The unpublish happens once. A second pass sends nothing and logs no second unpublish, and the
  // model still keeps its ApiURL, because only the topics were emptied.
  roon::updateMqtt();
  EXPECT_EQ(drain(), Sent{});
  EXPECT_EQ(cap.count("updateMqtt() unpublish Roon server"), 1);
  {
    locks::MutexLock lock(roon::detail::state().serverLock);
    EXPECT_EQ(roon::detail::state()._roonServer.ApiURL, "http://core:9330");
  }

  // Paired again under the same name: announced and published again.
  roon::parseRoonPaired(json::parse(R"({"display_name":"Core","url":""})"));
  roon::updateMqtt();
  EXPECT_EQ(drain(), (Sent{{"Roon/coreDetected", "true"}, {"Roon/serverName", "Core"}, {"Roon/serverUrl", ""}}));
  EXPECT_TRUE(cap.waitFor("INFO  roon] updateMqtt() publishing Roon server Core", std::chrono::seconds(5), 2));

  // A changed name while still paired sends only serverName; coreDetected and url are unchanged.
  roon::parseRoonPaired(json::parse(R"({"display_name":"Other"})"));
  roon::updateMqtt();
  EXPECT_EQ(drain(), (Sent{{"Roon/serverName", "Other"}}));
  EXPECT_TRUE(cap.waitFor("INFO  roon] updateMqtt() publishing Roon server Other"));
}

TEST_F(RoonTopics, ZoneWithoutOutputsAndTheKindOfEachValue) {
  roon::parseZones(json::parse(R"([{"zone_id":"z1","display_name":"Kitchen","state":"playing",
    "is_previous_allowed":true,"is_seek_allowed":true,"queue_items_remaining":4,"queue_time_remaining":-3,
    "settings":{"auto_radio":true,"loop":"loop_one","shuffle":true},
    "now_playing":{"seek_position":12,"length":240,"one_line":{"line1":"x"},
      "three_line":{"line1":"Song","line2":"Artist","line3":"Album"},"image_key":"abc"}}])"));
  roon::updateMqtt();
  const std::string r = "Zones/z1";
  Sent zone{{r + "/name", "Kitchen"},
            {r + "/state", "playing"},
            {r + "/queue_items_remaining", "4"},
            {r + "/queue_time_remaining", "-3"},
            {r + "/is_previous_allowed", "true"},
            {r + "/is_next_allowed", "false"},
            {r + "/is_pause_allowed", "false"},
            {r + "/is_play_allowed", "false"},
            {r + "/is_seek_allowed", "true"},
            {r + "/settings/autoRadio", "true"},
            {r + "/settings/loop", "loop_one"},
            {r + "/settings/shuffle", "true"},
            {r + "/nowPlaying/length", "240"},
            {r + "/nowPlaying/seekPosition", "12"},
            {r + "/nowPlaying/song", "Song"},
            {r + "/nowPlaying/artist", "Artist"},
            {r + "/nowPlaying/album", "Album"},
            {r + "/nowPlaying/imageKey", "abc"},
            {r + "/outputs", "null"}};
  EXPECT_EQ(drain(), (Sent{{"Roon/coreDetected", "false"}} + zone +
                      Sent{{"Outputs/available", "[]"}, {"Zones/available", R"([{"name":"Kitchen","id":"z1"}])"}}));
  EXPECT_EQ(retained(r + "/nowPlaying/song"), "Song");
  EXPECT_EQ(retained(r + "/volume/available"), std::nullopt);

  // The gateway drops a value equal in kind and value to its cached one: handing
  // each topic the kind the table gives sends nothing.
  using P = mqtt::Payload;
  auto t = [&](const std::string& s) { return kRoon + r + s; };
  for (const auto& [topic, value] : std::vector<std::pair<std::string, P>>{
           {kRoon + "Roon/coreDetected", P(std::string("false"))},
           {t("/name"), P(std::string("Kitchen"))},
           {t("/queue_items_remaining"), P(int32_t{4})},
           {t("/queue_time_remaining"), P(int32_t{-3})},
           {t("/is_previous_allowed"), P(true)},
           {t("/is_next_allowed"), P(false)},
           {t("/settings/autoRadio"), P(true)},
           {t("/settings/loop"), P(std::string("loop_one"))},
           {t("/nowPlaying/length"), P(int32_t{240})},
           {t("/nowPlaying/seekPosition"), P(int32_t{12})},
           {t("/nowPlaying/imageKey"), P(std::string("abc"))},
           {t("/outputs"), P(std::string("null"))},
       }) {
    mqtt::Publish(topic, value);
  }
  EXPECT_EQ(drain(), Sent{});

  // A zone without now-playing data.
  roon::parseZones(json::parse(R"([{"zone_id":"z1","display_name":"Kitchen"}])"));
  roon::updateMqtt();
  auto sent = drain();
  EXPECT_EQ(sent.size(), 14u);
  EXPECT_EQ(retained(r + "/nowPlaying/imageKey"), "NO_IMAGE");
  EXPECT_EQ(retained(r + "/nowPlaying/song"), std::nullopt);
  EXPECT_EQ(retained(r + "/nowPlaying/length"), "0");
}

TEST_F(RoonTopics, VolumeComesFromTheFirstOutputEntry) {
  // Only the first output's volume feeds the volume topics. The names with <, > and & and with
  // quotes check the escaping of the outputs list.
  auto zone = [](const char* type) {
    return json::parse(std::string(R"([{"zone_id":"z1","display_name":"Z","outputs":[
      {"output_id":"o1","display_name":"Amp <1>","volume":{"type":")") + type + R"(","min":-80,"max":0,
        "value":-12.5,"step":0.5,"is_muted":true,"hard_limit_min":-80,"hard_limit_max":0.05,"soft_limit":0.25}},
      {"output_id":"o2","display_name":"Dac & \"x\"","volume":{"type":"number","value":50,"is_muted":false}}]}])");
  };
  roon::parseZones(zone("db"));
  roon::updateMqtt();
  const std::string r = "Zones/z1";
  // Doubles are written with one decimal: -80 becomes "-80.0", 0.05 becomes "0.1" and 0.25 becomes
  // "0.2".
  Sent volume{{r + "/volume/available", "true"},    {r + "/volume/type", "db"},
              {r + "/volume/min", "-80.0"},         {r + "/volume/max", "0.0"},
              {r + "/volume/hard_limit_min", "-80.0"}, {r + "/volume/hard_limit_max", "0.1"},
              {r + "/volume/soft_limit", "0.2"},     {r + "/volume/step", "0.5"},
              {r + "/volume/value", "-12.5"},       {r + "/volume/is_muted", "true"}};
  Sent outputs{{r + "/outputs",
                R"([{"display_name":"Amp \u003c1\u003e","id":"o1"},{"display_name":"Dac \u0026 \"x\"","id":"o2"}])"}};
  EXPECT_EQ(drain(), (Sent{{"Roon/coreDetected", "false"}} + plainZone("z1", "Z") + volume + outputs +
                      Sent{{"Outputs/available", "[]"}, {"Zones/available", R"([{"name":"Z","id":"z1"}])"}}));

  // An outputs message alone changes no volume topic.
  roon::parseOutputs(json::parse(R"([{"output_id":"o1","display_name":"Amp","volume":{"type":"db","value":-1}}])"));
  roon::updateMqtt();
  EXPECT_EQ(drain(), (Sent{{"Outputs/available", R"([{"display_name":"Amp","id":"o1"}])"}}));

  // An empty type hands over only the availability; the values stay retained.
  roon::parseZones(zone(""));
  roon::updateMqtt();
  EXPECT_EQ(drain(), (Sent{{r + "/volume/available", "false"}}));
  EXPECT_EQ(retained(r + "/volume/value"), "-12.5");
  EXPECT_EQ(retained(r + "/volume/type"), "db");
}

// "B" sorts before "a" and "O1" before "o2", so both lists follow byte order of the ids, not of
// the names.
TEST_F(RoonTopics, ListsAreSortedByIdInByteOrder) {
  roon::parseZones(json::parse(R"([{"zone_id":"b","display_name":"Zb"},{"zone_id":"a","display_name":"Za"},
    {"zone_id":"B","display_name":"A \"quoted\" <zone> & more"}])"));
  roon::parseOutputs(json::parse(R"([{"output_id":"o2","display_name":"Two"},{"output_id":"O1","display_name":"One"}])"));
  roon::updateMqtt();
  drain();
  const std::string zones =
      R"([{"name":"A \"quoted\" \u003czone\u003e \u0026 more","id":"B"}, {"name":"Za","id":"a"}, {"name":"Zb","id":"b"}])";
  EXPECT_EQ(retained("Zones/available"), zones);
  EXPECT_EQ(retained("Outputs/available"), R"([{"display_name":"One","id":"O1"}, {"display_name":"Two","id":"o2"}])");
  // The log line separates entries with a space, while the retained list separates them with ", ".
  EXPECT_TRUE(cap.waitFor(
      R"(DEBUG roon] updateMqtt() available outputs: [{"display_name":"One","id":"O1"} {"display_name":"Two","id":"o2"}])"));
  auto keys = cap.linesWith("updateMqtt() ranging _roonZones k:");
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_NE(keys[0].find("k: B"), std::string::npos);
  EXPECT_NE(keys[1].find("k: a"), std::string::npos);
  EXPECT_NE(keys[2].find("k: b"), std::string::npos);
  EXPECT_EQ(cap.count("DEBUG roon] updateMqtt() ranging _roonZones v: {a Za [] "), 1);
}

TEST_F(RoonTopics, ZoneRemovalEmptiesTopicsByPlainPrefix) {
  roon::parseZones(json::parse(
      R"([{"zone_id":"ab","display_name":"AB"},{"zone_id":"abc","display_name":"ABC"},{"zone_id":"b","display_name":"B"}])"));
  roon::updateMqtt();
  drain();
  ASSERT_EQ(retained("Zones/abc/name"), "ABC");

  // The number 5 is not a string and is skipped. Removing "ab" empties the topics of both "ab" and
  // "abc", because topics are matched by the plain text prefix "Zones/ab". Each zone has 19
  // topics: 18 plain ones plus outputs.
  roon::parseZonesRemoved(json::parse(R"([5,"ab"])"));
  auto sent = drain();
  EXPECT_EQ(sent.size(), 2 * 19u);
  for (const auto& [topic, payload] : sent) {
    EXPECT_TRUE(topic.starts_with("Zones/ab/") || topic.starts_with("Zones/abc/")) << topic;
    EXPECT_EQ(payload, "") << topic;
  }
  EXPECT_TRUE(cap.waitFor("INFO  roon] parseZonesRemoved() removing ab"));
  EXPECT_TRUE(cap.waitFor("INFO  roon] parseZonesRemoved() number of zones: 2"));
  EXPECT_EQ(retained("Zones/ab/name"), std::nullopt);
  EXPECT_EQ(retained("Zones/abc/name"), std::nullopt);
  EXPECT_EQ(retained("Zones/b/name"), "B");

  // The next pass publishes the zone that only shared the prefix again.
  roon::updateMqtt();
  sent = drain();
  EXPECT_EQ(sent, (plainZone("abc", "ABC") +
                   Sent{{"Zones/abc/outputs", "null"},
                        {"Zones/available", R"([{"name":"ABC","id":"abc"}, {"name":"B","id":"b"}])"}}));
  roon::updateMqtt();
  EXPECT_EQ(drain(), Sent{});

  // An id that is not in the table is still logged and its topics emptied.
  roon::parseZonesRemoved(json::parse(R"(["b","zz"])"));
  EXPECT_EQ(drain().size(), 19u);
  EXPECT_TRUE(cap.waitFor("INFO  roon] parseZonesRemoved() removing zz"));
  EXPECT_TRUE(cap.waitFor("INFO  roon] parseZonesRemoved() number of zones: 1"));
}

// A long removal list from a peer costs what it removes, not the ids times the
// remembered topics: 100,000 ids, ten of them known, against the topics of 1,000 zones.
TEST_F(RoonTopics, LongRemovalListCostsWhatItRemoves) {
  constexpr int kZones = 1000;
  constexpr int kIds = 100000;
  // Far more than the removal needs, far less than a walk over every remembered topic
  // for each id (minutes).
  constexpr auto kBound = std::chrono::seconds(30);
  auto zoneId = [](int n) {
    char id[16];
    std::snprintf(id, sizeof id, "zone-%04d", n);
    return std::string(id);
  };
  json zones = json::array();
  for (int n = 0; n < kZones; ++n) zones.push_back({{"zone_id", zoneId(n)}, {"display_name", "Zone"}});
  roon::parseZones(zones);
  roon::updateMqtt();
  auto filled = drain(std::chrono::seconds(60));
  ASSERT_EQ(std::count_if(filled.begin(), filled.end(), [](const auto& v) { return v.first.starts_with("Zones/zone-"); }),
            19 * kZones);

  // Most ids are unknown but fall among the remembered topics in byte order.
  std::set<std::string> removed;
  json ids = json::array();
  for (int i = 0; i < kIds; ++i) {
    // Every 10,000th index names a real zone, i/97: 0, 103, 206, 309, 412, 515, 618, 721, 824 and
    // 927, ten distinct ids. The rest are unknown ids of the form zone-NNNN-gone-i.
    if (i % (kIds / 10) == 0) {
      removed.insert(zoneId(i / 97));
      ids.push_back(zoneId(i / 97));
    } else {
      ids.push_back(zoneId(i % kZones) + "-gone-" + std::to_string(i));
    }
  }
  ASSERT_EQ(removed.size(), 10u);
  auto t0 = std::chrono::steady_clock::now();
  roon::parseZonesRemoved(ids);
  auto took = std::chrono::steady_clock::now() - t0;
  std::cerr << "removal of " << kIds << " ids against " << kZones << " zones took "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
  EXPECT_LT(took, kBound);

  auto sent = drain(std::chrono::seconds(30));
  // Exactly 19 empty payloads per removed zone. The substring takes the 9-byte zone id after
  // "Zones/".
  EXPECT_EQ(sent.size(), 19u * removed.size());
  for (const auto& [topic, payload] : sent) {
    auto id = topic.substr(std::string("Zones/").size(), zoneId(0).size());
    EXPECT_TRUE(removed.count(id)) << topic;
    EXPECT_EQ(payload, "") << topic;
  }
  EXPECT_TRUE(cap.waitFor("INFO  roon] parseZonesRemoved() number of zones: " + std::to_string(kZones - 10),
                          std::chrono::seconds(30)));
  EXPECT_EQ(retained("Zones/" + *removed.begin() + "/name"), std::nullopt);
  // A zone not in the removal list keeps its retained name.
  EXPECT_EQ(retained("Zones/" + zoneId(kZones - 1) + "/name"), "Zone");
}

TEST_F(RoonTopics, UnchangedZonesSendNothingAndAChangedFieldOnlyItself) {
  // One zone with one output and a volume. Each zone gives 29 topics: 18 plain ones, 10 volume
  // topics and outputs. The total adds three server topics and the two lists.
  auto zone = [](const std::string& id, const std::string& volume) {
    return R"({"zone_id":")" + id + R"(","display_name":"Zone )" + id + R"(","state":"playing",
      "now_playing":{"seek_position":1,"length":200,"three_line":{"line1":"Song"}},
      "outputs":[{"output_id":"o)" +
           id + R"(","display_name":"Out","volume":{"type":"number","value":)" + volume + "}}]}";
  };
  roon::parseRoonPaired(json::parse(R"({"display_name":"Core","url":"http://core"})"));
  roon::parseZones(json::parse("[" + zone("a", "10") + "," + zone("b", "10") + "," + zone("c", "0") + "]"));
  roon::parseOutputs(json::parse(R"([{"output_id":"oa","display_name":"Out"}])"));
  roon::updateMqtt();
  EXPECT_EQ(drain().size(), 3 + 3 * 29u + 2);
  // The log shows everything before a mark once it shows the mark.
  const std::string roonPublish = "Publish() t =  " + kRoon;
  // The Publish log line of the first mark shows that every roon Publish before it is logged, so
  // the count taken next is a complete baseline.
  ASSERT_TRUE(cap.waitFor("Publish() t =  test/mark , payload = 1"));
  const int published = cap.count(roonPublish);

  // Passes over an unchanged model hand nothing new to the gateway, yet write every
  // Debug line of the lists.
  roon::updateMqtt();
  roon::updateMqtt();
  EXPECT_EQ(drain(), Sent{});
  ASSERT_TRUE(cap.waitFor("Publish() t =  test/mark , payload = 2"));
  // An unchanged count of Publish log lines shows that repeated passes do not even hand the
  // gateway the unchanged values.
  EXPECT_EQ(cap.count(roonPublish), published);
  // The debug lines are still written on every pass; the third occurrence comes from the second
  // repeated pass.
  EXPECT_TRUE(cap.waitFor("DEBUG roon] updateMqtt() ranging _roonZones k: c", std::chrono::seconds(5), 3));
  EXPECT_TRUE(cap.waitFor("DEBUG roon] updateMqtt() ranging _roonOutputs v: {oa ", std::chrono::seconds(5), 3));
  EXPECT_TRUE(cap.waitFor(R"(DEBUG roon] updateMqtt() available outputs: [{"display_name":"Out","id":"oa"}])",
                          std::chrono::seconds(5), 3));

  // queue_time_remaining 0 equals what zone b already had, so only the seek position is sent.
  roon::parseZonesSeekChanged(json::parse(R"([{"zone_id":"b","seek_position":42,"queue_time_remaining":0}])"));
  roon::updateMqtt();
  EXPECT_EQ(drain(), (Sent{{"Zones/b/nowPlaying/seekPosition", "42"}}));

  // 0.0 and -0.0 are equal numbers but different texts.
  // The decoder writes no negative zero, so it goes into the model directly.
  {
    // -0.0 compares equal to 0.0 as a number, yet it is sent, so the comparison is made on the
    // formatted text.
    locks::MutexLock lock(roon::detail::state().zonesLock);
    roon::detail::state()._roonZones["c"].Outputs.front().Volume.Value = -0.0;
  }
  roon::updateMqtt();
  EXPECT_EQ(drain(), (Sent{{"Zones/c/volume/value", "-0.0"}}));

  // A topic the gateway forgot, whoever asked, is handed over again; the rest of the
  // zone is still cached there and sends nothing.
  mqtt::InvalidateCacheLine(kRoon + "Zones/a/name");
  EXPECT_EQ(drain(), (Sent{{"Zones/a/name", ""}}));
  roon::updateMqtt();
  EXPECT_EQ(drain(), (Sent{{"Zones/a/name", "Zone a"}}));
  EXPECT_EQ(retained("Zones/a/name"), "Zone a");

  roon::updateMqtt();
  EXPECT_EQ(drain(), Sent{});
}

}  // namespace
