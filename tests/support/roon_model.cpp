/*
 * Builds JSON text for Roon zones and outputs from integer indices alone. Every value is picked
 * from fixed lists or produced by hex() from the index, so the same index always gives the same
 * text. As a result, zones(), outputs() and a zone's own output list agree on ids, names and
 * states. zone() embeds output() for each of its outputs, and zones() and outputs() join these in
 * index order. filledList() grows a list until a byte budget is reached.
 */
#include "support/roon_model.h"

#include <array>
#include <cstdint>
#include <cstdio>

namespace testsupport::roonmodel {

namespace {

constexpr std::array kRooms{"Living Room", "Kitchen",  "Study",     "Bedroom", "Garden", "Dining Room",
                            "Bathroom",    "Hallway",  "Office",    "Garage",  "Attic",  "Guest Room"};
constexpr std::array kDevices{"Bluesound NODE", "KEF LS50 Wireless II", "Sonos Five", "Naim Uniti Atom",
                              "HiFiBerry DAC2 Pro", "Linn Majik DSM", "RoonReady Streamer"};
constexpr std::array kSongs{"So What",         "Blue in Green", "Teardrop",       "Windowlicker",
                            "Pyramid Song",    "Hyperballad",   "Clair de Lune",  "Gymnopédie No. 1",
                            "A Love Supreme",  "Tin Pan Alley", "Strange Fruit",  "Riders on the Storm"};
constexpr std::array kArtists{"Miles Davis", "Massive Attack", "Aphex Twin", "Radiohead", "Björk",
                              "Claude Debussy", "Erik Satie", "John Coltrane", "Stevie Ray Vaughan"};
constexpr std::array kAlbums{"Kind of Blue", "Mezzanine", "Windowlicker EP", "Amnesiac", "Post",
                             "Suite bergamasque", "Trois Gymnopédies", "A Love Supreme", "Texas Flood"};
constexpr std::array kStates{"playing", "paused", "stopped", "loading"};

// Hex digits that look like the ids and image keys the core hands out.
std::string hex(uint32_t seed, int digits) {
  // Mixes the seed once, then in each round shifts and xors the state and takes its low four bits
  // as one digit; equal seeds always give equal strings.
  std::string out;
  uint32_t x = seed * 2654435761u + 12345u;
  for (int i = 0; i < digits; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out += "0123456789abcdef"[x & 15];
  }
  return out;
}

std::string name(int index) {
  // Rooms repeat with a number once the list runs out: with 12 rooms, index 2 is "Study" and index
  // 14 is "Study 2" (floor 1).
  std::string room = kRooms[static_cast<std::size_t>(index) % kRooms.size()];
  int floor = index / static_cast<int>(kRooms.size());
  return floor == 0 ? room : room + " " + std::to_string(floor + 1);
}

}  // namespace

// Zone seeds are odd and output seeds start at 100000; the differing prefixes already keep any
// zone id from equalling an output id.
std::string zoneId(int zone) { return "1601" + hex(static_cast<uint32_t>(zone) * 2 + 1, 32); }
std::string outputId(int zone, int k) {
  // For example, zone 2, output 1 uses seed 2*64+1+100000 = 100129.
  return "1701" + hex(static_cast<uint32_t>(zone) * 64 + static_cast<uint32_t>(k) + 100000, 32);
}

std::string output(int zoneIndex, int k, const Shape& shape) {
  const std::string device = kDevices[static_cast<std::size_t>(zoneIndex + k) % kDevices.size()];
  std::string group = "[";
  // The group lists every output of this zone followed by the first output of the zone with the
  // next index.
  for (int j = 0; j < shape.outputsPerZone; ++j) group += (j ? ",\"" : "\"") + outputId(zoneIndex, j) + "\"";
  group += ",\"" + outputId(zoneIndex + 1, 0) + "\"]";
  char volume[200];
  std::snprintf(volume, sizeof volume,
                "{\"type\":\"number\",\"min\":0,\"max\":100,\"value\":%d,\"step\":1,\"is_muted\":%s,"
                "\"hard_limit_min\":0,\"hard_limit_max\":100,\"soft_limit\":100}",
                (zoneIndex * 7 + k) % 101, zoneIndex % 5 == 0 ? "true" : "false");
  return "{\"output_id\":\"" + outputId(zoneIndex, k) + "\",\"zone_id\":\"" + zoneId(zoneIndex) +
         "\",\"can_group_with_output_ids\":" + group + ",\"display_name\":\"" + name(zoneIndex) +
         (k ? " " + std::to_string(k + 1) : std::string()) + "\",\"state\":\"" +
         kStates[static_cast<std::size_t>(zoneIndex) % kStates.size()] +
         "\",\"source_controls\":[{\"control_key\":\"1\",\"display_name\":\"" + device +
         "\",\"supports_standby\":true,\"status\":\"selected\"}],\"volume\":" + volume + "}";
}

std::string zone(int index, const Shape& shape) {
  const auto at = [index](const auto& list, int shift = 0) {
    // shift offsets the lists against each other: index 10 gives song 10 "Strange Fruit", artist
    // 11 % 9 = 2 "Aphex Twin" and album 12 % 9 = 3 "Amnesiac".
    return std::string(list[static_cast<std::size_t>(index + shift) % list.size()]);
  };
  const std::string song = at(kSongs), artist = at(kArtists, 1), album = at(kAlbums, 2);
  std::string outputs = "[";
  // The exact text output() returns, so each zone's entries match those in outputs().
  for (int k = 0; k < shape.outputsPerZone; ++k) outputs += (k ? "," : "") + output(index, k, shape);
  outputs += "]";
  // The derived numbers stay within ranges: queue items 3..42, queue time 600..9599, seek 0..239
  // and length 180..479.
  return "{\"zone_id\":\"" + zoneId(index) + "\",\"display_name\":\"" + name(index) + "\",\"outputs\":" + outputs +
         ",\"state\":\"" + at(kStates) +
         "\",\"is_next_allowed\":true,\"is_previous_allowed\":true,\"is_pause_allowed\":true,"
         "\"is_play_allowed\":false,\"is_seek_allowed\":true,\"queue_items_remaining\":" +
         std::to_string(3 + index % 40) + ",\"queue_time_remaining\":" + std::to_string(600 + index * 37 % 9000) +
         ",\"settings\":{\"loop\":\"disabled\",\"shuffle\":false,\"auto_radio\":true},\"now_playing\":{"
         "\"seek_position\":" +
         std::to_string(index * 13 % 240) + ",\"length\":" + std::to_string(180 + index % 300) +
         ",\"one_line\":{\"line1\":\"" + song + " - " + artist + "\"},\"two_line\":{\"line1\":\"" + song +
         "\",\"line2\":\"" + artist + "\"},\"three_line\":{\"line1\":\"" + song + "\",\"line2\":\"" + artist +
         "\",\"line3\":\"" + album + "\"},\"image_key\":\"" + hex(static_cast<uint32_t>(index) + 7000, 32) +
         "\",\"artist_image_keys\":[\"" + hex(static_cast<uint32_t>(index) + 9000, 32) + "\"]}}";
}

std::string zones(const Shape& shape) {
  std::string out = "[";
  // Every element after the first gets a leading comma.
  for (int i = 0; i < shape.zones; ++i) out += (i ? "," : "") + zone(i, shape);
  return out + "]";
}

std::string outputs(const Shape& shape) {
  std::string out = "[";
  for (int i = 0; i < shape.zones; ++i) {
    // Zone-major order; only the very first pair (0, 0) goes without a comma.
    for (int k = 0; k < shape.outputsPerZone; ++k) out += (i || k ? "," : "") + output(i, k, shape);
  }
  return out + "]";
}

std::string filledList(const std::string& key, const std::function<std::string(int)>& element,
                       std::size_t maxBytes, const std::string& open, const std::string& close) {
  // element(0) is added without a size check, so the result exceeds maxBytes when that element
  // alone does not fit.
  std::string value = "{\"" + key + "\":" + open + "[" + element(0);
  // Reserves room for close plus the closing "]" and "}".
  const std::size_t end = close.size() + 2;
  for (int i = 1;; ++i) {
    std::string next = "," + element(i);
    // Stops at the first element that does not fit. With key "zones", 10-byte elements and
    // maxBytes 50: 20+11+2 fits, 31+11+2 fits, 42+11+2 = 55 does not, leaving three elements in 44
    // bytes. Each step adds at least the comma, so the loop ends.
    if (value.size() + next.size() + end > maxBytes) break;
    value += next;
  }
  return value + "]" + close + "}";
}

}  // namespace testsupport::roonmodel
