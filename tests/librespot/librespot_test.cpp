/*
 * Tests the librespot bridge's event parser, its Unix socket server and its connection, broker and
 * shutdown handling, all on the fixture's freshly initialised package state. Most event cases
 * share one table. Each case sends its setup objects, snapshots the status, clears the log, sends
 * one object, then applies its expected change to the snapshot and compares. It also checks that
 * each listed line appears exactly once and that exactly one publish happened. The remaining tests
 * feed objects of the wrong JSON kind, oversized track lists and skipped keys, and drive real
 * peers through UnixPeer to watch the ticker and the server outlive peers and shutdown.
 */
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <regex>
#include <vector>

#include "common/codec/codec.h"
#include "librespot/fixture.h"

namespace librespot::detail {
// Lets gtest print a PlayerStatus field by field in a failed EXPECT_EQ instead of as raw bytes;
// gtest finds it by argument-dependent lookup, which is why it sits in PlayerStatus's own
// namespace.
void PrintTo(const PlayerStatus& s, std::ostream* os) {
  *os << "{userName=" << s.userName << " connectionId=" << s.connectionId << " volume=" << s.volume
      << " clientId=" << s.clientId << " clientName=" << s.clientName << " autoPlay=" << s.autoPlay
      << " filterExplicitContent=" << s.filterExplicitContent << " shuffle=" << s.shuffle
      << " repeat=" << s.repeat << " playerState=" << s.playerState << " trackId=" << s.trackId
      << " album=" << s.album << " artist=" << s.artist << " song=" << s.song
      << " trackLength=" << s.trackLength << " imageUrl=" << s.imageUrl
      << " trackPosition=" << s.trackPosition << "}";
}
}  // namespace librespot::detail

