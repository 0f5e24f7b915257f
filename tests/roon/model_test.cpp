/*
 * Tests the bridge's in-memory model of the paired server, zones and outputs. Each test resets the
 * frame and calls roon::init, then feeds JSON to the parse functions and inspects the shared state
 * through copies taken under its locks, together with the captured log. The tests fix how each
 * kind of message lands: the server record is replaced whole, zones are upserted by id, outputs
 * replace the table, and seek messages set two fields of known zones. They also check that a
 * message is refused whole when any element fails to decode or would break a table limit. Log
 * lines are matched exactly, level padding included.
 */
#include "roon/model.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "common/application/application.h"
#include "common/codec/codec.h"
#include "common/runtime/runtime.h"
#include "common/signals/signals.h"
#include "roon/internal.h"
#include "roon/roon.h"
#include "support/log_capture.h"
#include "support/frame.h"

namespace {

using nlohmann::json;
using namespace roon::detail;

// Copies of the model, each taken under its lock.
std::map<std::string, roon::RoonZone> zones() {
  // The return value is built before the lock's destructor runs, so the caller gets a snapshot of
  // the map and never holds zonesLock while it asserts.
  State& s = state();
  locks::MutexLock lock(s.zonesLock);
  return s._roonZones;
}
std::map<std::string, roon::RoonOutput> outputs() {
  State& s = state();
  locks::MutexLock lock(s.outputsLock);
  return s._roonOutputs;
}
roon::RoonServer server() {
  State& s = state();
  locks::MutexLock lock(s.serverLock);
  return s._roonServer;
}

// The LogCapture member exists before gtest calls SetUp, so the log lines written by initFrame and
// roon::init are already captured when each test body starts.
class RoonModel : public testing::Test {
 protected:
  void SetUp() override {
    testsupport::initFrame();
    roon::init();
  }

  // Writes one id=encoded-zone line per zone in map key order. Comparing two of these strings
  // shows whether any field of any zone changed, which is how refused messages are checked.
  static std::string zonesText() {
    std::string out;
    for (const auto& [id, zone] : zones()) out += id + "=" + codec::encode(zone) + "\n";
    return out;
  }

