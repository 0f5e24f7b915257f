// librespot's event protocol and the bridge's start and shut-down.
#include "librespot/librespot.h"

#include <memory>
#include <tuple>
#include <vector>

#include "common/application/application.h"
#include "common/codec/codec.h"
#include "librespot/internal.h"
#include "mqtt/mqtt.h"
#include "uds/uds.h"

namespace librespot {

namespace detail {

namespace {

using logger::Field;
using nlohmann::json;

// The events' records. librespot sends every value as a JSON string.

// "session_connected" and "session_disconnected".
struct sessionUser {
  std::string UserName;
  std::string ConnectionId;
  // fields() pairs each JSON key with the member it names.
  static constexpr auto fields() {
    return std::tuple{Field{"user_name", &sessionUser::UserName},
                      Field{"connection_id", &sessionUser::ConnectionId}};
  }
};
// Distinct types, so that a decoder's error text names the event.
struct session_connected : sessionUser {};
struct session_disconnected : sessionUser {};

struct session_client_changed {
  std::string ClientId;
  std::string ClientName;
  static constexpr auto fields() {
    return std::tuple{Field{"client_id", &session_client_changed::ClientId},
                      Field{"client_name", &session_client_changed::ClientName}};
  }
};

// The value stays text here and the handler converts it, so a decoding error and a conversion
// error are logged apart.
struct volume_changed {
  std::string VolumeStr;
  static constexpr auto fields() { return std::tuple{Field{"volume", &volume_changed::VolumeStr}}; }
};

struct auto_play_changed {
  std::string AutoPlay;
  static constexpr auto fields() { return std::tuple{Field{"auto_play", &auto_play_changed::AutoPlay}}; }
};

struct filter_explicit_content_changed {
  std::string FilterExplicitContent;
  static constexpr auto fields() {
    return std::tuple{
        Field{"filter_explicit_content", &filter_explicit_content_changed::FilterExplicitContent}};
  }
};

struct shuffle_changed {
  std::string Shuffle;
  static constexpr auto fields() { return std::tuple{Field{"shuffle", &shuffle_changed::Shuffle}}; }
};

struct repeat_changed {
  std::string Repeat;
  static constexpr auto fields() { return std::tuple{Field{"repeat", &repeat_changed::Repeat}}; }
};

// "loading" and "stopped".
struct trackState {
  std::string TrackId;
  static constexpr auto fields() { return std::tuple{Field{"track_id", &trackState::TrackId}}; }
};
struct loading : trackState {};
struct stopped : trackState {};

// "paused", "playing" and "seeked".
struct positionState {
  std::string TrackId;
  // position_ms stays text until parseState converts it.
  std::string Position;
  static constexpr auto fields() {
    return std::tuple{Field{"track_id", &positionState::TrackId},
                      Field{"position_ms", &positionState::Position}};
  }
};
struct paused : positionState {};
struct playing : positionState {};
struct seeked : positionState {};

struct sink {
  std::string Status;
  static constexpr auto fields() { return std::tuple{Field{"sink_status", &sink::Status}}; }
};

struct commonMetadataFields {
  std::string TrackName;
  std::string Length;
  // covers is a list, and parseTrackChanged keeps only its first entry.
  std::vector<std::string> CoverURLs;
  static constexpr auto fields() {
    return std::tuple{Field{"name", &commonMetadataFields::TrackName},
                      Field{"duration_ms", &commonMetadataFields::Length},
                      Field{"covers", &commonMetadataFields::CoverURLs}};
  }
};

struct trackMetadataFields {
  std::string Number;
  std::string DiscNumber;
  std::string Popularity;
  std::string Album;
  // Artists is only logged; only the first entry of AlbumArtists reaches the status.
  std::vector<std::string> Artists;
  std::vector<std::string> AlbumArtists;
  static constexpr auto fields() {
    return std::tuple{Field{"number", &trackMetadataFields::Number},
                      Field{"disc_number", &trackMetadataFields::DiscNumber},
                      Field{"popularity", &trackMetadataFields::Popularity},
                      Field{"album", &trackMetadataFields::Album},
                      Field{"artists", &trackMetadataFields::Artists},
                      Field{"album_artists", &trackMetadataFields::AlbumArtists}};
  }
};

struct track_changed {
  commonMetadataFields CommonMetaData;
  trackMetadataFields TrackMetaData;
  static constexpr auto fields() {
    return std::tuple{Field{"common_metadata_fields", &track_changed::CommonMetaData},
                      Field{"track_metadata_fields", &track_changed::TrackMetaData}};
  }
};

// Looks the logger up through state() on each call, so after init replaces the State it finds the
// new one.
const logger::Logger& log() { return state().log; }

// A fresh record of the event's value, or nothing after logging why.
template <class Event>
std::optional<Event> decodeEvent(const json& value, std::string_view failed) {
  return codec::decodeOrLog<Event>(value, log(), failed);
}

template <class T>
std::optional<T> convert(const Conversion<T>& conversion, std::string_view failed) {
  // Logs the failure text with the Conversion's error, then returns the value as it is, empty on
  // failure.
  if (!conversion.value) log().Error(failed, conversion.error);
  return conversion.value;
}

// Copies both ids into the status; publishing happens afterwards in parser's updateMqtt, once for
// all keys of the object.
void parseSessionConnected(const json& value) REQUIRES(state().statusLock) {
  auto event = decodeEvent<session_connected>(value, "parseSessionConnected() unmarshalling json failed:");
  if (!event) return;
  log().Debug("parseSessionConnected() found session_connected with UserName:", event->UserName);
  state().status.userName = event->UserName;
  state().status.connectionId = event->ConnectionId;
}

void parseSessionClientChanged(const json& value) REQUIRES(state().statusLock) {
  auto event =
      decodeEvent<session_client_changed>(value, "parseSessionClientChanged() unmarshalling json failed:");
  if (!event) return;
  log().Debug("parseSessionClientChanged() found session_client_changed with ClientName:", event->ClientName);
  state().status.clientId = event->ClientId;
  state().status.clientName = event->ClientName;
}

void parseSessionDisconnected(const json& value) REQUIRES(state().statusLock) {
  auto event =
      decodeEvent<session_disconnected>(value, "parseSessionDisconnected() unmarshalling json failed:");
  if (!event) return;
  log().Debug("parseSessionDisconnected() found session_disconnected with UserName:", event->UserName);
  // Whoever it names: only one session exists at a time.
  state().status.userName.clear();
  state().status.connectionId.clear();
}

void parseVolumeChanged(const json& value) REQUIRES(state().statusLock) {
  auto event = decodeEvent<volume_changed>(value, "parseVolumeChanged() unmarshalling json failed:");
  if (!event) return;
  // Any signed 32-bit value is taken, negatives included: "+5" gives 5, while "abc" logs an error
  // and leaves the volume as it was.
  auto volume = convert(parseDecimal(event->VolumeStr), "parseVolumeChanged() parsing volume failed:");
  if (!volume) return;
  log().Debug("parseVolumeChanged() found volume_changed with Volume:", *volume);
  state().status.volume = *volume;
}

// The three log prefixes of one flag event, so that one parseFlag serves four events.
struct FlagTexts {
  std::string_view decodeFailed;
  std::string_view convertFailed;
  std::string_view found;
};

// Event is the record, Text its string member, and target the status flag it writes. For example,
// auto_play_changed with "True" sets autoPlay, while "yes" logs an error and leaves autoPlay
// alone.
template <class Event, std::string Event::*Text>
void parseFlag(const json& value, const FlagTexts& texts, bool PlayerStatus::*target) REQUIRES(state().statusLock) {
  auto event = decodeEvent<Event>(value, texts.decodeFailed);
  if (!event) return;
  auto flag = convert(parseBoolean((*event).*Text), texts.convertFailed);
  if (!flag) return;
  log().Debug(texts.found, *flag);
  state().status.*target = *flag;
}

void parseAutoPlayChanged(const json& value) REQUIRES(state().statusLock) {
  parseFlag<auto_play_changed, &auto_play_changed::AutoPlay>(
      value,
      {"parseAutoPlayChanged() unmarshalling json failed:", "parseAutoPlayChanged() parsing autoplay failed:",
       "parseAutoPlayChanged() found auto_play_changed with AutoPlay:"},
      &PlayerStatus::autoPlay);
}

void parseFilterExplicitContentChanged(const json& value) REQUIRES(state().statusLock) {
  parseFlag<filter_explicit_content_changed, &filter_explicit_content_changed::FilterExplicitContent>(
      value,
      {"parseFilterExplicitContentChanged() unmarshalling json failed:",
       "parseFilterExplicitContentChanged() parsing filter_explicit_content_changed failed:",
       "parseFilterExplicitContentChanged() found filter_explicit_content_changed with Filter:"},
      &PlayerStatus::filterExplicitContent);
}

void parseShuffleChanged(const json& value) REQUIRES(state().statusLock) {
  parseFlag<shuffle_changed, &shuffle_changed::Shuffle>(
      value,
      {"parseShuffleChanged() unmarshalling json failed:",
       "parseShuffleChanged() parsing shuffle_changed failed:",
       "parseShuffleChanged() found shuffle_changed with Shuffle:"},
      &PlayerStatus::shuffle);
}

void parseRepeatChanged(const json& value) REQUIRES(state().statusLock) {
  parseFlag<repeat_changed, &repeat_changed::Repeat>(
      value,
      {"parseRepeatChanged() unmarshalling json failed:",
       "parseRepeatChanged() parsing repeat_changed failed:",
       "parseRepeatChanged() found repeat_changed with Repeat:"},
      &PlayerStatus::repeat);
}

// state is the name handed to updateState; the two marked fields stay empty for loading and
// stopped, whose records carry no position.
struct StateTexts {
  const char* state;
  std::string_view decodeFailed;
  std::string_view convertFailed;  // events with a position only
  std::string_view foundTrackId;
  std::string_view foundPosition;  // events with a position only
};

// A state event: converts first, so that a bad position leaves everything as it was;
// then the state moves before the track id and the position are stored.
template <class Event>
void parseState(const json& value, const StateTexts& texts) REQUIRES(state().statusLock) {
  auto event = decodeEvent<Event>(value, texts.decodeFailed);
  if (!event) return;
  // Chosen at compile time by whether the record has a Position member: paused, playing and seeked
  // do, loading and stopped do not.
  if constexpr (requires { event->Position; }) {
    auto position = convert(parseDecimal(event->Position), texts.convertFailed);
    if (!position) return;
    log().Debug(texts.foundTrackId, event->TrackId);
    log().Debug(texts.foundPosition, *position);
    updateState(texts.state);
    state().status.trackId = event->TrackId;
    // The position comes from a 32-bit parse, so anything above 2147483647 ms is refused before it
    // reaches the int64 field.
    state().status.trackPosition = *position;
  } else {
    log().Debug(texts.foundTrackId, event->TrackId);
    updateState(texts.state);
    state().status.trackId = event->TrackId;
  }
}

// The positional texts are empty, because loading's record has no position and the else branch
// never reads them.
void parseStateLoading(const json& value) REQUIRES(state().statusLock) {
  parseState<loading>(value, {"loading",
                              "parseStateLoading() unmarshalling json failed:",
                              {},
                              "parseStateLoading() found loading with TrackId:",
                              {}});
}

void parseStatePaused(const json& value) REQUIRES(state().statusLock) {
  parseState<paused>(
      value, {"paused", "parseStatePaused() unmarshalling json failed:",
              "parseStatePaused() parsing position failed:", "parseStatePaused() found paused with TrackId:",
              "parseStatePaused() found paused with Position:"});
}

void parseStateStopped(const json& value) REQUIRES(state().statusLock) {
  parseState<stopped>(value, {"stopped",
                              "parseStateStopped() unmarshalling json failed:",
                              {},
                              "parseStateStopped() found stopped with TrackId:",
                              {}});
}

void parseStatePlaying(const json& value) REQUIRES(state().statusLock) {
  parseState<playing>(value, {"playing", "parseStatePlaying() unmarshalling json failed:",
                              "parseStatePlaying() parsing position failed:",
                              "parseStatePlaying() found playing with TrackId:",
                              "parseStatePlaying() found playing with Position:"});
}

void parseStateSeeked(const json& value) REQUIRES(state().statusLock) {
  parseState<seeked>(
      value, {"seeked", "parseStateSeeked() unmarshalling json failed:",
              "parseStateSeeked() parsing position failed:", "parseStateSeeked() found seeked with TrackId:",
              "parseStateSeeked() found seeked with Position:"});
}

// Only logged. The status has no sink field, so nothing changes, and parser's publish afterwards
// repeats the current values.
void parseEventSink(const json& value) REQUIRES(state().statusLock) {
  auto event = decodeEvent<sink>(value, "parseEventSink() unmarshalling json failed:");
  if (!event) return;
  log().Debug("parseEventSink() found sink event with Status:", event->Status);
}

// The length is converted first, so a bad duration_ms leaves all of the track's fields as they
// were.
void parseTrackChanged(const json& value) REQUIRES(state().statusLock) {
  auto event = decodeEvent<track_changed>(value, "parseTrackChanged() unmarshalling json failed:");
  if (!event) return;
  const auto& common = event->CommonMetaData;
  const auto& track = event->TrackMetaData;
  auto length = convert(parseDecimal(common.Length), "parseTrackChanged() parsing length failed:");
  if (!length) return;
  log().Debug("parseTrackChanged() found track_changed with Track:", common.TrackName);
  log().Debug("parseTrackChanged() found track_changed with Length:", *length);
  log().Debug("parseTrackChanged() found track_changed with Number:", track.Number);
  log().Debug("parseTrackChanged() found track_changed with Album:", track.Album);
  // Artists appear only in the log, never in the status.
  if (!track.Artists.empty())
    log().Debug("parseTrackChanged() found track_changed with Artists:", track.Artists.front());
  state().status.album = track.Album;
  // A track without album artists or covers keeps the previous track's.
  if (!track.AlbumArtists.empty()) state().status.artist = track.AlbumArtists.front();
  state().status.song = common.TrackName;
  if (!common.CoverURLs.empty()) state().status.imageUrl = common.CoverURLs.front();
  state().status.trackLength = static_cast<uint32_t>(*length);
}

// One entry of the dispatch table: the event key, its Info log text, and the handler called with
// statusLock held.
struct Route {
  std::string_view key;
  std::string_view received;
  void (*handler)(const json& value);
};

// Compared in this order, byte for byte.
constexpr Route kRoutes[] = {
    {"session_connected", "parser() received 'session_connected' msg", parseSessionConnected},
    {"session_client_changed", "parser() received 'session_client_changed' msg", parseSessionClientChanged},
    {"session_disconnected", "parser() received 'session_disconnected' msg", parseSessionDisconnected},
    {"volume_changed", "parser() received 'volume_changed' msg", parseVolumeChanged},
    {"auto_play_changed", "parser() received 'auto_play_changed' msg", parseAutoPlayChanged},
    {"filter_explicit_content_changed", "parser() received 'filter_explicit_content_changed' msg",
     parseFilterExplicitContentChanged},
    {"shuffle_changed", "parser() received 'shuffle_changed' msg", parseShuffleChanged},
    {"repeat_changed", "parser() received 'repeat_changed' msg", parseRepeatChanged},
    {"loading", "parser() received 'loading' msg", parseStateLoading},
    {"paused", "parser() received 'paused' msg", parseStatePaused},
    {"stopped", "parser() received 'stopped' msg", parseStateStopped},
    {"playing", "parser() received 'playing' msg", parseStatePlaying},
    {"seeked", "parser() received 'seeked' msg", parseStateSeeked},
    {"sink", "parser() received 'sink' msg", parseEventSink},
    {"track_changed", "parser() received 'track_changed' msg", parseTrackChanged},
};

// Events librespot reports that change nothing here.
constexpr std::string_view kSkipped[] = {"preload_next", "preloading", "play_request_id_changed",
                                         "end_of_track", "unavailable"};

// Tries the route table first, then the skip list. The first matching route wins, and its handler
// gets only that key's value. A key in neither list is logged as an Error and changes nothing.
void dispatch(const std::string& key, const json& value) REQUIRES(state().statusLock) {
  log().Debug("parser() msg_type:", key);
  for (const auto& route : kRoutes) {
    if (key == route.key) {
      log().Info(route.received);
      route.handler(value);
      return;
    }
  }
  for (auto skipped : kSkipped) {
    if (key == skipped) {
      log().Info("parser() received '", key, "' msg, skipping for now");
      return;
    }
  }
  log().Error("parser() unknown message type:", key);
}

}  // namespace

// The socket server's message callback. Each key of a JSON object is one event, dispatched in the
// object's iteration order; with nlohmann::json's default sorted map, an object holding both
// "track_changed" and "playing" runs playing first.
void parser(nlohmann::json object) {
  log().Debug("parser() raw:", object);
  {
    // One object is applied and published as a whole.
    locks::MutexLock lock(state().statusLock);
    // A non-object (array, string, null) skips dispatch, yet updateMqtt still publishes the
    // unchanged status.
    if (object.is_object())
      for (const auto& [key, value] : object.items()) dispatch(key, value);
    // Publishing inside the lock hands the gateway one consistent status per message, and keeps
    // the order statusLock before the gateway's lock.
    updateMqtt();
  }
  // Runs after the lock is released: tickers that updateState stopped are joined here, because
  // their actions may wait for statusLock and a join under it would never end.
  joinStoppedTickers();
}

// Only logs; connecting or disconnecting changes no state.
void connectionHandler(bool connected) { log().Debug("connectionHandler() connected:", connected); }

// Stopping the ticker and setting shutDown happen in one locked step, so no ticker can start
// between them; stopped tickers are then joined without the lock.
void shutdown() {
  log().Info("shutdown()");
  {
    locks::MutexLock lock(state().statusLock);
    stopProgressTimer();
    state().shutDown = true;
  }
  joinStoppedTickers();
  std::shared_ptr<uds::UdsServer> server;
  {
    locks::MutexLock lock(state().serverLock);
    // The shared_ptr copy keeps the server alive while Stop runs, and Stop is called without
    // serverLock held. A null pointer means Start has not stored a server yet, so there is nothing
    // to stop.
    server = state().udsServer;
  }
  if (server) server->Stop();
}

void mqttConnected() { log().Info("mqttConnected()"); }

namespace {

// Made at start-up, so that the package's functions find a state (with an inert
// logger) before init; replaced by every init.
std::unique_ptr<State> current = std::make_unique<State>();

}  // namespace

// Never null: current is made at static initialization, and init only swaps in another one.
State& state() { return *current; }

}  // namespace detail

void init() {
  // The old state's tickers end while it is still the state their actions find.
  detail::state().endTickers();
  // The new State is built completely, logger included, before the swap, so state() never returns
  // a half-made one.
  auto made = std::make_unique<detail::State>();
  made->log = logger::New("librespot");
  std::swap(made, detail::current);
  // The old State is destroyed here, after the swap; its tickers were already ended above.
  made.reset();
  // Logs through the new State's logger.
  detail::log().Debug("init()");
}

// Default TickerTimings: a 200 ms pause, a 100 ms period and the system's stack.
void Start(const std::string& path) { Start(path, {}); }

// Timings are stored before the server exists, so the ticker of the first message already uses
// them.
void Start(const std::string& path, TickerTimings timings) {
  using namespace detail;
  // Holds a reference into the current State, so init must not replace the State while Start runs.
  const logger::Logger& log = state().log;
  log.Info("Start()");
  {
    locks::MutexLock lock(state().statusLock);
    state().tickerTimings = timings;
  }
  // Subscribes shutdown and mqttConnected before the server is made.
  application::ShutdownSignal->SubscribeLogged(log, detail::shutdown);
  mqtt::MqttConnected->SubscribeLogged(log, detail::mqttConnected);
  // parser and connectionHandler are the server's callbacks; until the server is stored below, a
  // shutdown finds no server to stop.
  auto server = uds::NewServer(path, parser, connectionHandler);
  {
    locks::MutexLock lock(state().serverLock);
    state().udsServer = server;
  }
  log.Debug("Librespot socket server started...", server);
}

}  // namespace librespot