namespace {

using librespot::detail::PlayerStatus;
using testsupport::LibrespotTest;

// One object after some that set the stage: what it changes and the lines it logs.
struct EventCase {
  // Used as the test-name suffix by the instantiation below, so it must be unique in the table and
  // hold only letters, digits or underscores.
  std::string name;
  // Sent before the snapshot is taken; their log lines and publishes are cleared, so they only set
  // the stage.
  std::vector<std::string> before;
  // The single object under test; the case expects exactly one publish from it, whether it
  // succeeds, fails or is skipped.
  std::string object;
  // Turns the snapshot into the expected status; fields it leaves alone must keep their prior
  // values, so unchanged fields are asserted too.
  std::function<void(PlayerStatus&)> change;
  // Each entry must be counted exactly once by countLines, with a trailing "*" meaning a prefix
  // match; an empty list leaves only the status, publish and ticker checks.
  std::vector<std::string> lines;
};

// std::function cannot be printed, so gtest shows a case by its name alone.
void PrintTo(const EventCase& c, std::ostream* os) { *os << c.name; }

// The change for cases whose object must leave every status field as it was, such as any decoding
// or number-parsing failure, which rejects the whole event.
void nothing(PlayerStatus&) {}

// A full track_changed used as a case and as a stage: its expected effects show that the first
// album artist, not the first artist, becomes artist, and the first cover becomes imageUrl.
const std::string kTrack =
    R"({"track_changed":{"common_metadata_fields":{"name":"Song A","duration_ms":"215000",)"
    R"("covers":["http://img/a1","http://img/a2"],"uri":"spotify:track:a"},)"
    R"("track_metadata_fields":{"number":"3","disc_number":"1","popularity":"70","album":"Album A",)"
    R"("artists":["Artist A","Artist B"],"album_artists":["Album Artist A","Album Artist B"]}}})";

// Parsing rules the cases pin down: booleans accept "True", "TRUE", "1", "F", "t" and "T" but
// refuse "yes", "on", "tRUE" and " true"; volume refuses "50.0" and "50 "; positions accept "-1",
// "+15" and "007" but not 2147483648.
const EventCase kEvents[] = {
    {"SessionConnected",
     {},
     R"({"session_connected":{"user_name":"alice","connection_id":"c-1"}})",
     [](PlayerStatus& s) {
       s.userName = "alice";
       s.connectionId = "c-1";
     },
     {"parser() received 'session_connected' msg",
      "parseSessionConnected() found session_connected with UserName: alice"}},
    {"SessionDisconnectedOfAnotherUser",
     {R"({"session_connected":{"user_name":"alice","connection_id":"c-1"}})"},
     R"({"session_disconnected":{"user_name":"bob","connection_id":"c-9"}})",
     [](PlayerStatus& s) {
       // Disconnecting empties the session fields even though the event names another user than
       // the one connected.
       s.userName = "";
       s.connectionId = "";
     },
     {"parseSessionDisconnected() found session_disconnected with UserName: bob"}},
    {"SessionClientChanged",
     {},
     R"({"session_client_changed":{"client_id":"id-7","client_name":"Kitchen phone","client_brand_name":"x"}})",
     [](PlayerStatus& s) {
       s.clientId = "id-7";
       s.clientName = "Kitchen phone";
     },
     {"parseSessionClientChanged() found session_client_changed with ClientName: Kitchen phone"}},
    {"Volume",
     {},
     R"({"volume_changed":{"volume":"50"}})",
     [](PlayerStatus& s) { s.volume = 50; },
     {"parseVolumeChanged() found volume_changed with Volume: 50"}},
    {"VolumeWithFraction",
     {R"({"volume_changed":{"volume":"30"}})"},
     R"({"volume_changed":{"volume":"50.0"}})",
     nothing,
     {R"(parseVolumeChanged() parsing volume failed: parsing "50.0": invalid syntax)"}},
    {"VolumeWithTrailingBlank",
     {R"({"volume_changed":{"volume":"30"}})"},
     R"({"volume_changed":{"volume":"50 "}})",
     nothing,
     {R"(parseVolumeChanged() parsing volume failed: parsing "50 ": invalid syntax)"}},
    {"VolumeAsJsonNumber",
     {R"({"volume_changed":{"volume":"30"}})"},
     R"({"volume_changed":{"volume":50}})",
     nothing,
     {"parseVolumeChanged() unmarshalling json failed: *"}},
    {"ShuffleTrue",
     {},
     R"({"shuffle_changed":{"shuffle":"True"}})",
     [](PlayerStatus& s) { s.shuffle = true; },
     {"parseShuffleChanged() found shuffle_changed with Shuffle: true"}},
    {"ShuffleUpperTrue",
     {},
     R"({"shuffle_changed":{"shuffle":"TRUE"}})",
     [](PlayerStatus& s) { s.shuffle = true; },
     {}},
    {"ShuffleF",
     {R"({"shuffle_changed":{"shuffle":"1"}})"},
     R"({"shuffle_changed":{"shuffle":"F"}})",
     [](PlayerStatus& s) { s.shuffle = false; },
     {"parseShuffleChanged() found shuffle_changed with Shuffle: false"}},
    {"ShuffleYes",
     {R"({"shuffle_changed":{"shuffle":"t"}})"},
     R"({"shuffle_changed":{"shuffle":"yes"}})",
     nothing,
     {R"(parseShuffleChanged() parsing shuffle_changed failed: parsing "yes": invalid syntax)"}},
    {"AutoPlay",
     {},
     R"({"auto_play_changed":{"auto_play":"true"}})",
     [](PlayerStatus& s) { s.autoPlay = true; },
     {"parseAutoPlayChanged() found auto_play_changed with AutoPlay: true"}},
    {"AutoPlayInvalid",
     {},
     R"({"auto_play_changed":{"auto_play":"on"}})",
     nothing,
     {R"(parseAutoPlayChanged() parsing autoplay failed: parsing "on": invalid syntax)"}},
    {"FilterExplicitContent",
     {},
     R"({"filter_explicit_content_changed":{"filter_explicit_content":"T"}})",
     [](PlayerStatus& s) { s.filterExplicitContent = true; },
     {"parseFilterExplicitContentChanged() found filter_explicit_content_changed with Filter: true"}},
    {"FilterExplicitContentInvalid",
     {},
     R"({"filter_explicit_content_changed":{"filter_explicit_content":"tRUE"}})",
     nothing,
     {R"(parseFilterExplicitContentChanged() parsing filter_explicit_content_changed failed: parsing "tRUE": invalid syntax)"}},
    {"Repeat",
     {},
     R"({"repeat_changed":{"repeat":"1"}})",
     [](PlayerStatus& s) { s.repeat = true; },
     {"parseRepeatChanged() found repeat_changed with Repeat: true"}},
    {"RepeatInvalid",
     {},
     R"({"repeat_changed":{"repeat":" true"}})",
     nothing,
     {R"(parseRepeatChanged() parsing repeat_changed failed: parsing " true": invalid syntax)"}},
    {"Loading",
     {R"({"paused":{"track_id":"t0","position_ms":"1234"}})"},
     R"({"loading":{"track_id":"t1","position_ms":"99"}})",
     [](PlayerStatus& s) {
       s.playerState = "loading";
       s.trackId = "t1";
     },
     {"parser() received 'loading' msg", "parseStateLoading() found loading with TrackId: t1",
      "updateState() loading"}},
    {"Stopped",
     {R"({"paused":{"track_id":"t0","position_ms":"1234"}})"},
     R"({"stopped":{"track_id":"t1"}})",
     [](PlayerStatus& s) {
       s.playerState = "stopped";
       s.trackId = "t1";
     },
     {"parseStateStopped() found stopped with TrackId: t1", "updateState() stopped"}},
    {"Paused",
     {},
     R"({"paused":{"track_id":"t1","position_ms":"61000"}})",
     [](PlayerStatus& s) {
       s.playerState = "paused";
       s.trackId = "t1";
       s.trackPosition = 61000;
     },
     {"parseStatePaused() found paused with TrackId: t1",
      "parseStatePaused() found paused with Position: 61000", "updateState() paused"}},
    {"SeekedLargestPosition",
     {},
     R"({"seeked":{"track_id":"t1","position_ms":"2147483647"}})",
     [](PlayerStatus& s) {
       s.playerState = "seeked";
       s.trackId = "t1";
       // 2147483647 is the largest position accepted; the next case shows 2147483648 is refused as
       // out of range.
       s.trackPosition = 2147483647;
     },
     {"parseStateSeeked() found seeked with TrackId: t1",
      "parseStateSeeked() found seeked with Position: 2147483647"}},
    {"PausedPositionOutOfRange",
     {R"({"stopped":{"track_id":"t0"}})"},
     R"({"paused":{"track_id":"t1","position_ms":"2147483648"}})",
     nothing,
     {R"(parseStatePaused() parsing position failed: parsing "2147483648": value out of range)"}},
    {"PausedNegativePosition",
     {},
     R"({"paused":{"track_id":"t1","position_ms":"-1"}})",
     [](PlayerStatus& s) {
       s.playerState = "paused";
       s.trackId = "t1";
       s.trackPosition = -1;
     },
     {}},
    {"PausedSignedPosition",
     {},
     R"({"paused":{"track_id":"t1","position_ms":"+15"}})",
     [](PlayerStatus& s) {
       s.playerState = "paused";
       s.trackId = "t1";
       s.trackPosition = 15;
     },
     {}},
    {"PausedLeadingZeros",
     {},
     R"({"paused":{"track_id":"t1","position_ms":"007"}})",
     [](PlayerStatus& s) {
       s.playerState = "paused";
       s.trackId = "t1";
       s.trackPosition = 7;
     },
     {}},
    {"PlayingPositionAsJsonNumber",
     {},
     R"({"playing":{"track_id":"t1","position_ms":5000}})",
     nothing,
     {"parser() received 'playing' msg", "parseStatePlaying() unmarshalling json failed: *"}},
    {"Sink",
     {},
     R"({"sink":{"sink_status":"running"}})",
     nothing,
     {"parser() received 'sink' msg", "parseEventSink() found sink event with Status: running"}},
    {"TrackChanged",
     {},
     kTrack,
     [](PlayerStatus& s) {
       s.album = "Album A";
       // Comes from album_artists[0], while the logged "Artists" line reports artists[0], which is
       // never stored.
       s.artist = "Album Artist A";
       s.song = "Song A";
       s.imageUrl = "http://img/a1";
       s.trackLength = 215000;
     },
     {"parseTrackChanged() found track_changed with Track: Song A",
      "parseTrackChanged() found track_changed with Length: 215000",
      "parseTrackChanged() found track_changed with Number: 3",
      "parseTrackChanged() found track_changed with Album: Album A",
      "parseTrackChanged() found track_changed with Artists: Artist A"}},
    {"TrackChangedWithoutArtistsAndCovers",
     {kTrack},
     R"({"track_changed":{"common_metadata_fields":{"name":"Song B","duration_ms":"1000"},)"
     R"("track_metadata_fields":{"album":"Album B","artists":[],"album_artists":null}}})",
     [](PlayerStatus& s) {
       // The empty artists list and null album_artists leave artist, and the absent covers leave
       // imageUrl, as kTrack set them.
       s.album = "Album B";
       s.song = "Song B";
       s.trackLength = 1000;
     },
     {"parseTrackChanged() found track_changed with Album: Album B"}},
    {"TrackChangedWithoutDuration",
     {kTrack},
     R"({"track_changed":{"common_metadata_fields":{"name":"Song B","covers":["http://img/b"]},)"
     R"("track_metadata_fields":{"album":"Album B","album_artists":["B"]}}})",
     nothing,
     {R"(parseTrackChanged() parsing length failed: parsing "": invalid syntax)"}},
    {"TrackChangedLengthMinusOne",
     {},
     R"({"track_changed":{"common_metadata_fields":{"duration_ms":"-1"}}})",
     [](PlayerStatus& s) { s.trackLength = 4294967295u; },
     {"parseTrackChanged() found track_changed with Length: -1"}},
    {"TrackChangedDoesNotTouchThePlayer",
     {R"({"paused":{"track_id":"t0","position_ms":"500"}})"},
     kTrack,
     [](PlayerStatus& s) {
       s.album = "Album A";
       s.artist = "Album Artist A";
       s.song = "Song A";
       s.imageUrl = "http://img/a1";
       s.trackLength = 215000;
     },
     {}},
    // A JSON null as the event's value decodes into the empty record.
    {"NullLoading",
     {R"({"paused":{"track_id":"t0","position_ms":"500"}})"},
     R"({"loading":null})",
     [](PlayerStatus& s) {
       s.playerState = "loading";
       s.trackId = "";
     },
     {"parseStateLoading() found loading with TrackId: "}},
    {"NullStopped",
     {R"({"paused":{"track_id":"t0","position_ms":"500"}})"},
     R"({"stopped":null})",
     [](PlayerStatus& s) {
       s.playerState = "stopped";
       s.trackId = "";
     },
     {}},
    {"NullSessionConnected",
     {R"({"session_connected":{"user_name":"alice","connection_id":"c-1"}})"},
     R"({"session_connected":null})",
     [](PlayerStatus& s) {
       s.userName = "";
       s.connectionId = "";
     },
     {}},
    {"NullSessionDisconnected",
     {R"({"session_connected":{"user_name":"alice","connection_id":"c-1"}})"},
     R"({"session_disconnected":null})",
     [](PlayerStatus& s) {
       s.userName = "";
       s.connectionId = "";
     },
     {}},
    {"NullSessionClientChanged",
     {R"({"session_client_changed":{"client_id":"id-7","client_name":"Phone"}})"},
     R"({"session_client_changed":null})",
     [](PlayerStatus& s) {
       s.clientId = "";
       s.clientName = "";
     },
     {}},
    {"NullSink", {}, R"({"sink":null})", nothing, {"parseEventSink() found sink event with Status: "}},
    {"NullVolume",
     {},
     R"({"volume_changed":null})",
     nothing,
     {R"(parseVolumeChanged() parsing volume failed: parsing "": invalid syntax)"}},
    {"NullShuffle",
     {},
     R"({"shuffle_changed":null})",
     nothing,
     {R"(parseShuffleChanged() parsing shuffle_changed failed: parsing "": invalid syntax)"}},
    {"NullPlaying",
     {},
     R"({"playing":null})",
     nothing,
     {R"(parseStatePlaying() parsing position failed: parsing "": invalid syntax)"}},
    {"NullTrackChanged",
     {kTrack},
     R"({"track_changed":null})",
     nothing,
     {R"(parseTrackChanged() parsing length failed: parsing "": invalid syntax)"}},
    // Keys a record does not list are ignored; a listed null leaves its member empty.
    {"NullMember",
     {R"({"session_client_changed":{"client_id":"id-7","client_name":"Phone"}})"},
     R"({"session_client_changed":{"client_id":null,"client_name":"Tablet","extra":5}})",
     [](PlayerStatus& s) {
       // An explicit null empties clientId, and the unlisted "extra" key is ignored without
       // failing the event.
       s.clientId = "";
       s.clientName = "Tablet";
     },
     {}},
    {"SkippedEvent",
     {},
     R"({"end_of_track":{"track_id":"t1"}})",
     nothing,
     {"parser() received ' end_of_track ' msg, skipping for now"}},
    {"KeyInOtherCase",
     {},
     R"({"Playing":{"track_id":"t1","position_ms":"5"}})",
     nothing,
     {"parser() unknown message type: Playing"}},
    {"EmptyObject", {R"({"volume_changed":{"volume":"30"}})"}, "{}", nothing, {"parser() raw: map[]"}},
    {"UnknownKeyBesidePaused",
     {},
     R"({"seek_changed":{"x":"1"},"paused":{"track_id":"t1","position_ms":"700"}})",
     [](PlayerStatus& s) {
       s.playerState = "paused";
       s.trackId = "t1";
       s.trackPosition = 700;
     },
     {"parser() unknown message type: seek_changed", "parser() msg_type: seek_changed",
      "parser() msg_type: paused", "parseStatePaused() found paused with Position: 700"}},
};

// Joins the bridge fixture with the EventCase parameter so that each table row runs as its own
// test.
class LibrespotEvent : public LibrespotTest, public ::testing::WithParamInterface<EventCase> {};

// Every case also ends with no ticker running, so no row may leave the player successfully in
// "playing".
TEST_P(LibrespotEvent, AppliesThenPublishesOnce) {
  const auto& c = GetParam();
  for (const auto& object : c.before) send(object);
  // The snapshot is taken before the log is cleared, so it includes every effect of the setup
  // objects.
  PlayerStatus expected = status();
  sync();
  cap.clear();

  send(c.object);
  sync();
  c.change(expected);
  EXPECT_EQ(status(), expected);
  // Requires exactly one match, so a line logged twice fails as surely as one never logged.
  for (const auto& line : c.lines) EXPECT_EQ(countLines(line), 1) << line;
  // Only the object under test counts, because the capture was cleared after the setup objects
  // were sent.
  EXPECT_EQ(publishes(), 1);
  EXPECT_FALSE(librespot::detail::tickerRunning());
}

// The name generator uses each row's name, so the test names read like
// Events/LibrespotEvent.Volume.
INSTANTIATE_TEST_SUITE_P(Events, LibrespotEvent, ::testing::ValuesIn(kEvents),
                         [](const auto& info) { return info.param.name; });

// Fifteen event keys times four non-object values give 60 objects, and three objects with a member
// of the wrong kind bring the total to 63. Every one must fail decoding, log one error and still
// publish once, with the status untouched.
TEST_F(LibrespotTest, ValueOfAnotherKindFailsEveryEvent) {
  const char* keys[] = {"session_connected",
                        "session_client_changed",
                        "session_disconnected",
                        "volume_changed",
                        "auto_play_changed",
                        "filter_explicit_content_changed",
                        "shuffle_changed",
                        "repeat_changed",
                        "loading",
                        "paused",
                        "stopped",
                        "playing",
                        "seeked",
                        "sink",
                        "track_changed"};
  // A string, a number, an array and a boolean: every JSON kind except an object and null, since
  // null decodes as an empty record.
  const char* values[] = {R"("text")", "5", R"(["a"])", "true"};
  send(
      R"({"session_connected":{"user_name":"alice","connection_id":"c-1"},"volume_changed":{"volume":"30"}})");
  const PlayerStatus before = status();
  sync();
  cap.clear();

  int objects = 0;
  for (const char* key : keys) {
    for (const char* value : values) {
      send(std::string("{\"") + key + "\":" + value + "}");
      ++objects;
    }
  }
  // A member of another kind fails its whole event too.
  send(R"({"session_connected":{"user_name":"bob","connection_id":7}})");
  // covers is a string where a list is expected, so the track fails even though its duration is
  // valid.
  send(R"({"track_changed":{"common_metadata_fields":{"duration_ms":"1","covers":"http://img"}}})");
  send(
      R"({"track_changed":{"common_metadata_fields":{"duration_ms":"1"},"track_metadata_fields":{"artists":[1]}}})");
  // Keeps objects equal to the number of sends, which the publish and error counts below are
  // checked against.
  objects += 3;
  sync();

  EXPECT_EQ(status(), before);
  EXPECT_EQ(publishes(), objects);
  // The four wrong-kind values plus the "bob" object whose connection_id is a number.
  EXPECT_EQ(countLines("parseSessionConnected() unmarshalling json failed: *"), 5);
  // The four wrong-kind values plus the two track objects with a badly typed covers or artists
  // member.
  EXPECT_EQ(countLines("parseTrackChanged() unmarshalling json failed: *"), 6);
  EXPECT_EQ(cap.count("ERROR librespot] "), objects);
  EXPECT_EQ(cap.count("() unmarshalling json failed: "), objects);
  // The "received" line is logged before decoding, so sink logs it for each of its four failing
  // values.
  EXPECT_EQ(countLines("parser() received 'sink' msg"), 4);
}

// A track's lists of a value at the reader's limit would decode into many times its
// size: each is refused whole before its entries are made, and nothing changes.
TEST_F(LibrespotTest, TrackListsOfAMiBOfEmptyTextsFailTheirEvent) {
  // Sets a known track first, so that a failed list that changed anything would show in the
  // comparison below.
  send(R"({"track_changed":{"common_metadata_fields":{"name":"Song","duration_ms":"1000","covers":["c"]},)"
       R"("track_metadata_fields":{"album_artists":["a"]}}})");
  const PlayerStatus before = status();
  for (const std::string list : {"common_metadata_fields\":{\"covers", "track_metadata_fields\":{\"artists",
                                 "track_metadata_fields\":{\"album_artists"}) {
    // Each empty entry adds three bytes. The loop stops at most 6 bytes below
    // codec::kMaxValueBytes, and "]}}}" keeps the text under the limit, so the refusal comes from
    // the decoder and not from the reader.
    std::string value = "{\"track_changed\":{\"" + list + "\":[\"\"";
    while (value.size() < codec::kMaxValueBytes - 8) value += ",\"\"";
    send(value + "]}}}");
  }
  sync();
  EXPECT_EQ(status(), before);
  auto lines = cap.linesWith("ERROR librespot] parseTrackChanged() unmarshalling json failed: cannot decode array");
  // One error per list, so none of the three lists is accepted, partly or whole.
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& line : lines) {
    EXPECT_NE(line.find("what it decodes into would take more than"), std::string::npos) << line;
  }
}

// Each of the five keys is logged with spaces around its name, leaves the status alone and still
// publishes, which gives five publishes.
TEST_F(LibrespotTest, EverySkippedEventLogsItsLineAndChangesNothing) {
  const char* skipped[] = {"preload_next", "preloading", "play_request_id_changed", "end_of_track",
                           "unavailable"};
  const PlayerStatus before = status();
  for (const char* key : skipped) send(std::string("{\"") + key + "\":{\"track_id\":\"t\"}}");
  sync();
  for (const char* key : skipped)
    EXPECT_EQ(countLines(std::string("parser() received ' ") + key + " ' msg, skipping for now"), 1) << key;
  EXPECT_EQ(status(), before);
  EXPECT_EQ(publishes(), 5);
}

// An object with no keys still publishes once, and nothing about it is logged above debug level.
TEST_F(LibrespotTest, NullObjectPublishesOnceAndLogsOnlyDebugLines) {
  librespot::detail::parser(nlohmann::json::object());
  sync();
  EXPECT_EQ(publishes(), 1);
  for (const auto& line : cap.linesWith("librespot]"))
    EXPECT_NE(line.find("DEBUG"), std::string::npos) << line;
}

// A later init gives a bridge as a fresh process has it: no status, no ticker.
TEST_F(LibrespotTest, InitStartsAnew) {
  send(R"({"session_connected":{"user_name":"alice","connection_id":"c-1"}})");
  send(R"({"playing":{"track_id":"t1","position_ms":"5000"}})");
  // Precondition: the "playing" event must have started a ticker, otherwise the checks after init
  // would prove nothing.
  ASSERT_TRUE(librespot::detail::tickerRunning());
  // Called with no shutdown in between, init alone must clear the status and stop the ticker.
  librespot::init();
  EXPECT_EQ(status(), PlayerStatus{});
  EXPECT_FALSE(librespot::detail::tickerRunning());
  // The task count is zero straight after init, without waiting, so init does not return while a
  // tick task is still live.
  EXPECT_EQ(librespot::detail::tickerTasks(), 0);
}

// Peer connects and disconnects are logged, but neither publishes.
TEST_F(LibrespotTest, ConnectionsChangeNothing) {
  librespot::detail::connectionHandler(true);
  librespot::detail::connectionHandler(false);
  sync();
  EXPECT_EQ(countLines("connectionHandler() connected: true"), 1);
  EXPECT_EQ(countLines("connectionHandler() connected: false"), 1);
  EXPECT_EQ(publishes(), 0);
}

// Start subscribes to MqttConnected; the signal is logged on receipt and by mqttConnected(), but
// publishes nothing.
TEST_F(LibrespotTest, BrokerConnectOnlyLogs) {
  librespot::Start(socketPath());
  mqtt::MqttConnected->Emit("");
  sync();
  EXPECT_EQ(countLines("received 'MqttConnected' signal..."), 1);
  EXPECT_EQ(countLines("mqttConnected()"), 1);
  EXPECT_EQ(publishes(), 0);
}

TEST_F(LibrespotTest, StartsWithoutItsSocketDirectory) {
  // The socket's directory does not exist, so the server record comes out as <nil> in the log, yet
  // Start still returns normally.
  librespot::Start(socketPath() + ".missing/librespot.sock");
  sync();
  EXPECT_EQ(countLines("Start()"), 1);
  EXPECT_EQ(countLines("Librespot socket server started... <nil>"), 1);
  // Still handles what it is given.
  send(R"({"volume_changed":{"volume":"12"}})");
  EXPECT_EQ(status().volume, 12);
}

TEST_F(LibrespotTest, PeersComeAndGoWhileTheTickerRuns) {
  using testsupport::eventually;
  librespot::Start(socketPath());
  sync();
  // With a usable path, the <nil> line seen when the directory is missing must not appear.
  EXPECT_EQ(cap.count("librespot] Librespot socket server started... <nil>"), 0);
  // A reference to the server record: socket, accept task, parser, connection
  // callback, peers (none yet) and lock.
  ASSERT_EQ(countLines("Librespot socket server started... &{*"), 1);
  const std::string line = cap.linesWith("Librespot socket server started...").front();
  const std::string handle = "0x[0-9a-f]+";
  // Five pointer values and an empty peer map, matched to the end of the line, so no peer is
  // listed before anyone connects.
  EXPECT_TRUE(std::regex_search(line, std::regex("started\\.\\.\\. &\\{" + handle + " " + handle + " " + handle +
                                                     " " + handle + " map\\[\\] " + handle + "\\}$")))
      << line;
  {
    // The scope closes this peer on exit, which the wait on the "connected: false" line below
    // relies on.
    testsupport::UnixPeer first(socketPath());
    ASSERT_TRUE(first.connected());
    ASSERT_TRUE(first.write(R"({"playing":{"track_id":"t1","position_ms":"5000"}})"));
    ASSERT_TRUE(eventually([] { return librespot::detail::snapshot().playerState == "playing"; }));
  }
  ASSERT_TRUE(cap.waitFor("librespot] connectionHandler() connected: false"));
  // The ticker belongs to the player state, not to the peer, so it outlives the peer that started
  // it.
  EXPECT_TRUE(librespot::detail::tickerRunning());

  testsupport::UnixPeer second(socketPath());
  ASSERT_TRUE(second.write(R"({"seeked":{"track_id":"t1","position_ms":"90000"}})"));
  // "seeked" from a new peer keeps the running ticker counting from 90000 rather than starting a
  // second one, as the task count below confirms.
  EXPECT_TRUE(eventually([] { return librespot::detail::snapshot().trackPosition > 90000; }));
  EXPECT_EQ(status().playerState, "seeked");
  EXPECT_EQ(librespot::detail::tickerTasks(), 1);
}

TEST_F(LibrespotTest, ShutdownClosesTheSocketButServesConnectedPeers) {
  librespot::Start(socketPath());
  testsupport::UnixPeer peer(socketPath());
  ASSERT_TRUE(peer.connected());
  ASSERT_TRUE(cap.waitFor("librespot] connectionHandler() connected: true"));

  // Shutdown closes the listening socket, so a fresh peer is refused, while the peer already
  // connected is still read.
  application::ShutdownSignal->Emit("");
  EXPECT_FALSE(testsupport::UnixPeer(socketPath()).connected());
  ASSERT_TRUE(peer.write(R"({"volume_changed":{"volume":"12"}})"));
  // The already connected peer's volume event is still applied after shutdown.
  EXPECT_TRUE(testsupport::eventually([] { return librespot::detail::snapshot().volume == 12; }));
}

}  // namespace