  testsupport::LogCapture cap;
};

TEST_F(RoonModel, InitMakesEmptyTablesAndLogs) {
  EXPECT_TRUE(cap.waitFor("DEBUG roon] init()"));
  EXPECT_TRUE(zones().empty());
  EXPECT_TRUE(outputs().empty());
}

// A later init gives a bridge as a fresh process has it.
TEST_F(RoonModel, InitStartsAnew) {
  roon::parseRoonPaired(json::parse(R"({"display_name":"Core","version":"2.0","url":"http://core:9100"})"));
  roon::parseZones(json::parse(R"([{"zone_id":"z1","display_name":"A"}])"));
  roon::parseOutputs(json::parse(R"([{"output_id":"o1","display_name":"O"}])"));
  ASSERT_EQ(zones().size(), 1u);
  // A second init on filled tables must clear all three records, not only the zone and output
  // maps.
  roon::init();
  EXPECT_TRUE(zones().empty());
  EXPECT_TRUE(outputs().empty());
  // An empty server still encodes every field as an empty string rather than leaving the field
  // out.
  EXPECT_EQ(codec::encode(server()), R"({"display_name":"","version":"","url":""})");
}

TEST_F(RoonModel, PairingReplacesTheWholeRecord) {
  roon::parseRoonPaired(json::parse(R"({"display_name":"Core","version":"2.0","url":"http://core:9100"})"));
  EXPECT_TRUE(cap.waitFor("INFO  roon] parseRoonPaired() http://core:9100"));
  auto lines = cap.linesWith("parseRoonPaired()");
  // The pairing logs three lines, in this order: name, version, url.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("parseRoonPaired() Core"), std::string::npos);
  EXPECT_NE(lines[1].find("parseRoonPaired() 2.0"), std::string::npos);
  EXPECT_EQ(codec::encode(server()), R"({"display_name":"Core","version":"2.0","url":"http://core:9100"})");

  // A field that the pairing lacks becomes empty.
  roon::parseRoonPaired(json::parse(R"({"Display_Name":"Other"})"));
  // The key "Display_Name" filled DisplayName, so this key is matched regardless of case. Version
  // and url went back to empty because the record is replaced, not merged.
  EXPECT_EQ(codec::encode(server()), R"({"display_name":"Other","version":"","url":""})");

  // A wrong type refuses the whole message: the name stays "Other" and the url is not set to "x"
  // either.
  roon::parseRoonPaired(json::parse(R"({"display_name":5,"url":"x"})"));
  EXPECT_TRUE(cap.waitFor("ERROR roon] parseRoonPaired() unmarshalling json failed: cannot decode number 5 into "
                          "field RoonServer.display_name of type string"));
  EXPECT_EQ(server().DisplayName, "Other");

  // JSON null is not an error here. It resets the record to all-empty fields.
  roon::parseRoonPaired(json(nullptr));
  EXPECT_EQ(codec::encode(server()), R"({"display_name":"","version":"","url":""})");
}

TEST_F(RoonModel, ZonesAreUpsertedWhole) {
  // queue_items_remaining 3.0 decodes into an integer because it has no fraction; 12.5 is refused
  // in a later test.
  roon::parseZones(json::parse(R"([
    {"zone_id":"z1","display_name":"Kitchen","state":"playing","queue_items_remaining":3.0,
     "now_playing":{"seek_position":12,"length":200,"three_line":{"line1":"Song"},"image_key":"img"}},
    {"zone_id":"z2","display_name":"Hall","settings":{"auto_radio":true,"loop":"disabled","shuffle":false}}])"));
  EXPECT_TRUE(cap.waitFor("INFO  roon] parseZones() number of zones: 2"));
  EXPECT_EQ(cap.count("DEBUG roon] parseZones() adding/updating zone: Kitchen"), 1);
  EXPECT_EQ(cap.count("DEBUG roon] parseZones() adding/updating zone: Hall"), 1);
  EXPECT_EQ(zones().at("z1").NowPlaying.ThreeLine.Line1, "Song");
  EXPECT_EQ(zones().at("z1").QueueItemsRemaining, 3);
  EXPECT_TRUE(zones().at("z2").Settings.AutoRadio);

  // An update without now_playing empties it; zones the list does not name stay; of
  // two entries with one id the later stays.
  roon::parseZones(json::parse(R"([{"zone_id":"z1","display_name":"A"},{"zone_id":"z1","display_name":"B"}])"));
  // The first message already logged a count of 2, so this waits for the second such line. The
  // count stays 2 because z2 is kept and the duplicate z1 collapses into one entry.
  EXPECT_TRUE(cap.waitFor("parseZones() number of zones: 2", std::chrono::seconds(5), 2));
  EXPECT_EQ(zones().at("z1").DisplayName, "B");
  EXPECT_EQ(zones().at("z1").NowPlaying.Length, 0);
  EXPECT_EQ(zones().at("z1").NowPlaying.ImageKey, "");
  // State was "playing" and now_playing had data. Both are cleared because the upsert replaces the
  // whole zone record.
  EXPECT_EQ(zones().at("z1").State, "");

  cap.clear();
  // An empty list changes nothing but still logs the count. cap.clear beforehand makes sure the
  // waitFor sees the new line and not an old one.
  roon::parseZones(json::array());
  EXPECT_TRUE(cap.waitFor("INFO  roon] parseZones() number of zones: 2"));

  // An entry without zone_id decodes to the empty id and is stored under the key "", which grows
  // the table to three.
  roon::parseZones(json::parse(R"([{"display_name":"no id"}])"));
  EXPECT_TRUE(cap.waitFor("INFO  roon] parseZones() number of zones: 3"));
  EXPECT_EQ(zones().at("").DisplayName, "no id");
}

// Each payload mixes good and bad entries. No count line appears and zonesText stays unchanged, so
// the whole list is decoded before any entry is written. The second case shows this: its change to
// the existing zone z1 must not land.
TEST_F(RoonModel, OneMisfitRejectsTheWholeZoneMessage) {
  roon::parseZones(json::parse(R"([{"zone_id":"z1","display_name":"Kept"}])"));
  ASSERT_TRUE(cap.waitFor("parseZones() number of zones: 1"));
  std::string before = zonesText();

  struct Case {
    const char* payload;
    const char* error;
  };
  for (const auto& c : {
           // 12.5 has a fraction, 2147483648 is one past the int32 maximum, settings must be an
           // object, and the top-level value must be a list.
           Case{R"([{"zone_id":"a"},{"zone_id":"b"},{"zone_id":"c","queue_time_remaining":12.5}])",
                "cannot decode number 12.5 into field RoonZone.queue_time_remaining of type int32"},
           Case{R"([{"zone_id":"z1","display_name":"Changed"},{"zone_id":"b","outputs":[{"volume":{"is_muted":"yes"}}]}])",
                "cannot decode string into field RoonZone.outputs.volume.is_muted of type bool"},
           Case{R"([{"zone_id":"a","now_playing":{"length":2147483648}}])",
                "cannot decode number 2147483648 into field RoonZone.now_playing.length of type int32"},
           Case{R"([{"zone_id":"a","settings":[]}])", "cannot decode array into field RoonZone.settings of type RoonZoneSettings"},
           Case{R"({"zone_id":"a"})", "cannot decode object into value of type list of RoonZone"},
       }) {
    cap.clear();
    roon::parseZones(json::parse(c.payload));
    EXPECT_TRUE(cap.waitFor(std::string("ERROR roon] parseZones() unmarshalling json failed: ") + c.error)) << c.payload;
    // The count line is written only after a successful load, so its absence confirms the refusal.
    EXPECT_EQ(cap.count("parseZones() number of zones:"), 0);
    EXPECT_EQ(zonesText(), before);
  }
}

// The zone table's limits hold across messages: a message that would take the table
// beyond one is refused whole, the table keeps what it had, and one within them loads.
TEST_F(RoonModel, ZoneMessagesBeyondTheTablesLimitsAreRefusedWhole) {
  // Builds a list of zones with ids zone-from up to zone-(to-1), carrying nothing but their ids.
  auto ids = [](int from, int to) {
    json list = json::array();
    for (int i = from; i < to; ++i) list.push_back({{"zone_id", "zone-" + std::to_string(i)}});
    return list;
  };
  // Builds a one-zone list whose display name is nameBytes copies of 'n'.
  auto named = [](const std::string& id, std::size_t nameBytes) {
    return json::array({{{"zone_id", id}, {"display_name", std::string(nameBytes, 'n')}}});
  };
  // Four names of this size alone come to at most kMaxZonesBytes, so once each zone's other
  // content is added a fourth large zone goes past the byte limit while three still fit.
  const std::size_t big = roon::kMaxZonesBytes / 4;
  const std::string failed = "ERROR roon] parseZones() unmarshalling json failed: ";
  struct Case {
    json payload;
    std::string error;  // empty: it loads
    std::size_t zonesAfter;
  };
  // Trace: 1000 new ids load. Adding 25 unseen ids would give 1025 and is refused. A 1025-entry
  // message fails its own size check first. Ids 500..1023 overlap 500..999, so the table reaches
  // exactly 1024. Ids 0..1023 are all known and load again. A 129-byte id is refused even next to
  // a known id. A 128-byte id passes the length check but is new, so the count limit refuses it.
  // Null loads nothing and logs the count 1024.
  const Case cases[] = {
      {ids(0, 1000), "", 1000},
      {ids(1000, 1025), "the table would hold 1025 zones, more than 1024", 1000},
      {ids(0, 1025), "1025 zones in one message, more than the 1024 the table may hold", 1000},
      {ids(500, 1024), "", 1024},
      {ids(0, 1024), "", 1024},
      {ids(1024, 1025), "the table would hold 1025 zones, more than 1024", 1024},
      {json::array({{{"zone_id", "zone-0"}}, {{"zone_id", std::string(roon::kMaxZoneIdBytes + 1, 'i')}}}),
       "a zone id of 129 bytes, more than 128", 1024},
      {json::array({{{"zone_id", std::string(roon::kMaxZoneIdBytes, 'i')}}}),
       "the table would hold 1025 zones, more than 1024", 1024},
      {json(nullptr), "", 1024},
  };
  for (const auto& c : cases) {
    cap.clear();
    const std::string before = zonesText();
    roon::parseZones(c.payload);
    // An empty error text means the message should load and log the new count.
    if (c.error.empty()) {
      EXPECT_TRUE(cap.waitFor("INFO  roon] parseZones() number of zones: " + std::to_string(c.zonesAfter)));
    } else {
      EXPECT_TRUE(cap.waitFor(failed + c.error)) << c.error;
      EXPECT_EQ(zonesText(), before);
    }
    // Whether the message loaded or was refused, the table size must match the expected count.
    EXPECT_EQ(zones().size(), c.zonesAfter);
  }

  // What the zones hold counts too: three large zones fit, a fourth does not, while a
  // large zone may still be replaced by another.
  roon::init();
  for (int i = 0; i < 3; ++i) roon::parseZones(named("large-" + std::to_string(i), big));
  EXPECT_TRUE(cap.waitFor("INFO  roon] parseZones() number of zones: 3"));
  cap.clear();
  roon::parseZones(named("large-3", big));
  EXPECT_TRUE(cap.waitFor(failed + "the table's zones would take "));
  EXPECT_EQ(zones().size(), 3u);
  // Replacing large-0 with a name one byte shorter is accepted, so the byte check weighs the table
  // without the old large-0 record rather than adding both.
  roon::parseZones(named("large-0", big - 1));
  EXPECT_TRUE(cap.waitFor("INFO  roon] parseZones() number of zones: 3"));
  EXPECT_EQ(zones().at("large-0").DisplayName.size(), big - 1);
}

// Unlike zones, outputs are not upserted. A successful message replaces the whole table, and an
// empty list empties it.
TEST_F(RoonModel, OutputsAreReplacedAsAWhole) {
  roon::parseOutputs(json::parse(R"([
    {"output_id":"o1","zone_id":"z1","display_name":"Amp","volume":{"type":"db","value":-20.5},
     "source_controls":[{"control_key":"1","display_name":"Amp","supports_standby":true,"status":"selected"}]},
    {"output_id":"o2","display_name":"Dac"}])"));
  EXPECT_TRUE(cap.waitFor("INFO  roon] parseOutputs() number of outputs: 2"));
  EXPECT_EQ(cap.count("DEBUG roon] parseOutputs() adding/updating output: Amp"), 1);
  EXPECT_EQ(codec::encode(outputs().at("o1").SourceControls),
            R"([{"control_key":"1","display_name":"Amp","supports_standby":true,"status":"selected"}])");
  EXPECT_EQ(outputs().at("o1").Volume.Value, -20.5);

  // o3 alone would decode, but o4 fails, so neither lands and the two earlier outputs stay.
  roon::parseOutputs(json::parse(R"([{"output_id":"o3"},{"output_id":"o4","volume":{"min":"low"}}])"));
  EXPECT_TRUE(cap.waitFor(
      "ERROR roon] parseOutputs() unmarshalling json failed: cannot decode string into field RoonOutput.volume.min "
      "of type double"));
  EXPECT_EQ(outputs().size(), 2u);

  roon::parseOutputs(json::parse(R"([{"output_id":"o3"}])"));
  EXPECT_TRUE(cap.waitFor("INFO  roon] parseOutputs() number of outputs: 1"));
  EXPECT_EQ(outputs().count("o3"), 1u);

  roon::parseOutputs(json::array());
  EXPECT_TRUE(cap.waitFor("INFO  roon] parseOutputs() number of outputs: 0"));
  EXPECT_TRUE(outputs().empty());
}

// Seek messages touch only queue_time_remaining and now_playing.seek_position, and only for zones
// already in the table. Everything else in the zone is kept.
TEST_F(RoonModel, SeekChangesSetTwoFieldsOfKnownZones) {
  roon::parseZones(json::parse(R"([{"zone_id":"z1","display_name":"Kitchen","queue_time_remaining":100,
    "now_playing":{"seek_position":1,"length":300,"image_key":"img"}}])"));
  ASSERT_TRUE(cap.waitFor("parseZones() number of zones: 1"));
  cap.clear();

  roon::parseZonesSeekChanged(json::parse(R"([{"zone_id":"nope","seek_position":5},
    {"zone_id":"z1","queue_time_remaining":90,"seek_position":11}])"));
  EXPECT_TRUE(cap.waitFor("DEBUG roon] parseZonesSeekChanged() zone updated!"));
  EXPECT_EQ(cap.count("parseZonesSeekChanged() zone updated!"), 1);
  // The unknown id is still logged field by field, with the queue time it lacked shown as 0, but
  // no zone is added for it.
  EXPECT_EQ(cap.count("DEBUG roon] parseZonesSeekChanged() found zone_seek_changed with Id: nope"), 1);
  EXPECT_EQ(cap.count("DEBUG roon] parseZonesSeekChanged() found zone_seek_changed with QueueTimeRemaining: 0"), 1);
  EXPECT_EQ(cap.count("DEBUG roon] parseZonesSeekChanged() found zone_seek_changed with SeekPosition: 5"), 1);
  EXPECT_EQ(zones().size(), 1u);
  const auto zone = zones().at("z1");
  EXPECT_EQ(zone.QueueTimeRemaining, 90);
  EXPECT_EQ(zone.NowPlaying.SeekPosition, 11);
  EXPECT_EQ(zone.NowPlaying.Length, 300);
  EXPECT_EQ(zone.NowPlaying.ImageKey, "img");
  EXPECT_EQ(zone.DisplayName, "Kitchen");

  // A missing value sets the field to 0.
  roon::parseZonesSeekChanged(json::parse(R"([{"zone_id":"z1","seek_position":null}])"));
  EXPECT_EQ(zones().at("z1").QueueTimeRemaining, 0);
  EXPECT_EQ(zones().at("z1").NowPlaying.SeekPosition, 0);

  std::string before = zonesText();
  // Waits for the second "updated" line so that the null update's logging is complete before the
  // log is cleared.
  ASSERT_TRUE(cap.waitFor("parseZonesSeekChanged() zone updated!", std::chrono::seconds(5), 2));
  cap.clear();
  roon::parseZonesSeekChanged(json::array());
  roon::parseZonesSeekChanged(json(nullptr));
  // The first entry (7) is valid, yet nothing is applied and no "found" line is logged, because
  // the 7.5 entry fails the decode of the whole list first.
  roon::parseZonesSeekChanged(json::parse(R"([{"zone_id":"z1","seek_position":7},{"zone_id":"z1","seek_position":7.5}])"));
  EXPECT_TRUE(cap.waitFor(
      "ERROR roon] parseZonesSeekChanged() unmarshalling json failed: cannot decode number 7.5 into field "
      "RoonZoneSeek.seek_position of type int32"));
  EXPECT_EQ(cap.count("found zone_seek_changed"), 0);
  EXPECT_EQ(zonesText(), before);
}

// Each non-list payload is rendered in the warning as the paired text, removes nothing, and still
// ends with the count line.
TEST_F(RoonModel, RemovalPayloadThatIsNotAListRemovesNothing) {
  roon::parseZones(json::parse(R"([{"zone_id":"z1"}])"));
  const std::pair<json, std::string> payloads[] = {
      {json("z1"), "z1"}, {json(5), "5"}, {json::parse(R"({"z1":true})"), "map[z1:true]"}, {json(nullptr), "<nil>"}};
  int count = 0;
  for (const auto& [payload, text] : payloads) {
    roon::parseZonesRemoved(payload);
    EXPECT_TRUE(cap.waitFor("WARN  roon] parseZonesRemoved() payload is not a list of zone ids: " + text)) << text;
    // It still ends with the count, as every removal does.
    EXPECT_TRUE(cap.waitFor("INFO  roon] parseZonesRemoved() number of zones: 1", std::chrono::seconds(5), ++count))
        << text;
  }
  EXPECT_EQ(cap.count("parseZonesRemoved() removing"), 0);
  EXPECT_EQ(zones().size(), 1u);
}

}  // namespace
