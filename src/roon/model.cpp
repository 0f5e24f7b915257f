#include "roon/model.h"

#include <bit>
#include <type_traits>

#include "common/codec/codec.h"
#include "mqtt/mqtt.h"

namespace roon {

namespace detail {

logger::Logger log;
std::mutex serverLock;
std::mutex zonesLock;
std::mutex outputsLock;
RoonServer _roonServer;
std::map<std::string, RoonZone> _roonZones;
std::map<std::string, RoonOutput> _roonOutputs;

}  // namespace detail

bool RoonVolume::operator==(const RoonVolume& other) const {
  auto same = []<class T>(const T& a, const T& b) {
    if constexpr (std::is_same_v<T, double>) {
      return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b);
    } else {
      return a == b;
    }
  };
  return std::apply([&](const auto&... field) { return (same(this->*field.member, other.*field.member) && ...); },
                    fields());
}

using namespace detail;

namespace {

// Decodes a handler's payload; a misfit is logged after failureText and
// leaves target as it was.
template <class T>
bool decodePayload(const nlohmann::json& payload, T& target, std::string_view failureText) {
  auto err = codec::decode(payload, target);
  if (err) log.Error(failureText, *err);
  return !err;
}

}  // namespace

void parseRoonPaired(const nlohmann::json& payload) {
  RoonServer server;
  if (!decodePayload(payload, server, "parseRoonPaired() unmarshalling json failed:")) return;
  log.Info("parseRoonPaired()", server.DisplayName);
  log.Info("parseRoonPaired()", server.Version);
  log.Info("parseRoonPaired()", server.ApiURL);
  std::lock_guard lock(serverLock);
  _roonServer = std::move(server);
}

void parseZones(const nlohmann::json& payload) {
  std::lock_guard lock(zonesLock);
  std::vector<RoonZone> zones;
  if (!decodePayload(payload, zones, "parseZones() unmarshalling json failed:")) return;
  for (auto& zone : zones) {
    log.Debug("parseZones() adding/updating zone:", zone.DisplayName);
    std::string id = zone.Id;
    _roonZones[id] = std::move(zone);
  }
  log.Info("parseZones() number of zones:", _roonZones.size());
}

void parseOutputs(const nlohmann::json& payload) {
  std::lock_guard lock(outputsLock);
  std::vector<RoonOutput> outputs;
  if (!decodePayload(payload, outputs, "parseOutputs() unmarshalling json failed:")) return;
  _roonOutputs.clear();
  for (auto& output : outputs) {
    log.Debug("parseOutputs() adding/updating output:", output.DisplayName);
    std::string id = output.Id;
    _roonOutputs[id] = std::move(output);
  }
  log.Info("parseOutputs() number of outputs:", _roonOutputs.size());
}

void parseZonesSeekChanged(const nlohmann::json& payload) {
  std::lock_guard lock(zonesLock);
  zones_seek_changed seeks;
  if (!decodePayload(payload, seeks, "parseZonesSeekChanged() unmarshalling json failed:")) return;
  if (!seeks.empty()) {
    log.Debug("parseZonesSeekChanged() found zone_seek_changed with Id:", seeks[0].Id);
    log.Debug("parseZonesSeekChanged() found zone_seek_changed with QueueTimeRemaining:",
              seeks[0].QueueTimeRemaining);
    log.Debug("parseZonesSeekChanged() found zone_seek_changed with SeekPosition:", seeks[0].SeekPosition);
  }
  for (const auto& seek : seeks) {
    // A seek entry never creates a zone.
    auto zone = _roonZones.find(seek.Id);
    if (zone == _roonZones.end()) continue;
    log.Debug("parseZonesSeekChanged() zone updated!");
    zone->second.QueueTimeRemaining = seek.QueueTimeRemaining;
    zone->second.NowPlaying.SeekPosition = seek.SeekPosition;
  }
}

void parseZonesRemoved(const nlohmann::json& payload) {
  std::lock_guard lock(zonesLock);
  if (!payload.is_array()) {
    log.Warn("parseZonesRemoved() payload is not a list of zone ids:", payload);
    log.Info("parseZonesRemoved() number of zones:", _roonZones.size());
    return;
  }
  for (const auto& element : payload) {
    if (!element.is_string()) {
      log.Warn("parseZonesRemoved() skipping a zone id that is not a text:", element);
      continue;
    }
    const auto& id = element.get_ref<const std::string&>();
    log.Info("parseZonesRemoved() removing", id);
    _roonZones.erase(id);
    // A plain prefix: the topics of zones whose id begins with this one go too, and
    // the next publishing pass sends those again.
    mqtt::InvalidateCacheLine(std::string(kZonesTopicRoot) + id);
  }
  log.Info("parseZonesRemoved() number of zones:", _roonZones.size());
}

}  // namespace roon
