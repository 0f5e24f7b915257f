/*
 * Turns the extension's messages into the package's model: the paired server, the zone table and
 * the output table, each changed under its own lock from State. Zones are upserted, and a list is
 * refused whole if it would break the table's count or byte limits. Each output list replaces the
 * output table whole. Seek messages patch only zones already known, and removals erase zones and
 * make the gateway forget their topics. Every parser returns without any change when its payload
 * fails to decode.
 */
#include "roon/model.h"

#include <bit>
#include <optional>
#include <string_view>
#include <type_traits>

#include "common/codec/codec.h"
#include "mqtt/mqtt.h"
#include "roon/internal.h"

namespace roon {

// Doubles compare by bit pattern, so two NaNs with the same bits are equal and 0.0 differs from
// -0.0; every other field uses its own ==.
bool RoonVolume::operator==(const RoonVolume& other) const {
  auto same = []<class T>(const T& a, const T& b) {
    if constexpr (std::is_same_v<T, double>) {
      return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b);
    } else {
      return a == b;
    }
  };
  // Folds over every field descriptor in fields(), stopping at the first member that differs.
  return std::apply([&](const auto&... field) { return (same(this->*field.member, other.*field.member) && ...); },
                    fields());
}

using namespace detail;

// A payload that does not decode leaves the old server record; one that does replaces the record
// whole, under serverLock, after the three Info lines.
void parseRoonPaired(const nlohmann::json& payload) {
  State& s = state();
  auto server = codec::decodeOrLog<RoonServer>(payload, s.log, "parseRoonPaired() unmarshalling json failed:");
  if (!server) return;
  s.log.Info("parseRoonPaired()", server->DisplayName);
  s.log.Info("parseRoonPaired()", server->Version);
  s.log.Info("parseRoonPaired()", server->ApiURL);
  locks::MutexLock lock(s.serverLock);
  s._roonServer = std::move(*server);
}

namespace {

// Why the table cannot take these zones, upserted in list order, if it cannot.
std::optional<std::string> zonesRefused(const std::map<std::string, RoonZone>& table,
                                        const std::vector<RoonZone>& zones) {
  // The entry that stays for each id: the last one with it.
  std::map<std::string_view, const RoonZone*> incoming;
  // One over-long id refuses the whole list before any size is summed.
  for (const auto& zone : zones) {
    if (zone.Id.size() > kMaxZoneIdBytes) {
      return "a zone id of " + std::to_string(zone.Id.size()) + " bytes, more than " +
             std::to_string(kMaxZoneIdBytes);
    }
    // A repeated id overwrites the pointer, so the later entry is the one measured, just as the
    // upsert loop keeps the later one.
    incoming[zone.Id] = &zone;
  }
  // Example: a table {a, b} and a list [b, c, c] give incoming {b, c}; a stays from the table, so
  // count is 3, and bytes sum the new b, the last c and the old a, never the old b.
  std::size_t count = incoming.size();
  std::size_t bytes = 0;
  for (const auto& [id, zone] : incoming) bytes += codec::footprint(*zone);
  for (const auto& [id, zone] : table) {
    if (incoming.contains(id)) continue;
    ++count;
    bytes += codec::footprint(zone);
  }
  // Strict comparisons: exactly kMaxZones zones, or exactly kMaxZonesBytes bytes, still pass.
  if (count > kMaxZones) {
    return "the table would hold " + std::to_string(count) + " zones, more than " + std::to_string(kMaxZones);
  }
  if (bytes > kMaxZonesBytes) {
    return "the table's zones would take " + std::to_string(bytes) + " bytes, more than " +
           std::to_string(kMaxZonesBytes);
  }
  return std::nullopt;
}

}  // namespace

