// Values of any shape through the bridge's parser: a message whose records would not
// fit the model's limits is refused whole, and the model and its topics stay as they
// were; a real model of hundreds of zones loads.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "common/codec/codec.h"
#include "roon/bridge_fixture.h"
#include "roon/internal.h"
#include "roon/model.h"
#include "support/roon_model.h"

namespace {

using nlohmann::json;
using namespace roontest;

// {"<key>":[element(0),element(1),...]} of the reader's limit.
std::string mibValue(const std::string& key, const std::function<std::string(int)>& element,
                     const std::string& open = "", const std::string& close = "") {
  // open and close wrap the filled list, so the same builder can place the list inside a zone
  // record as well as at the top of the message.
  return testsupport::roonmodel::filledList(key, element, codec::kMaxValueBytes, open, close);
}

// Snapshots zones, then outputs, as id=encoded lines. The inner scope releases zonesLock before
// outputsLock is taken, so the two locks are never held together.
std::string modelText() {
  auto& s = roon::detail::state();
  std::string out;
  {
    locks::MutexLock lock(s.zonesLock);
    for (const auto& [id, zone] : s._roonZones) out += id + "=" + codec::encode(zone) + "\n";
  }
  locks::MutexLock lock(s.outputsLock);
  for (const auto& [id, output] : s._roonOutputs) out += id + "=" + codec::encode(output) + "\n";
  return out;
}

// Reuses BridgeTest for the log capture, the probe, and the retained and full helpers.
class RoonShapes : public BridgeTest {};

TEST_F(RoonShapes, AMiBOfEmptyRecordsIsRefusedWholeForEveryKind) {
  // Seeds one zone with an output and a volume, so there are retained topics that a leaking
  // refusal would change. The volume value 20 is published as "20.0".
  roon::parser(json::parse(
      R"({"zones":[{"zone_id":"kept","display_name":"Kept","outputs":[{"output_id":"o1","display_name":"Out",)"
      R"("volume":{"type":"number","value":20}}]}],"outputs":[{"output_id":"o1","display_name":"Out"}]})"));
  ASSERT_EQ(retained("remote_control/v4/roon/Zones/kept/volume/value"), "20.0");
  const std::string model = modelText();
  // These topics would change if any refused message reached the model or the publishing pass;
  // their retained values are kept for comparison.
  const char* topics[] = {"Zones/kept/name", "Zones/kept/outputs", "Zones/available", "Outputs/available"};
  std::vector<std::optional<std::string>> before;
  for (const char* t : topics) before.push_back(retained(std::string("remote_control/v4/roon/") + t));

  const std::string kZones = "parseZones() unmarshalling json failed:";
  const auto empty = [](int) { return std::string("{}"); };
  const auto distinct = [](int i) { return "{\"zone_id\":\"z" + std::to_string(i) + "\"}"; };
  struct Case {
    const char* name;
    std::string value;
    std::string failed;  // the handler's failure text
    std::string reason;  // found in the decoder's text that follows it
  };
  // Each case fills a single list to the reader's limit at a different depth: top-level zones,
  // zones with distinct ids (where the 1024-zone check fires first), one zone's outputs, one
  // zone's artist image keys, the outputs list, and seek entries. reason is a substring because
  // the decoder's text continues after the "(".
  const Case cases[] = {
      {"empty zones", mibValue("zones", empty), kZones, "zones in one message, more than the 1024 the table may hold"},
      {"zones of distinct ids", mibValue("zones_added", distinct),
       kZones, "zones in one message, more than the 1024 the table may hold"},
      {"one zone's outputs", mibValue("zones_changed", empty, R"([{"zone_id":"kept","outputs":)", "}]"),
       kZones, "cannot decode array into field RoonZone.outputs of type list of RoonZoneOutput ("},
      {"one zone's artist image keys",
       mibValue("zones", [](int) { return std::string("\"\""); }, R"([{"zone_id":"kept","now_playing":{"artist_image_keys":)",
                "}}]"),
       kZones, "cannot decode array into field RoonZone.now_playing.artist_image_keys of type list of string ("},
      {"empty outputs", mibValue("outputs", empty),
       "parseOutputs() unmarshalling json failed:", "cannot decode array into value of type list of RoonOutput ("},
      {"empty seek entries", mibValue("zones_seek_changed", empty),
       "parseZonesSeekChanged() unmarshalling json failed:",
       "cannot decode array into value of type list of RoonZoneSeek ("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cap.clear();
    roon::parser(json::parse(c.value));
    auto lines = cap.linesWith("ERROR roon] " + c.failed + " ");
    // Exactly one error line is expected, so a refused message is reported once, not once per
    // element.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(c.reason), std::string::npos) << lines[0];
    EXPECT_EQ(modelText(), model);
    for (std::size_t i = 0; i < std::size(topics); ++i) {
      EXPECT_EQ(retained(std::string("remote_control/v4/roon/") + topics[i]), before[i]) << topics[i];
    }
  }
}

// A model of 400 zones, each with an output, as a large real system reports it.
TEST_F(RoonShapes, ARealModelOfHundredsOfZonesLoads) {
  // 400 zones with one output each.
  const testsupport::roonmodel::Shape shape{400, 1};
  const std::string zones = testsupport::roonmodel::zones(shape);
  const std::string outputs = testsupport::roonmodel::outputs(shape);
  roon::parser(json::parse("{\"zones\":" + zones + "}"));
  roon::parser(json::parse("{\"outputs\":" + outputs + "}"));
  EXPECT_EQ(cap.count("INFO  roon] parseZones() number of zones: 400"), 1);
  EXPECT_EQ(cap.count("INFO  roon] parseOutputs() number of outputs: 400"), 1);
  EXPECT_EQ(cap.count("ERROR roon]"), 0);
  const std::string last = testsupport::roonmodel::zoneId(399);
  // The last zone's outputs topic is among the final things published for the zones, so seeing it
  // on the broker shows the publishing pass reached the end. 30s allows for the size of the model.
  EXPECT_TRUE(probe->waitFor(full("remote_control/v4/roon/Zones/" + last + "/outputs"),
                             R"([{"display_name":"Bedroom 34","id":")" + testsupport::roonmodel::outputId(399, 0) + "\"}]",
                             30s));
  auto available = retained("remote_control/v4/roon/Zones/available");
  ASSERT_TRUE(available);
  std::size_t entries = 0;
  // Counts occurrences of "id": to find how many entries the retained list holds, without parsing
  // it.
  for (auto at = available->find("\"id\":"); at != std::string::npos; at = available->find("\"id\":", at + 1)) ++entries;
  EXPECT_EQ(entries, 400u);
  std::printf("400 zones: %zu bytes of zones, %zu of outputs\n", zones.size(), outputs.size());
}

}  // namespace
