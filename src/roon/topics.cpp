// The topic table: the whole model handed to the gateway on every run, which sends
// only what changed since the last value it was given for a topic.
#include <array>
#include <charconv>
#include <optional>

#include "common/codec/codec.h"
#include "mqtt/mqtt.h"
#include "roon/internal.h"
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

// Brings `seen` in line with `model`, whose lock the caller holds: copies only the
// records that differ, drops the ones that are gone, and returns the new or changed
// ones, whose entry texts the caller makes after releasing the lock.
template <class Record>
std::vector<typename SeenMap<Record>::value_type*> refresh(SeenMap<Record>& seen,
                                                           const std::map<std::string, Record>& model) {
  std::vector<typename SeenMap<Record>::value_type*> changed;
  auto s = seen.begin();
  for (const auto& [id, record] : model) {
    while (s != seen.end() && s->first < id) s = seen.erase(s);
    if (s == seen.end() || s->first != id) {
      s = seen.emplace_hint(s, id, Seen<Record>{record, {}});
    } else if (!(s->second.record == record)) {
      s->second.record = record;
    } else {
      ++s;
      continue;
    }
    changed.push_back(&*s);
    ++s;
  }
  seen.erase(s, seen.end());
  return changed;
}

// Each topic is always handed the same kind of value.
void publishText(const std::string& topic, std::string value) { mqtt::Publish(topic, mqtt::Payload(std::move(value))); }
void publishInt(const std::string& topic, int32_t value) { mqtt::Publish(topic, mqtt::Payload(value)); }
void publishBool(const std::string& topic, bool value) { mqtt::Publish(topic, mqtt::Payload(value)); }

// A zone's topics, built one after another in one buffer.
class ZoneTopic {
 public:
  explicit ZoneTopic(const std::string& id) : topic_(kZonesTopicRoot) {
    topic_ += id;
    rootSize_ = topic_.size();
  }
  const std::string& operator()(std::string_view suffix) {
    topic_.resize(rootSize_);
    topic_ += suffix;
    return topic_;
  }

 private:
  std::string topic_;
  size_t rootSize_;
};

// Fixed notation with one fraction digit, rounded from the exact double with ties to
// even, as printf's "%.1f" in the C locale.
std::string oneDecimal(double v) {
  std::array<char, 400> buf;
  auto result = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed, 1);
  return std::string(buf.data(), result.ptr);
}

// "[", the entries joined by a comma and a blank, "]".
template <class Record>
std::string listText(const SeenMap<Record>& seen) {
  std::string out = "[";
  bool first = true;
  for (const auto& [id, s] : seen) {
    if (!first) out += ", ";
    first = false;
    out += s.entry;
  }
  return out + "]";
}

// The entry texts, for the Debug line only.
template <class Record>
std::vector<std::string_view> entryTexts(const SeenMap<Record>& seen) {
  std::vector<std::string_view> entries;
  entries.reserve(seen.size());
  for (const auto& [id, s] : seen) entries.push_back(s.entry);
  return entries;
}

void publishCore(State& s, const RoonServer& server) REQUIRES(s.updateLock) {
  if (!server.DisplayName.empty()) {
    if (server.DisplayName != s._publishedServerName) {
      s.log.Info("updateMqtt() publishing Roon server", server.DisplayName);
      s._publishedServerName = server.DisplayName;
    }
    publishText(std::string(kCoreDetected), "true");
    publishText(std::string(kServerName), server.DisplayName);
    publishText(std::string(kServerUrl), server.ApiURL);
    return;
  }
  if (!s._publishedServerName.empty()) {
    s.log.Info("updateMqtt() unpublish Roon server");
    s._publishedServerName.clear();
  }
  publishText(std::string(kCoreDetected), "false");
  // Finds nothing cached after the first run without a core.
  mqtt::InvalidateCacheLine(std::string(kServerName));
  mqtt::InvalidateCacheLine(std::string(kServerUrl));
}

