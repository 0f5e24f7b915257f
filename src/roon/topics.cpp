// The topic table: the whole model handed to the gateway on every run, which sends
// only what changed since the last value it was given for a topic.
#include <array>
#include <charconv>

#include "common/codec/codec.h"
#include "mqtt/mqtt.h"
#include "roon/model.h"

namespace roon {

using namespace detail;

namespace {

constexpr std::string_view kCoreDetected = "remote_control/v4/roon/Roon/coreDetected";
constexpr std::string_view kServerName = "remote_control/v4/roon/Roon/serverName";
constexpr std::string_view kServerUrl = "remote_control/v4/roon/Roon/serverUrl";
constexpr std::string_view kOutputsAvailable = "remote_control/v4/roon/Outputs/available";
constexpr std::string_view kZonesAvailable = "remote_control/v4/roon/Zones/available";
constexpr std::string_view kNoImage = "NO_IMAGE";

// Guards _publishedServerName and makes runs follow one another whole.
std::mutex updateLock;
// The core name last announced in the log; it decides only the Info lines.
std::string _publishedServerName;

// Each topic is always handed the same kind of value.
void publishText(std::string_view topic, std::string_view value) {
  mqtt::Publish(std::string(topic), mqtt::Payload(std::string(value)));
}
void publishInt(std::string_view topic, int32_t value) { mqtt::Publish(std::string(topic), mqtt::Payload(value)); }
void publishBool(std::string_view topic, bool value) { mqtt::Publish(std::string(topic), mqtt::Payload(value)); }

// Fixed notation with one fraction digit, rounded from the exact double with ties to
// even, as printf's "%.1f" in the C locale.
std::string oneDecimal(double v) {
  std::array<char, 400> buf;
  auto result = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed, 1);
  return std::string(buf.data(), result.ptr);
}

// "[", the entries joined by a comma and a blank, "]".
std::string listText(const std::vector<std::string>& entries) {
  std::string out = "[";
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i) out += ", ";
    out += entries[i];
  }
  return out + "]";
}

void publishCore(const RoonServer& server) {
  if (!server.DisplayName.empty()) {
    if (server.DisplayName != _publishedServerName) {
      log.Info("updateMqtt() publishing Roon server", server.DisplayName);
      _publishedServerName = server.DisplayName;
    }
    publishText(kCoreDetected, "true");
    publishText(kServerName, server.DisplayName);
    publishText(kServerUrl, server.ApiURL);
    return;
  }
  if (!_publishedServerName.empty()) {
    log.Info("updateMqtt() unpublish Roon server");
    _publishedServerName.clear();
  }
  publishText(kCoreDetected, "false");
  // Finds nothing cached after the first run without a core.
  mqtt::InvalidateCacheLine(std::string(kServerName));
  mqtt::InvalidateCacheLine(std::string(kServerUrl));
}

// The volume of the zone's first output entry; with an empty type only its
// availability, so that the values retained from before stay.
void publishVolume(const std::string& root, const RoonZone& zone) {
  if (zone.Outputs.empty()) return;
  const RoonVolume& volume = zone.Outputs.front().Volume;
  if (volume.Type.empty()) {
    publishBool(root + "/volume/available", false);
    return;
  }
  publishBool(root + "/volume/available", true);
  publishText(root + "/volume/type", volume.Type);
  publishText(root + "/volume/min", oneDecimal(volume.Min));
  publishText(root + "/volume/max", oneDecimal(volume.Max));
  publishText(root + "/volume/hard_limit_min", oneDecimal(volume.HardLimitMin));
  publishText(root + "/volume/hard_limit_max", oneDecimal(volume.HardLimitMax));
  publishText(root + "/volume/soft_limit", oneDecimal(volume.SoftLimit));
  publishText(root + "/volume/step", oneDecimal(volume.Step));
  publishText(root + "/volume/value", oneDecimal(volume.Value));
  publishBool(root + "/volume/is_muted", volume.IsMuted);
}