// zonesLock is held from the size check through the upserts, so the limits are judged against the
// same table that is then changed.
void parseZones(const nlohmann::json& payload) {
  State& s = state();
  locks::MutexLock lock(s.zonesLock);
  constexpr std::string_view failed = "parseZones() unmarshalling json failed:";
  // Refused before any zone is made.
  if (payload.is_array() && payload.size() > kMaxZones) {
    s.log.Error(failed, std::to_string(payload.size()) + " zones in one message, more than the " +
                            std::to_string(kMaxZones) + " the table may hold");
    return;
  }
  auto zones = codec::decodeOrLog<std::vector<RoonZone>>(payload, s.log, failed);
  if (!zones) return;
  // All or nothing: a refused list leaves every zone as it was.
  if (auto refused = zonesRefused(s._roonZones, *zones)) {
    s.log.Error(failed, *refused);
    return;
  }
  for (auto& zone : *zones) {
    s.log.Debug("parseZones() adding/updating zone:", zone.DisplayName);
    // The key is copied first so that it does not depend on the zone being moved from.
    std::string id = zone.Id;
    s._roonZones[id] = std::move(zone);
  }
  s.log.Info("parseZones() number of zones:", s._roonZones.size());
}

// No limits are checked here; a failed decode keeps the old outputs, and a decoded list, even an
// empty one, replaces them all.
void parseOutputs(const nlohmann::json& payload) {
  State& s = state();
  locks::MutexLock lock(s.outputsLock);
  auto outputs =
      codec::decodeOrLog<std::vector<RoonOutput>>(payload, s.log, "parseOutputs() unmarshalling json failed:");
  if (!outputs) return;
  s._roonOutputs.clear();
  for (auto& output : *outputs) {
    s.log.Debug("parseOutputs() adding/updating output:", output.DisplayName);
    std::string id = output.Id;
    s._roonOutputs[id] = std::move(output);
  }
  s.log.Info("parseOutputs() number of outputs:", s._roonOutputs.size());
}

void parseZonesSeekChanged(const nlohmann::json& payload) {
  State& s = state();
  locks::MutexLock lock(s.zonesLock);
  auto decoded =
      codec::decodeOrLog<zones_seek_changed>(payload, s.log, "parseZonesSeekChanged() unmarshalling json failed:");
  if (!decoded) return;
  const zones_seek_changed& seeks = *decoded;
  // Only the first entry is logged in detail; every entry is applied below.
  if (!seeks.empty()) {
    s.log.Debug("parseZonesSeekChanged() found zone_seek_changed with Id:", seeks[0].Id);
    s.log.Debug("parseZonesSeekChanged() found zone_seek_changed with QueueTimeRemaining:",
              seeks[0].QueueTimeRemaining);
    s.log.Debug("parseZonesSeekChanged() found zone_seek_changed with SeekPosition:", seeks[0].SeekPosition);
  }
  for (const auto& seek : seeks) {
    // A seek entry never creates a zone.
    auto zone = s._roonZones.find(seek.Id);
    if (zone == s._roonZones.end()) continue;
    s.log.Debug("parseZonesSeekChanged() zone updated!");
    zone->second.QueueTimeRemaining = seek.QueueTimeRemaining;
    zone->second.NowPlaying.SeekPosition = seek.SeekPosition;
  }
}

void parseZonesRemoved(const nlohmann::json& payload) {
  State& s = state();
  locks::MutexLock lock(s.zonesLock);
  // A payload that is not a list changes nothing.
  if (!payload.is_array()) {
    s.log.Warn("parseZonesRemoved() payload is not a list of zone ids:", payload);
    s.log.Info("parseZonesRemoved() number of zones:", s._roonZones.size());
    return;
  }
  for (const auto& element : payload) {
    if (!element.is_string()) {
      s.log.Warn("parseZonesRemoved() skipping a zone id that is not a text:", element);
      continue;
    }
    const auto& id = element.get_ref<const std::string&>();
    s.log.Info("parseZonesRemoved() removing", id);
    // Erasing an id that is not in the table changes nothing there, yet its topic prefix is still
    // invalidated.
    s._roonZones.erase(id);
    // A plain prefix: the topics of zones whose id begins with this one go too, and
    // the next publishing pass sends those again.
    mqtt::InvalidateCacheLine(std::string(kZonesTopicRoot) + id);
  }
  s.log.Info("parseZonesRemoved() number of zones:", s._roonZones.size());
}

}  // namespace roon