// The volume of the zone's first output entry; with an empty type only its
// availability, so that the values retained from before stay.
void publishVolume(ZoneTopic& topic, const RoonZone& zone) {
  if (zone.Outputs.empty()) return;
  const RoonVolume& volume = zone.Outputs.front().Volume;
  if (volume.Type.empty()) {
    publishBool(topic("/volume/available"), false);
    return;
  }
  publishBool(topic("/volume/available"), true);
  publishText(topic("/volume/type"), volume.Type);
  publishText(topic("/volume/min"), oneDecimal(volume.Min));
  publishText(topic("/volume/max"), oneDecimal(volume.Max));
  publishText(topic("/volume/hard_limit_min"), oneDecimal(volume.HardLimitMin));
  publishText(topic("/volume/hard_limit_max"), oneDecimal(volume.HardLimitMax));
  publishText(topic("/volume/soft_limit"), oneDecimal(volume.SoftLimit));
  publishText(topic("/volume/step"), oneDecimal(volume.Step));
  publishText(topic("/volume/value"), oneDecimal(volume.Value));
  publishBool(topic("/volume/is_muted"), volume.IsMuted);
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
  ZoneTopic topic(id);
  const RoonNowPlaying& playing = zone.NowPlaying;
  publishText(topic("/name"), zone.DisplayName);
  publishText(topic("/state"), zone.State);
  publishInt(topic("/queue_items_remaining"), zone.QueueItemsRemaining);
  publishInt(topic("/queue_time_remaining"), zone.QueueTimeRemaining);
  publishBool(topic("/is_previous_allowed"), zone.IsPreviousAllowed);
  publishBool(topic("/is_next_allowed"), zone.IsNextAllowed);
  publishBool(topic("/is_pause_allowed"), zone.IsPauseAllowed);
  publishBool(topic("/is_play_allowed"), zone.IsPlayAllowed);
  publishBool(topic("/is_seek_allowed"), zone.IsSeekAllowed);
  publishBool(topic("/settings/autoRadio"), zone.Settings.AutoRadio);
  publishText(topic("/settings/loop"), zone.Settings.Loop);
  publishBool(topic("/settings/shuffle"), zone.Settings.Shuffle);
  publishInt(topic("/nowPlaying/length"), playing.Length);
  publishInt(topic("/nowPlaying/seekPosition"), playing.SeekPosition);
  publishText(topic("/nowPlaying/song"), playing.ThreeLine.Line1);
  publishText(topic("/nowPlaying/artist"), playing.ThreeLine.Line2);
  publishText(topic("/nowPlaying/album"), playing.ThreeLine.Line3);
  publishText(topic("/nowPlaying/imageKey"), playing.ImageKey.empty() ? std::string(kNoImage) : playing.ImageKey);
  publishVolume(topic, zone);
  publishText(topic("/outputs"), zoneOutputsText(zone));
}

}  // namespace

void updateMqtt() {
  State& s = state();
  locks::MutexLock update(s.updateLock);
  s.log.Debug("updateMqtt()");

  // One lock at a time, and none while the gateway waits for the broker. Only what
  // changed since the last run is copied.
  RoonServer server;
  {
    locks::MutexLock lock(s.serverLock);
    server = s._roonServer;
  }
  std::vector<SeenMap<RoonZone>::value_type*> changedZones;
  {
    locks::MutexLock lock(s.zonesLock);
    changedZones = refresh(s.seenZones, s._roonZones);
  }
  std::vector<SeenMap<RoonOutput>::value_type*> changedOutputs;
  {
    locks::MutexLock lock(s.outputsLock);
    changedOutputs = refresh(s.seenOutputs, s._roonOutputs);
  }
  for (auto* z : changedZones) {
    z->second.entry = codec::encode(tzoneinfo{z->second.record.DisplayName, z->second.record.Id});
  }
  for (auto* o : changedOutputs) {
    o->second.entry = codec::encode(toutputinfo{o->second.record.DisplayName, o->second.record.Id});
  }

  publishCore(s, server);

  // Read before the first zone value is handed over: a topic forgotten after this
  // changes the epoch that the next run compares. A topic forgotten before it (a
  // removed zone's prefix may match other zones) has every zone handed over again.
  uint64_t epoch = mqtt::CacheEpoch();
  if (epoch == s.seenEpoch) {
    for (auto* z : changedZones) publishZone(z->first, z->second.record);
  } else {
    for (const auto& [id, z] : s.seenZones) publishZone(id, z.record);
  }
  s.seenEpoch = epoch;

  // The maps keep their ids in ascending byte order, the order of both lists; the
  // loops over them only serve the Debug lines.
  if (s.log.debug()) {
    for (const auto& [id, z] : s.seenZones) {
      s.log.Debug("updateMqtt() ranging _roonZones k:", id);
      s.log.Debug("updateMqtt() ranging _roonZones v:", z.record);
    }
    for (const auto& [id, o] : s.seenOutputs) {
      s.log.Debug("updateMqtt() ranging _roonOutputs k:", id);
      s.log.Debug("updateMqtt() ranging _roonOutputs v:", o.record);
    }
    s.log.Debug("updateMqtt() available outputs:", entryTexts(s.seenOutputs));
  }
  publishText(std::string(kOutputsAvailable), listText(s.seenOutputs));
  if (s.log.debug()) s.log.Debug("updateMqtt() available zones:", entryTexts(s.seenZones));
  publishText(std::string(kZonesAvailable), listText(s.seenZones));
}

}  // namespace roon