// The zone's output entries as a JSON array; null for a zone without outputs.
std::string zoneOutputsText(const RoonZone& zone) {
  if (zone.Outputs.empty()) return "null";
  std::vector<toutputinfo> entries;
  entries.reserve(zone.Outputs.size());
  for (const auto& output : zone.Outputs) entries.push_back({output.DisplayName, output.OutputId});
  return codec::encode(entries);
}

void publishZone(const std::string& id, const RoonZone& zone) {
  const std::string root = std::string(kZonesTopicRoot) + id;
  const RoonNowPlaying& playing = zone.NowPlaying;
  publishText(root + "/name", zone.DisplayName);
  publishText(root + "/state", zone.State);
  publishInt(root + "/queue_items_remaining", zone.QueueItemsRemaining);
  publishInt(root + "/queue_time_remaining", zone.QueueTimeRemaining);
  publishBool(root + "/is_previous_allowed", zone.IsPreviousAllowed);
  publishBool(root + "/is_next_allowed", zone.IsNextAllowed);
  publishBool(root + "/is_pause_allowed", zone.IsPauseAllowed);
  publishBool(root + "/is_play_allowed", zone.IsPlayAllowed);
  publishBool(root + "/is_seek_allowed", zone.IsSeekAllowed);
  publishBool(root + "/settings/autoRadio", zone.Settings.AutoRadio);
  publishText(root + "/settings/loop", zone.Settings.Loop);
  publishBool(root + "/settings/shuffle", zone.Settings.Shuffle);
  publishInt(root + "/nowPlaying/length", playing.Length);
  publishInt(root + "/nowPlaying/seekPosition", playing.SeekPosition);
  publishText(root + "/nowPlaying/song", playing.ThreeLine.Line1);
  publishText(root + "/nowPlaying/artist", playing.ThreeLine.Line2);
  publishText(root + "/nowPlaying/album", playing.ThreeLine.Line3);
  publishText(root + "/nowPlaying/imageKey", playing.ImageKey.empty() ? kNoImage : playing.ImageKey);
  publishVolume(root, zone);
  publishText(root + "/outputs", zoneOutputsText(zone));
}

}  // namespace

void updateMqtt() {
  std::lock_guard update(updateLock);
  log.Debug("updateMqtt()");

  // Copies, one lock at a time: no model lock is held while the gateway waits for
  // the broker.
  RoonServer server;
  std::map<std::string, RoonZone> zones;
  std::map<std::string, RoonOutput> outputs;
  {
    std::lock_guard lock(serverLock);
    server = _roonServer;
  }
  {
    std::lock_guard lock(zonesLock);
    zones = _roonZones;
  }
  {
    std::lock_guard lock(outputsLock);
    outputs = _roonOutputs;
  }

  publishCore(server);
  for (const auto& [id, zone] : zones) publishZone(id, zone);

  // The maps keep their ids in ascending byte order, the order of both lists.
  std::vector<std::string> zoneEntries;
  for (const auto& [id, zone] : zones) {
    log.Debug("updateMqtt() ranging _roonZones k:", id);
    log.Debug("updateMqtt() ranging _roonZones v:", zone);
    zoneEntries.push_back(codec::encode(tzoneinfo{zone.DisplayName, zone.Id}));
  }
  std::vector<std::string> outputEntries;
  for (const auto& [id, output] : outputs) {
    log.Debug("updateMqtt() ranging _roonOutputs k:", id);
    log.Debug("updateMqtt() ranging _roonOutputs v:", output);
    outputEntries.push_back(codec::encode(toutputinfo{output.DisplayName, output.Id}));
  }
  log.Debug("updateMqtt() available outputs:", outputEntries);
  publishText(kOutputsAvailable, listText(outputEntries));
  log.Debug("updateMqtt() available zones:", zoneEntries);
  publishText(kZonesAvailable, listText(zoneEntries));
}

}  // namespace roon
