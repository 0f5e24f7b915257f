#pragma once
// The bridge's model of what the Roon extension reports: the paired core, its zones
// and its outputs, with the handlers that apply one message's payload to it and the
// pass that publishes it. Internal to the roon package, whose state is in internal.h.
#include <cstddef>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/logger/record.h"

namespace roon {

using logger::Field;

// The paired core; an empty DisplayName means that no core is paired.
struct RoonServer {
  std::string DisplayName;
  std::string Version;
  std::string ApiURL;
  static constexpr auto fields() {
    return std::tuple{Field{"display_name", &RoonServer::DisplayName}, Field{"version", &RoonServer::Version},
                      Field{"url", &RoonServer::ApiURL}};
  }
};

struct RoonVolume {
  std::string Type;
  double Min = 0;
  double Max = 0;
  double Value = 0;
  double Step = 0;
  bool IsMuted = false;
  double HardLimitMin = 0;
  double HardLimitMax = 0;
  double SoftLimit = 0;
  static constexpr auto fields() {
    return std::tuple{Field{"type", &RoonVolume::Type},
                      Field{"min", &RoonVolume::Min},
                      Field{"max", &RoonVolume::Max},
                      Field{"value", &RoonVolume::Value},
                      Field{"step", &RoonVolume::Step},
                      Field{"is_muted", &RoonVolume::IsMuted},
                      Field{"hard_limit_min", &RoonVolume::HardLimitMin},
                      Field{"hard_limit_max", &RoonVolume::HardLimitMax},
                      Field{"soft_limit", &RoonVolume::SoftLimit}};
  }
  // Bit for bit: 0.0 and -0.0 are equal numbers but publish as different texts.
  bool operator==(const RoonVolume& other) const;
};

struct RoonZoneSourceControl {
  std::string ControlKey;
  std::string DisplayName;
  std::string Status;
  bool SupportsStandby = false;
  static constexpr auto fields() {
    return std::tuple{Field{"control_key", &RoonZoneSourceControl::ControlKey},
                      Field{"display_name", &RoonZoneSourceControl::DisplayName},
                      Field{"status", &RoonZoneSourceControl::Status},
                      Field{"supports_standby", &RoonZoneSourceControl::SupportsStandby}};
  }
  bool operator==(const RoonZoneSourceControl&) const = default;
};

// An entry of a zone's outputs, as the zone message reports it.
struct RoonZoneOutput {
  std::string OutputId;
  std::string ZoneId;
  std::vector<std::string> CanGroupWith;
  std::string DisplayName;
  RoonVolume Volume;
  std::vector<RoonZoneSourceControl> SourceControls;
  static constexpr auto fields() {
    return std::tuple{Field{"output_id", &RoonZoneOutput::OutputId},
                      Field{"zone_id", &RoonZoneOutput::ZoneId},
                      Field{"can_group_with_output_ids", &RoonZoneOutput::CanGroupWith},
                      Field{"display_name", &RoonZoneOutput::DisplayName},
                      Field{"volume", &RoonZoneOutput::Volume},
                      Field{"source_controls", &RoonZoneOutput::SourceControls}};
  }
  bool operator==(const RoonZoneOutput&) const = default;
};

struct RoonZoneSettings {
  bool AutoRadio = false;
  std::string Loop;
  bool Shuffle = false;
  static constexpr auto fields() {
    return std::tuple{Field{"auto_radio", &RoonZoneSettings::AutoRadio}, Field{"loop", &RoonZoneSettings::Loop},
                      Field{"shuffle", &RoonZoneSettings::Shuffle}};
  }
  bool operator==(const RoonZoneSettings&) const = default;
};

struct RoonOneLine {
  std::string Line1;
  static constexpr auto fields() { return std::tuple{Field{"line1", &RoonOneLine::Line1}}; }
  bool operator==(const RoonOneLine&) const = default;
};

struct RoonTwoLine {
  std::string Line1;
  std::string Line2;
  static constexpr auto fields() {
    return std::tuple{Field{"line1", &RoonTwoLine::Line1}, Field{"line2", &RoonTwoLine::Line2}};
  }
  bool operator==(const RoonTwoLine&) const = default;
};

struct RoonThreeLine {
  std::string Line1;
  std::string Line2;
  std::string Line3;
  static constexpr auto fields() {
    return std::tuple{Field{"line1", &RoonThreeLine::Line1}, Field{"line2", &RoonThreeLine::Line2},
                      Field{"line3", &RoonThreeLine::Line3}};
  }
  bool operator==(const RoonThreeLine&) const = default;
};

struct RoonNowPlaying {
  int32_t SeekPosition = 0;
  int32_t Length = 0;
  RoonOneLine OneLine;
  RoonTwoLine TwoLine;
  RoonThreeLine ThreeLine;
  std::string ImageKey;
  std::vector<std::string> ArtistImageKeys;
  static constexpr auto fields() {
    return std::tuple{Field{"seek_position", &RoonNowPlaying::SeekPosition},
                      Field{"length", &RoonNowPlaying::Length},
                      Field{"one_line", &RoonNowPlaying::OneLine},
                      Field{"two_line", &RoonNowPlaying::TwoLine},
                      Field{"three_line", &RoonNowPlaying::ThreeLine},
                      Field{"image_key", &RoonNowPlaying::ImageKey},
                      Field{"artist_image_keys", &RoonNowPlaying::ArtistImageKeys}};
  }
  bool operator==(const RoonNowPlaying&) const = default;
};

struct RoonZone {
  std::string Id;
  std::string DisplayName;
  std::vector<RoonZoneOutput> Outputs;
  std::string State;
  bool IsNextAllowed = false;
  bool IsPreviousAllowed = false;
  bool IsPauseAllowed = false;
  bool IsPlayAllowed = false;
  bool IsSeekAllowed = false;
  int32_t QueueItemsRemaining = 0;
  int32_t QueueTimeRemaining = 0;
  RoonZoneSettings Settings;
  RoonNowPlaying NowPlaying;
  static constexpr auto fields() {
    return std::tuple{Field{"zone_id", &RoonZone::Id},
                      Field{"display_name", &RoonZone::DisplayName},
                      Field{"outputs", &RoonZone::Outputs},
                      Field{"state", &RoonZone::State},
                      Field{"is_next_allowed", &RoonZone::IsNextAllowed},
                      Field{"is_previous_allowed", &RoonZone::IsPreviousAllowed},
                      Field{"is_pause_allowed", &RoonZone::IsPauseAllowed},
                      Field{"is_play_allowed", &RoonZone::IsPlayAllowed},
                      Field{"is_seek_allowed", &RoonZone::IsSeekAllowed},
                      Field{"queue_items_remaining", &RoonZone::QueueItemsRemaining},
                      Field{"queue_time_remaining", &RoonZone::QueueTimeRemaining},
                      Field{"settings", &RoonZone::Settings},
                      Field{"now_playing", &RoonZone::NowPlaying}};
  }
  bool operator==(const RoonZone&) const = default;
};

// An output's source control; here the standby flag comes before the status.
struct RoonOutputSourceControl {
  std::string ControlKey;
  std::string DisplayName;
  bool SupportsStandby = false;
  std::string Status;
  static constexpr auto fields() {
    return std::tuple{Field{"control_key", &RoonOutputSourceControl::ControlKey},
                      Field{"display_name", &RoonOutputSourceControl::DisplayName},
                      Field{"supports_standby", &RoonOutputSourceControl::SupportsStandby},
                      Field{"status", &RoonOutputSourceControl::Status}};
  }
  bool operator==(const RoonOutputSourceControl&) const = default;
};

struct RoonOutput {
  std::string Id;
  std::string ZoneId;
  std::vector<std::string> CanGroupWithOutputs;
  std::string DisplayName;
  RoonVolume Volume;
  std::vector<RoonOutputSourceControl> SourceControls;
  static constexpr auto fields() {
    return std::tuple{Field{"output_id", &RoonOutput::Id},
                      Field{"zone_id", &RoonOutput::ZoneId},
                      Field{"can_group_with_output_ids", &RoonOutput::CanGroupWithOutputs},
                      Field{"display_name", &RoonOutput::DisplayName},
                      Field{"volume", &RoonOutput::Volume},
                      Field{"source_controls", &RoonOutput::SourceControls}};
  }
  bool operator==(const RoonOutput&) const = default;
};

// One entry of a seek change.
struct RoonZoneSeek {
  std::string Id;
  int32_t QueueTimeRemaining = 0;
  int32_t SeekPosition = 0;
  static constexpr auto fields() {
    return std::tuple{Field{"zone_id", &RoonZoneSeek::Id},
                      Field{"queue_time_remaining", &RoonZoneSeek::QueueTimeRemaining},
                      Field{"seek_position", &RoonZoneSeek::SeekPosition}};
  }
};
using zones_seek_changed = std::vector<RoonZoneSeek>;

// The entry of the zone list topic.
struct tzoneinfo {
  std::string Name;
  std::string Id;
  static constexpr auto fields() { return std::tuple{Field{"name", &tzoneinfo::Name}, Field{"id", &tzoneinfo::Id}}; }
};

// The entry of the output list topic and of a zone's outputs topic.
struct toutputinfo {
  std::string DisplayName;
  std::string Id;
  static constexpr auto fields() {
    return std::tuple{Field{"display_name", &toutputinfo::DisplayName}, Field{"id", &toutputinfo::Id}};
  }
};

// A zone's topics, relative to the gateway's prefix, are this root followed directly
// by the zone id.
inline constexpr std::string_view kZonesTopicRoot = "remote_control/v4/roon/Zones/";

// The zone table's limits, far above what a real core reports (tens of zones with a
// few outputs each; a model of hundreds of zones takes well under a MiB). Zones stay
// until they are removed, so each zone message could add to the table: every zone
// has up to 29 topics, each named with its id, that the gateway remembers, and its
// record is kept twice (the table and the publishing pass's copy). A zone message that
// would take the table beyond one of these is refused whole.
inline constexpr std::size_t kMaxZones = 1024;
inline constexpr std::size_t kMaxZoneIdBytes = 128;
// The zones' records in all, as codec::footprint counts them.
inline constexpr std::size_t kMaxZonesBytes = std::size_t{4} << 20;

// The message handlers, called by the dispatcher with the payload under the message's
// key. A payload that does not fit is logged and applies nothing.
void parseRoonPaired(const nlohmann::json& payload);
void parseZones(const nlohmann::json& payload);
void parseOutputs(const nlohmann::json& payload);
void parseZonesSeekChanged(const nlohmann::json& payload);
void parseZonesRemoved(const nlohmann::json& payload);

// Publishes the whole model; runs one at a time. The caller holds no model lock.
void updateMqtt();

}  // namespace roon
