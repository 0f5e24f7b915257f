/*
 * Exercises the codec from both sides: decoding JSON into records that list their keys in a static
 * fields() tuple, writing compact escaped text, the bounded reader codec::read, the ValueStream
 * that cuts a byte source into objects, and the Budget that rations text and parse memory among
 * readers on several threads. Decode cases start from a filled target so a refusal can be seen to
 * change nothing, and their errors name the path of fields from the root type. Reader and stream
 * cases push the depth, size and build caps, UTF-8 repair and error placement. Budget cases hold
 * Claims on threads through Waiting, poll with waitUntil and watch waits through Watched.
 */
#include "common/codec/codec.h"
#include "support/failing_alloc.h"

#include "common/logger/format.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <mutex>
#include <thread>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <variant>
#include <ostream>
#include <string>
#include <vector>

namespace {

using nlohmann::json;

// Innermost record of the test model; encode writes its keys in fields() order, so
// "type","value","is_muted" is the order every expected text below uses.
struct Volume {
  std::string Type;
  // A double takes any JSON number, integral or not, as double_takes_any_number shows with 3 and
  // -12.5.
  double Value = 0;
  bool IsMuted = false;
  static constexpr auto fields() {
    return std::tuple{logger::Field{"type", &Volume::Type}, logger::Field{"value", &Volume::Value},
                      logger::Field{"is_muted", &Volume::IsMuted}};
  }
};

// Nests one record in another, so decode errors can show a path two fields deep, such as
// Zone.outputs.volume.is_muted.
struct Output {
  std::string Id;
  Volume Vol;
  static constexpr auto fields() {
    return std::tuple{logger::Field{"output_id", &Output::Id}, logger::Field{"volume", &Output::Vol}};
  }
};

// Top-level record of the decode table: one string, one range-checked int32, a list of records and
// a list of strings, so each decoding path has a field of its own.
struct Zone {
  std::string Id;
  // The int32 bounds are what int_lowest, int_highest and the two out-of-range cases probe:
  // -2147483648 and 2147483647 pass, one beyond either fails.
  int32_t Queue = 0;
  std::vector<Output> Outputs;
  std::vector<std::string> Keys;
  static constexpr auto fields() {
    return std::tuple{logger::Field{"zone_id", &Zone::Id}, logger::Field{"queue", &Zone::Queue},
                      logger::Field{"outputs", &Zone::Outputs}, logger::Field{"keys", &Zone::Keys}};
  }
};

// One row of the decode table; fits chooses which meaning expected has.
struct DecodeCase {
  const char* name;
  const char* payload;
  // The decoded zone written back, or the expected error text.
  const char* expected;
  // True: the decode must succeed and re-encoding must give expected exactly. False: the decode
  // must fail with expected as its whole error text.
  bool fits;
};

// gtest prints a parameter through PrintTo in failure messages; printing the payload shows the
// input that failed rather than raw bytes of the struct.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.payload; }

class CodecDecode : public testing::TestWithParam<DecodeCase> {};

// Success resets every field that the payload leaves out, so "{}" yields kEmptyZone rather than
// keeping "before"; failure must leave the target exactly as it was.
TEST_P(CodecDecode, AcceptsExactlyWhatFits) {
  const auto& c = GetParam();
  // Prefilled with values no case produces, so an untouched target is told apart from a decoded
  // one.
  Zone zone{.Id = "before", .Queue = 9, .Outputs = {}, .Keys = {}};
  auto err = codec::decode(json::parse(c.payload), zone);
  if (c.fits) {
    ASSERT_FALSE(err) << *err;
    // Comparing the written text checks every field, defaults included, in one assertion.
    EXPECT_EQ(codec::encode(zone), c.expected);
  } else {
    ASSERT_TRUE(err);
    EXPECT_EQ(*err, c.expected);
    // A refused payload must not leave a partly decoded zone behind.
    EXPECT_EQ(zone.Id, "before");
    EXPECT_EQ(zone.Queue, 9);
  }
}

// What a default Zone writes: every key appears even when empty, and lists are written as []
// rather than left out.
constexpr const char* kEmptyZone = R"({"zone_id":"","queue":0,"outputs":[],"keys":[]})";

// A key that matches exactly wins over one that matches only ignoring case. Nulls decode to
// defaults, in fields and in list elements. An integer takes 7.0, 1e2 and -0.0 but not 3.5. The
// error path leaves out list indexes: the misfit 2 in ["a",2] is reported at Zone.keys with the
// element type string. The last argument names each test after its name column.
INSTANTIATE_TEST_SUITE_P(
    Table, CodecDecode,
    testing::Values(
        DecodeCase{"null_gives_empty", "null", kEmptyZone, true},
        DecodeCase{"empty_object", "{}", kEmptyZone, true},
        DecodeCase{"exact_key", R"({"zone_id":"z"})", R"({"zone_id":"z","queue":0,"outputs":[],"keys":[]})", true},
        DecodeCase{"key_ignoring_case", R"({"ZONE_Id":"z"})", R"({"zone_id":"z","queue":0,"outputs":[],"keys":[]})", true},
        DecodeCase{"exact_key_wins", R"({"zone_id":"exact","Zone_ID":"folded"})",
                   R"({"zone_id":"exact","queue":0,"outputs":[],"keys":[]})", true},
        DecodeCase{"kelvin_sign_folds_to_k", "{\"\xE2\x84\xAA" "EYS\":[\"a\"]}",
                   R"({"zone_id":"","queue":0,"outputs":[],"keys":["a"]})", true},
        DecodeCase{"unknown_keys_ignored", R"({"zone":"x","extra":{"a":[1,2]}})", kEmptyZone, true},
        DecodeCase{"nulls_leave_fields_empty",
                   R"({"zone_id":null,"queue":null,"outputs":null,"keys":[null,"k"]})",
                   R"({"zone_id":"","queue":0,"outputs":[],"keys":["","k"]})", true},
        DecodeCase{"int_written_without_fraction", R"({"queue":7.0})", R"({"zone_id":"","queue":7,"outputs":[],"keys":[]})", true},
        DecodeCase{"int_from_exponent", R"({"queue":1e2})", R"({"zone_id":"","queue":100,"outputs":[],"keys":[]})", true},
        DecodeCase{"int_lowest", R"({"queue":-2147483648})",
                   R"({"zone_id":"","queue":-2147483648,"outputs":[],"keys":[]})", true},
        DecodeCase{"int_highest", R"({"queue":2147483647})",
                   R"({"zone_id":"","queue":2147483647,"outputs":[],"keys":[]})", true},
        DecodeCase{"int_negative_zero", R"({"queue":-0.0})", kEmptyZone, true},
        DecodeCase{"double_takes_any_number",
                   R"({"outputs":[{"volume":{"value":-12.5,"is_muted":true,"type":"db"}},{"volume":{"value":3}}]})",
                   R"({"zone_id":"","queue":0,"outputs":[{"output_id":"","volume":{"type":"db","value":-12.5,"is_muted":true}},)"
                   R"({"output_id":"","volume":{"type":"","value":3,"is_muted":false}}],"keys":[]})",
                   true},
        DecodeCase{"int_with_fraction", R"({"queue":3.5})",
                   "cannot decode number 3.5 into field Zone.queue of type int32", false},
        DecodeCase{"int_above_range", R"({"queue":2147483648})",
                   "cannot decode number 2147483648 into field Zone.queue of type int32", false},
        DecodeCase{"int_below_range", R"({"queue":-2147483649})",
                   "cannot decode number -2147483649 into field Zone.queue of type int32", false},
        DecodeCase{"int_from_text", R"({"queue":"3"})", "cannot decode string into field Zone.queue of type int32", false},
        DecodeCase{"text_from_number", R"({"zone_id":1})", "cannot decode number 1 into field Zone.zone_id of type string", false},
        DecodeCase{"text_from_bool", R"({"zone_id":true})", "cannot decode bool into field Zone.zone_id of type string", false},
        DecodeCase{"bool_from_number", R"({"outputs":[{"volume":{"is_muted":1}}]})",
                   "cannot decode number 1 into field Zone.outputs.volume.is_muted of type bool", false},
        DecodeCase{"bool_from_text", R"({"outputs":[{"volume":{"is_muted":"true"}}]})",
                   "cannot decode string into field Zone.outputs.volume.is_muted of type bool", false},
        DecodeCase{"double_from_text", R"({"outputs":[{"volume":{"value":"1"}}]})",
                   "cannot decode string into field Zone.outputs.volume.value of type double", false},
        DecodeCase{"list_from_object", R"({"keys":{"a":"b"}})",
                   "cannot decode object into field Zone.keys of type list of string", false},
        DecodeCase{"list_element_misfit", R"({"keys":["a",2]})",
                   "cannot decode number 2 into field Zone.keys of type string", false},
        DecodeCase{"record_from_array", R"({"outputs":[{"volume":[]}]})",
                   "cannot decode array into field Zone.outputs.volume of type Volume", false},
        DecodeCase{"record_from_text", R"({"outputs":["o"]})",
                   "cannot decode string into field Zone.outputs of type Output", false},
        DecodeCase{"payload_of_other_kind", R"([{"zone_id":"z"}])", "cannot decode array into value of type Zone", false},
        DecodeCase{"payload_text", R"("z")", "cannot decode string into value of type Zone", false}),
    [](const auto& info) { return info.param.name; });

// A list decodes all or nothing: the third zone's 12.5 refuses the whole payload, and the vector
// keeps its one earlier element.
TEST(Codec, MisfitInThirdZoneRejectsWholeList) {
  std::vector<Zone> zones{Zone{.Id = "kept", .Queue = 0, .Outputs = {}, .Keys = {}}};
  auto payload = json::parse(R"([{"zone_id":"a","queue":1},{"zone_id":"b","queue":2},{"zone_id":"c","queue":12.5}])");
  auto err = codec::decode(payload, zones);
  ASSERT_TRUE(err);
  EXPECT_EQ(*err, "cannot decode number 12.5 into field Zone.queue of type int32");
  ASSERT_EQ(zones.size(), 1u);
  EXPECT_EQ(zones[0].Id, "kept");

  // A null element becomes a default Zone, so the list still has three entries and the middle one
  // has an empty Id.
  EXPECT_FALSE(codec::decode(json::parse(R"([{"zone_id":"a"},null,{"zone_id":"c"}])"), zones));
  ASSERT_EQ(zones.size(), 3u);
  EXPECT_EQ(zones[1].Id, "");
  EXPECT_EQ(zones[2].Id, "c");

  // An object is not a list; the error names the target as a value of type list of Zone.
  EXPECT_EQ(*codec::decode(json::parse(R"({"zone_id":"a"})"), zones),
            "cannot decode object into value of type list of Zone");
  // Null clears the list: the three zones decoded just before are gone.
  EXPECT_FALSE(codec::decode(json(nullptr), zones));
  EXPECT_TRUE(zones.empty());
}

// Counts the records made, to show what a decoding builds.
struct Counted {
  // Holds a string, so decoding into Counted goes through the same record path as Zone.
  std::string Id;
  // Shared by every test that uses Counted; each one sets it to zero before decoding so counts do
  // not carry over.
  static inline int made = 0;
  Counted() { ++made; }
  static constexpr auto fields() { return std::tuple{logger::Field{"id", &Counted::Id}}; }
};

// One good element followed by 100000 integers. A count of two allows for the good element and the
// one made for the first misfit; none are made for the 99999 after it, so decoding stops there
// instead of checking the rest.
TEST(Codec, AListStopsAtItsFirstMisfit) {
  json list = json::array({json::object({{"id", "a"}})});
  for (int i = 0; i < 100000; ++i) list.push_back(1);
  std::vector<Counted> target;
  Counted::made = 0;
  auto err = codec::decode(list, target);
  ASSERT_TRUE(err);
  // Elements of a top-level list are reported as values, with no field path.
  EXPECT_EQ(*err, "cannot decode number 1 into value of type Counted");
  EXPECT_EQ(Counted::made, 2) << "records made beyond the misfit";
  EXPECT_TRUE(target.empty());
}

// What a decoding builds is counted as footprint counts it: a value decodes within
// exactly its decoded footprint beyond the target itself, and one byte less refuses it.
TEST(Codec, DecodedMemoryIsBoundedExactlyByItsFootprint) {
  // The long strings are meant to need heap text, and the null elements still count as one Output
  // and one key each.
  const json payload = json::parse(
      R"({"zone_id":"a zone id that does not fit inside the string","outputs":[{"output_id":"o1"},)"
      R"({"output_id":"an output id long enough for the heap","volume":{"type":"db"}},null],)"
      R"("keys":["k","another key long enough for the heap",null]})");
  Zone decoded;
  // The largest size_t works as no limit, giving a reference decoding to measure.
  ASSERT_FALSE(codec::decode(payload, decoded, std::numeric_limits<std::size_t>::max()));
  // footprint counts the target object itself, but the limit counts only what is built beyond it,
  // so sizeof(Zone) is taken off.
  const std::size_t owned = codec::footprint(decoded) - sizeof(Zone);
  // A floor showing that the three Outputs, three strings and the heap text of the long strings
  // are all counted.
  EXPECT_GT(owned, 3 * sizeof(Output) + 3 * sizeof(std::string) + 3 * 40);
  Zone zone;
  // The exact measured amount must be enough and must give the same zone.
  auto fitted = codec::decode(payload, zone, owned);
  EXPECT_FALSE(fitted) << *fitted;
  EXPECT_EQ(codec::encode(zone), codec::encode(decoded));
  // zone is reset first, because the decode just before filled it; with one byte less the decode
  // must refuse, and the empty Id shows the fresh target was left alone.
  auto err = codec::decode(payload, zone = Zone{}, owned - 1);
  ASSERT_TRUE(err);
  EXPECT_NE(err->find("what it decodes into would take more than " + std::to_string(owned - 1) + " bytes"),
            std::string::npos)
      << *err;
  EXPECT_TRUE(zone.Id.empty());
}

// A list of many small elements is refused before any of them is made, whatever its
// depth; the same list within the limit decodes.
TEST(Codec, ListBeyondTheLimitIsRefusedBeforeItsElementsAreMade) {
  // Each case gives a payload and the part of its error before the first colon.
  struct Case {
    json payload;
    const char* error;
  };
  json empties = json::array();
  for (int i = 0; i < 1000; ++i) empties.push_back(json::object());
  // Each empty object needs one Counted, so 1000 of them need 1000 * sizeof(Counted), one element
  // more than this limit allows.
  const std::size_t limit = 999 * sizeof(Counted);
  for (const auto& c : {
           Case{empties, "cannot decode array into value of type list of Counted (1000 elements)"},
       }) {
    std::vector<Counted> target;
    Counted::made = 0;
    auto err = codec::decode(c.payload, target, limit);
    ASSERT_TRUE(err);
    // Only the part before the colon is compared; the byte explanation after it is checked in the
    // nested case below.
    EXPECT_EQ(err->substr(0, err->find(':')), c.error);
    // Zero constructions show the list's length is checked against the limit before any element is
    // built.
    EXPECT_EQ(Counted::made, 0) << "records made beyond the limit";
  }
  std::vector<Zone> nested;
  // The limit covers the 1000 Outputs alone and leaves no room for the Zone that holds them, so
  // the nested list is refused and the error reports it at Zone.outputs with its element count.
  auto err = codec::decode(json::array({json::object({{"outputs", empties}})}), nested, 1000 * sizeof(Output));
  ASSERT_TRUE(err);
  EXPECT_EQ(*err,
            "cannot decode array into field Zone.outputs of type list of Output (1000 elements): what it decodes "
            "into would take more than " +
                std::to_string(1000 * sizeof(Output)) + " bytes");

  std::vector<Counted> fits;
  // The same 1000 elements fit once the limit covers all of them, plus 16 bytes.
  ASSERT_FALSE(codec::decode(empties, fits, 1000 * sizeof(Counted) + 16));
  EXPECT_EQ(fits.size(), 1000u);
}

// Decoding into a string repairs invalid UTF-8 one bad byte at a time: the lone 0xFF gives one
// replacement sequence, and each byte of the cut-short two-byte sequence gives one more.
TEST(Codec, DecodedTextReplacesInvalidBytes) {
  std::string text;
  json value = std::string("a\xFF" "b\xE2\x82" "c");
  ASSERT_FALSE(codec::decode(value, text));
  EXPECT_EQ(text, "a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD" "c");
}

// Scalars decode at the top level with no record around them.
TEST(Codec, TopLevelScalarsAndIntegersFromTheReader) {
  int32_t n = 0;
  EXPECT_FALSE(codec::decode(json(int64_t{42}), n));
  EXPECT_EQ(n, 42);
  // 2^31 is one above the int32 maximum, so the uint64 is refused.
  EXPECT_TRUE(codec::decode(json(uint64_t{1} << 31), n));
  bool b = false;
  EXPECT_FALSE(codec::decode(json(true), b));
  EXPECT_TRUE(b);
  double d = 0;
  // INT64_MAX has no exact double; it rounds to 2^63, which is the value the double literal in the
  // next line also denotes.
  EXPECT_FALSE(codec::decode(json(std::numeric_limits<int64_t>::max()), d));
  EXPECT_EQ(d, 9223372036854775807.0);
}

// One row of the writer table: a json value and the exact text encode must give for it.
struct WriteCase {
  const char* name;
  json value;
  const char* expected;
};

// Prints the expected text, which tells the rows apart more plainly than a json value.
void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.expected; }

class CodecWrite : public testing::TestWithParam<WriteCase> {};

// Takes raw json values rather than records, so the escaping and ordering rules are tested apart
// from fields().
TEST_P(CodecWrite, WritesCompactEscapedText) { EXPECT_EQ(codec::encode(GetParam().value), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Table, CodecWrite,
    testing::Values(
        WriteCase{"quote_and_backslash", "a\"b\\c", R"("a\"b\\c")"},
        WriteCase{"html_characters", "<a & b>", R"("\u003ca \u0026 b\u003e")"},
        WriteCase{"short_escapes", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
        WriteCase{"other_controls", std::string("\x00\x01\x1f\x7f", 4), R"("\u0000\u0001\u001f)" "\x7f\""},
        WriteCase{"line_separators", "a\xE2\x80\xA8" "b\xE2\x80\xA9", R"("a\u2028b\u2029")"},
        WriteCase{"valid_utf8_unchanged", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xB5\xEF\xBF\xBD",
                  "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xB5\xEF\xBF\xBD\""},
        WriteCase{"invalid_byte", "a\xFF" "b", R"("a\ufffdb")"},
        WriteCase{"truncated_sequence", "\xE2\x82" "c", R"("\ufffd\ufffdc")"},
        WriteCase{"overlong_and_surrogate", "\xC0\x80\xED\xA0\x80", R"("\ufffd\ufffd\ufffd\ufffd\ufffd")"},
        WriteCase{"beyond_unicode", "\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
        WriteCase{"object_keys_in_byte_order", json::parse(R"({"b":1,"a":[true,null],"B":{"z":"","<":false}})"),
                  R"({"B":{"\u003c":false,"z":""},"a":[true,null],"b":1})"},
        WriteCase{"numbers_in_an_array", json::parse("[1.0, 1e2, -0.0, 0.5, 1e-7, 3]"), "[1,100,0,0.5,1e-7,3]"},
        WriteCase{"empty_containers", json::parse(R"({"a":[],"b":{}})"), R"({"a":[],"b":{}})"}),
    [](const auto& info) { return info.param.name; });

// One row of the number table: a double and its expected text.
struct NumberCase {
  double value;
  const char* expected;
};

// Shows the expected text when a row fails.
void PrintTo(const NumberCase& c, std::ostream* os) { *os << c.expected; }

class CodecNumber : public testing::TestWithParam<NumberCase> {};

// Integral values up to 1e21 are written without an exponent and larger ones with "e+". Below 1e-6
// an exponent appears, so 0.000001 stays plain while 1e-7 does not. Digits are the shortest that
// round-trip, which is why 0.1 + 0.2 prints 0.30000000000000004.
TEST_P(CodecNumber, WritesAsEcmaScript) { EXPECT_EQ(codec::formatNumber(GetParam().value), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(Table, CodecNumber,
                         testing::Values(NumberCase{1, "1"}, NumberCase{100, "100"}, NumberCase{0.5, "0.5"},
                                         NumberCase{-0.0, "0"}, NumberCase{-12.5, "-12.5"},
                                         NumberCase{0.1, "0.1"}, NumberCase{0.000001, "0.000001"},
                                         NumberCase{1e-7, "1e-7"}, NumberCase{1.5e-7, "1.5e-7"},
                                         NumberCase{-1.5e-7, "-1.5e-7"}, NumberCase{1e21, "1e+21"},
                                         NumberCase{1e23, "1e+23"}, NumberCase{1.25e300, "1.25e+300"},
                                         NumberCase{5e-324, "5e-324"},
                                         NumberCase{123456789012345680000.0, "123456789012345680000"},
                                         NumberCase{2147483648.0, "2147483648"},
                                         NumberCase{0.1 + 0.2, "0.30000000000000004"},
                                         NumberCase{123.456, "123.456"}));

// A record is written in fields() order, not in the byte order used for json objects, and its
// strings get the same escapes. Decoding that text back must write the same text again.
TEST(Codec, RecordWriterKeepsFieldOrder) {
  Zone zone{.Id = "z<1>", .Queue = -3, .Outputs = {Output{.Id = "o", .Vol = {.Type = "db", .Value = 0.25, .IsMuted = true}}},
            .Keys = {"k&"}};
  EXPECT_EQ(codec::encode(zone),
            R"({"zone_id":"z\u003c1\u003e","queue":-3,"outputs":[{"output_id":"o","volume":{"type":"db","value":0.25,)"
            R"("is_muted":true}}],"keys":["k\u0026"]})");
  Zone back;
  ASSERT_FALSE(codec::decode(json::parse(codec::encode(zone)), back));
  EXPECT_EQ(codec::encode(back), codec::encode(zone));
}

}  // namespace

// --- the bounded reader -------------------------------------------------------

namespace {

// levels openers then as many closers: 2 * levels bytes, nested levels deep.
std::string nestedArrays(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// A command whose text, with each 0xFF byte repaired to the three bytes of U+FFFD,
// fills the value's cap (plus `over` bytes), followed by tail.
std::string repairedToCap(const std::string& tail, std::size_t over = 0) {
  // 20 bytes; with the closing two bytes the framing takes 22.
  const std::string head = R"({"command":"x","t":")";
  const std::size_t invalid = (codec::kMaxValueBytes - head.size() - 2) / 3;  // 349,518
  // 20 + 349518 * 3 + 2 = 1048576, so the repaired text meets the 1048576-byte cap exactly; over =
  // 1 adds 3 more bytes and passes it.
  return head + std::string(invalid + over, '\xFF') + "\"}" + tail;
}

// The text repairedToCap("") should read as: the same 22 framing bytes around (1048576 - 22) / 3
// replacement sequences, which the writer leaves as raw bytes because they are valid UTF-8.
std::string repairedToCapValue() {
  std::string repaired;
  for (std::size_t i = 0; i < (codec::kMaxValueBytes - 22) / 3; ++i) repaired += "\xEF\xBF\xBD";
  return R"({"command":"x","t":")" + repaired + "\"}";
}

// One row of the reader table; value is what encode must give for the result, and errorHas is a
// piece the error text must contain.
struct ReadCase {
  const char* name;
  std::string text;
  std::optional<std::string> value;  // as the writer writes it; nullopt: an error
  std::string errorHas = "";
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class CodecRead : public testing::TestWithParam<ReadCase> {};

// A failed read must leave the output holding "untouched", and its error must stay short even when
// the input is 100000 bytes.
TEST_P(CodecRead, ReadsWithinItsLimits) {
  const auto& c = GetParam();
  json value = "untouched";
  auto err = codec::read(c.text, value);
  if (c.value) {
    ASSERT_FALSE(err) << *err;
    EXPECT_EQ(codec::encode(value), *c.value);
  } else {
    ASSERT_TRUE(err);
    EXPECT_EQ(value, "untouched");
    EXPECT_NE(err->find(c.errorHas), std::string::npos) << *err << "\n" << c.errorHas;
    EXPECT_LE(err->size(), 250u) << "an error quotes only an excerpt";
  }
}

// Depth 10000 passes and 10001 fails. A quoted string of kMaxValueBytes bytes in all passes and
// one more byte fails. Lone surrogates and invalid bytes are repaired, but a byte-order mark is
// refused even after blanks. Anything after the one value fails, a NUL byte included. A number of
// kMaxValueBytes digits fails as an overflow rather than on size.
INSTANTIATE_TEST_SUITE_P(
    Table, CodecRead,
    testing::Values(
        ReadCase{"object", R"( {"b":[1,true,null],"a":"x"} )", R"({"a":"x","b":[1,true,null]})"},
        ReadCase{"top-level scalar", "42", "42"},
        ReadCase{"null", "null", "null"},
        ReadCase{"10000 levels", nestedArrays(10000), nestedArrays(10000)},
        ReadCase{"10001 levels", nestedArrays(10001), std::nullopt, "exceeded max depth of 10000"},
        ReadCase{"30000 levels", nestedArrays(30000), std::nullopt, "exceeded max depth of 10000"},
        ReadCase{"largest value", "\"" + std::string(codec::kMaxValueBytes - 2, 'x') + "\"",
                 "\"" + std::string(codec::kMaxValueBytes - 2, 'x') + "\""},
        ReadCase{"one byte too large", "\"" + std::string(codec::kMaxValueBytes - 1, 'x') + "\"", std::nullopt,
                 "value exceeds 1048576 bytes"},
        ReadCase{"lone high surrogate", R"(["\ud800x"])", "[\"\xEF\xBF\xBDx\"]"},
        ReadCase{"lone low surrogate", R"(["\udc00"])", "[\"\xEF\xBF\xBD\"]"},
        ReadCase{"surrogate pair", R"(["\ud83d\ude00"])", "[\"\xF0\x9F\x98\x80\"]"},
        ReadCase{"invalid byte", "[\"a\xFF" "b\"]", "[\"a\xEF\xBF\xBD" "b\"]"},
        ReadCase{"byte-order mark", "\xEF\xBB\xBF{}", std::nullopt, "byte-order mark"},
        ReadCase{"byte-order mark after blanks", " \n\xEF\xBB\xBF{}", std::nullopt, "byte-order mark"},
        ReadCase{"empty", "", std::nullopt, "empty input"},
        ReadCase{"two values", "{} {}", std::nullopt, "expected end of input"},
        ReadCase{"number beyond double", "[1e400]", std::nullopt, "number overflow"},
        ReadCase{"long bad string", "[\"" + std::string(100000, 'x') + "\x01\"]", std::nullopt,
                 "must be escaped to \\u0001; last read: '...xxxx"},
        // One value is all: whatever byte follows it, also one the parser takes for the end.
        ReadCase{"NUL after the value", std::string("{\"command\":\"a\"}\0{\"command\":\"b\"}", 31), std::nullopt,
                 "column 16: syntax error while parsing value - unexpected '<U+0000>'; expected end of input"},
        ReadCase{"NUL after blanks", std::string("{} \n \0", 6), std::nullopt, "line 2, column 2"},
        ReadCase{"byte after a number", "42x", std::nullopt, "unexpected 'x'; expected end of input"},
        ReadCase{"blanks after a number", " -1.5e3\n", "-1500"},
        ReadCase{"literal at the end", "true", "true"},
        ReadCase{"literal cut short", "tru", std::nullopt, "invalid literal"},
        ReadCase{"repaired text at the cap", repairedToCap(""), repairedToCapValue()},
        ReadCase{"text after repaired text at the cap", repairedToCap("garbage"), std::nullopt,
                 "unexpected 'g'; expected end of input"},
        ReadCase{"repaired text beyond the cap", repairedToCap("", 1), std::nullopt, "value exceeds 1048576 bytes"},
        ReadCase{"number at the cap", std::string(codec::kMaxValueBytes, '1'), std::nullopt, "number overflow"},
        // Only EF BB BF is a byte-order mark.
        ReadCase{"lone 0xFF", "\xFF", std::nullopt, "invalid literal; last read: '\xEF\xBF\xBD'"},
        ReadCase{"U+FF01", "\xEF\xBC\x81{}", std::nullopt, "invalid literal; last read: '\xEF\xBC\x81'"},
        ReadCase{"stray control byte", "\x01", std::nullopt, "invalid literal; last read: '<U+0001>'"}),
    [](const auto& info) {
      // gtest test names may hold only letters, digits and underscores, so the spaces and hyphens
      // in the case names become underscores.
      std::string name = info.param.name;
      std::replace_if(name.begin(), name.end(), [](char ch) { return !std::isalnum(static_cast<unsigned char>(ch)); }, '_');
      return name;
    });

// "line L, column C" of a parser error text, or the whole text when it has none.
std::string placeOf(const std::string& error) {
  const std::size_t at = error.find("line ");
  // When "line " is absent, at is npos and so is end, which makes the whole text the result
  // instead of searching from npos.
  const std::size_t end = at == std::string::npos ? at : error.find(':', at);
  return end == std::string::npos ? error : error.substr(at, end - at);
}

// A whole text's errors are placed as the parser places them on the raw text: lines
// and columns count the text's own bytes from its start, not the value's repaired
// text. Where the parser can read the text, it says where; where it cannot (invalid
// UTF-8, a lone surrogate), the case does.
TEST(CodecRead, ErrorsArePlacedInTheTextsOwnBytes) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> place = std::nullopt;  // nullopt: where the parser places it
  };
  for (const auto& c : {
           Case{"byte after the value, two lines down", "\n\n[1] x"},
           Case{"object after the value on the next line", "{} \n {"},
           Case{"refused first byte on the second line", "  \n  x"},
           Case{"refused byte-order mark after blanks", "  \xEF\xBB\xBF{}"},
           Case{"error inside the value, one line down", "\n {\"a\" x}"},
           Case{"closer of the other kind, one line down", "\n[1 }"},
           Case{"end inside the value, one line down", "\n[1,"},
           Case{"line feed inside a string", "\"a\nb\""},
           Case{"byte after characters of several bytes", "[\"\xC3\xA9\xE2\x82\xAC\"] x"},
           Case{"nothing but blanks", " \n "},
           Case{"empty", ""},
           Case{"byte after invalid bytes", "\"\xFF\xFF\xFF\" x", "line 1, column 7"},
           Case{"error inside the value after invalid bytes", "\n[\"\xFF\xFF\" x]", "line 2, column 7"},
           Case{"refused invalid byte on the second line", "\n\xFF", "line 2, column 1"},
           Case{"byte after a lone surrogate", R"(["\udc00"] ,)", "line 1, column 12"},
           Case{"byte after a value repaired to the cap", repairedToCap("garbage"), "line 1, column 349541"},
       }) {
    SCOPED_TRACE(c.name);
    std::string expected;
    if (c.place) {
      expected = *c.place;
    } else {
      try {
        const json taken = json::parse(c.text);
        // A parser that accepts the text leaves no place to compare against, so the case would
        // test nothing.
        FAIL() << "the parser takes the text: " << taken;
      } catch (const json::parse_error& e) {
        expected = placeOf(e.what());
      }
    }
    json value;
    const auto err = codec::read(c.text, value);
    ASSERT_TRUE(err);
    EXPECT_EQ(placeOf(*err), expected) << *err;
  }
}

// A source that hands out its text in pieces of the given size.
codec::ValueStream::Source piecesOf(std::string text, std::size_t size) {
  auto rest = std::make_shared<std::string>(std::move(text));
  return [rest, size](char* buf, std::size_t len, std::optional<std::chrono::milliseconds>) -> codec::ValueStream::ReadResult {
    // A read never exceeds the buffer, the piece size or what is left.
    std::size_t n = std::min({len, size, rest->size()});
    std::memcpy(buf, rest->data(), n);
    rest->erase(0, n);
    return n;
  };
}

TEST(CodecStream, SplitsValuesWhateverThePieces) {
  const std::string text = " {\"s\":\"\xC3\xA9\\ud800\\u00e9\"}{\"n\":[1]}\n null ";
  for (std::size_t size : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{64}}) {
    SCOPED_TRACE(size);
    codec::Budget budget(codec::Budget::kSocketLimits);
    codec::ValueStream stream(piecesOf(text, size), budget);
    auto first = stream.next();
    ASSERT_TRUE(std::holds_alternative<json>(first));
    EXPECT_EQ(codec::encode(std::get<json>(first)), "{\"s\":\"\xC3\xA9\xEF\xBF\xBD\xC3\xA9\"}");
    auto second = stream.next();
    ASSERT_TRUE(std::holds_alternative<json>(second));
    EXPECT_TRUE(std::get<json>(second)["n"][0].is_number_float());
    auto third = stream.next();
    ASSERT_TRUE(std::holds_alternative<json>(third));
    EXPECT_EQ(std::get<json>(third), json::object());
    EXPECT_TRUE(std::holds_alternative<codec::CleanEnd>(stream.next()));
  }
}

// A string from the source is a read error; the stream hands its text back unchanged as a
// DecodeError.
TEST(CodecStream, AReadFailureEndsTheStream) {
  codec::Budget budget(codec::Budget::kSocketLimits);
  codec::ValueStream stream(
      [](char*, std::size_t, std::optional<std::chrono::milliseconds>) -> codec::ValueStream::ReadResult {
        return "read: broken";
      },
      budget);
  auto next = stream.next();
  ASSERT_TRUE(std::holds_alternative<codec::DecodeError>(next));
  EXPECT_EQ(std::get<codec::DecodeError>(next).text, "read: broken");
}

// One row of the stream table: the text, the values read before the stream ends, and a piece of
// the error that ends it.
struct StreamCase {
  const char* name;
  std::string text;
  std::vector<std::string> values;  // as the writer writes them
  std::string errorHas;             // of the error that ends the stream
};

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

class CodecStreamTable : public testing::TestWithParam<StreamCase> {};

// The source fails once its text is out: a case whose error comes from the text was
// decided without asking for a byte more.
constexpr const char* kNoMore = "read: nothing more";

// Every case must end in a DecodeError: either one from the text, or kNoMore once the text runs
// out.
TEST_P(CodecStreamTable, ReadsObjectsOnly) {
  const auto& c = GetParam();
  for (std::size_t size : {std::size_t{1}, std::size_t{3}, std::size_t{4096}}) {
    // Texts over 100000 bytes run only in 4096-byte pieces.
    if (size < 4096 && c.text.size() > 100000) continue;  // the large ones in larger pieces only
    SCOPED_TRACE(size);
    auto pieces = piecesOf(c.text, size);
    auto done = std::make_shared<bool>(false);
    codec::Budget budget(codec::Budget::kSocketLimits);
    codec::ValueStream stream(
        [pieces](char* buf, std::size_t len, std::optional<std::chrono::milliseconds> patience) {
          auto got = pieces(buf, len, patience);
          // 0 means the text has run out; it becomes an error so the stream cannot treat it as a
          // clean end.
          if (std::get<std::size_t>(got) == 0) return codec::ValueStream::ReadResult(kNoMore);
          return got;
        },
        budget);
    std::vector<std::string> values;
    codec::Decoded next;
    while (std::holds_alternative<json>(next = stream.next())) values.push_back(codec::encode(std::get<json>(next)));
    EXPECT_EQ(values, c.values);
    ASSERT_TRUE(std::holds_alternative<codec::DecodeError>(next));
    const std::string& err = std::get<codec::DecodeError>(next).text;
    EXPECT_NE(err.find(c.errorHas), std::string::npos) << err << "\n" << c.errorHas;
  }
}

// Top-level values other than objects are refused, except that a null is taken as {}. A number is
// refused at its first byte, so a long one is never read to the end. A closer of the other kind, a
// control byte or a byte no token starts fails at once. One object wrapped around kMaxDepth arrays
// is one level too deep. A value cut short waits for more and gets kNoMore.
INSTANTIATE_TEST_SUITE_P(
    Table, CodecStreamTable,
    testing::Values(
        StreamCase{"objects back to back", R"({"a":1}{"b":[2]} null {})", {R"({"a":1})", R"({"b":[2]})", "{}", "{}"},
                   kNoMore},
        // The byte that ends a number is never lost: no top-level number is read at all.
        StreamCase{"number after an object", R"({"a":1}1{"a":2})", {R"({"a":1})"},
                   "cannot decode a number into an object"},
        StreamCase{"long number", std::string(2 * codec::kMaxValueBytes, '1'), {},
                   "cannot decode a number into an object"},
        StreamCase{"array", "[1]", {}, "cannot decode an array into an object"},
        StreamCase{"string", "\"s", {}, "cannot decode a string into an object"},
        StreamCase{"boolean", "f", {}, "cannot decode a boolean into an object"},
        StreamCase{"null cut short", "nul{}", {}, "invalid literal"},
        StreamCase{"NUL between objects", std::string("{}\0{}", 5), {"{}"}, "invalid literal; last read: '<U+0000>'"},
        StreamCase{"NUL inside an object", std::string("{\"a\":1\0", 7), {}, "parse error"},
        StreamCase{"lone 0xFF", "{}\xFF{}", {"{}"}, "invalid literal; last read: '\xEF\xBF\xBD'"},
        StreamCase{"U+FF01", "\xEF\xBC\x81", {}, "invalid literal; last read: '\xEF\xBC\x81'"},
        StreamCase{"byte-order mark", "{} \xEF\xBB\xBF{}", {"{}"}, "unexpected byte-order mark"},
        // Text that cannot go on fails at its bad byte, without waiting for more.
        StreamCase{"closer of the other kind", R"({"a":[})", {}, "parse error at line 1, column 7"},
        StreamCase{"control byte in a string", "{\"a\":\"\x01", {}, "must be escaped"},
        StreamCase{"byte no token has", R"({"a":1 x)", {}, "invalid literal"},
        StreamCase{"one level too deep", "{\"a\":" + nestedArrays(codec::kMaxDepth), {}, "exceeded max depth of 10000"},
        StreamCase{"end inside a value", R"({"a":[1,)", {}, kNoMore},
        StreamCase{"repaired text at the cap", repairedToCap(""), {codec::encode(json::parse(repairedToCapValue()))},
                   kNoMore},
        StreamCase{"repaired text beyond the cap", repairedToCap("", 1), {}, "value exceeds 1048576 bytes"}),
    [](const auto& info) {
      // Makes the case names into valid test names, as in the reader table.
      std::string name = info.param.name;
      std::replace_if(name.begin(), name.end(), [](char ch) { return !std::isalnum(static_cast<unsigned char>(ch)); }, '_');
      return name;
    });

// --- the budget ----------------------------------------------------------------

using Claim = codec::Budget::Claim;

// An interrupt that tells whether its stream waits, as a reader's peer is watched.
class Watched : public codec::Budget::Interrupt {
 public:
  using Interrupt::Interrupt;
  // Read by the test thread while the reader's thread sets it, hence the atomic.
  bool waitingNow() const { return waiting_; }

 private:
  // The Budget reports here when a claim's wait begins or ends; only that flag is kept.
  void waiting(bool, bool begins) noexcept override { waiting_ = begins; }
  std::atomic<bool> waiting_{false};
};

// A hold on a task of its own, for one that waits.
class Waiting {
 public:
  // task_ is declared last, so the mutex, flag and result are built before the thread starts to
  // use them.
  explicit Waiting(std::function<std::optional<std::string>()> hold)
      : task_([this, hold = std::move(hold)] {
          auto result = hold();
          std::lock_guard lock(mu_);
          result_ = std::move(result);
          done_ = true;
        }) {}
  // Joining first means the thread has finished before the members and anything its hold captured
  // by reference are destroyed.
  ~Waiting() { task_.join(); }

  // Read under the lock the task writes under.
  bool done() {
    std::lock_guard lock(mu_);
    return done_;
  }
  std::optional<std::string> result() {
    std::lock_guard lock(mu_);
    return result_;
  }

 private:
  std::mutex mu_;
  bool done_ = false;
  std::optional<std::string> result_;
  std::thread task_;
};

// Polls every millisecond for up to five seconds; false lets an ASSERT fail instead of hanging
// when a wait never comes.
bool waitUntil(const std::function<bool()>& cond) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Each value holds its first 100 bytes of text freely and shares 1000 beyond that; parsing shares
// 500, with a separate 200 for values held as small.
constexpr codec::Budget::Limits kLimits{
    .freeText = 100, .text = 1000, .parse = 500, .smallParse = 200, .stall = std::chrono::milliseconds{5000}};

// One value holds the whole text budget and another runs over it: every other value
// that needs text now waits.
void exhaust(Claim& full, Claim& over) {
  ASSERT_FALSE(full.holdText(kLimits.freeText + kLimits.text));
  ASSERT_FALSE(over.holdText(kLimits.freeText + 100));
}

// Values that begin in one order and grow youngest first: the first that cannot fit
// runs over the limit, alone, for as long as it grows; the others wait for room, in
// the order they began.
TEST(CodecBudget, AtMostOneValueRunsOverWhateverTheOrder) {
  // Worked trace: youngest holds 900 beyond its free part, and young then takes 500 more, reaching
  // 1400 and running over; growing to 1100 brings it to 1000, so 1900 is held. Releasing youngest
  // leaves 1000, still no room. Releasing young lets older take 100 and oldest 50, for 150.
  codec::Budget budget(kLimits);
  Watched oldestWatch(budget), olderWatch(budget);
  Claim oldest(budget, &oldestWatch), older(budget, &olderWatch), young(budget), youngest(budget);
  EXPECT_FALSE(youngest.holdText(100)) << "the free part needs no budget";
  // The first 100 bytes of each value are not counted in heldText.
  EXPECT_EQ(budget.heldText(), 0u);
  EXPECT_FALSE(youngest.holdText(1000));
  EXPECT_FALSE(young.holdText(600)) << "the first value that cannot fit runs over";
  EXPECT_FALSE(young.holdText(1100)) << "and goes on growing";
  EXPECT_EQ(budget.heldText(), 1900u);
  Waiting olderWaits([&] { return older.holdText(200); });
  // older waits although the limit is already exceeded, because young is the one value running
  // over.
  ASSERT_TRUE(waitUntil([&] { return olderWatch.waitingNow(); })) << "a second one never runs over";
  Waiting oldestWaits([&] { return oldest.holdText(150); });
  ASSERT_TRUE(waitUntil([&] { return oldestWatch.waitingNow(); }));
  youngest.releaseText();
  EXPECT_EQ(budget.heldText(), 1000u) << "no room yet beside the value running over";
  young.releaseText();
  ASSERT_TRUE(waitUntil([&] { return olderWaits.done() && oldestWaits.done(); }));
  EXPECT_FALSE(olderWaits.result());
  EXPECT_FALSE(oldestWaits.result());
  EXPECT_EQ(budget.heldText(), 150u);
}

// large holds 400 of the 500 parse budget, so larger's 200 must wait, while two small holds of 100
// fit in the separate 200. Freeing large lets larger through.
TEST(CodecBudget, SmallValuesParseBesideLargeOnes) {
  codec::Budget budget(kLimits);
  auto large = std::make_unique<Claim>(budget);
  Watched largerWatch(budget);
  auto larger = std::make_unique<Claim>(budget, &largerWatch);
  Claim small1(budget), small2(budget);
  EXPECT_FALSE(large->holdParse(400, false));
  {
    Waiting waiting([&] { return larger->holdParse(200, false); });
    ASSERT_TRUE(waitUntil([&] { return largerWatch.waitingNow(); }));
    EXPECT_FALSE(small1.holdParse(100, true)) << "small values have their own allowance";
    EXPECT_FALSE(small2.holdParse(100, true));
    // Destroying a Claim gives back what it holds, which is what wakes larger.
    large.reset();
    ASSERT_TRUE(waitUntil([&] { return waiting.done(); }));
    EXPECT_FALSE(waiting.result());
  }
  larger.reset();
  Claim huge(budget);
  // With nothing else held, a parse larger than the whole budget is still granted.
  EXPECT_FALSE(huge.holdParse(5000, false)) << "alone, a value larger than the budget is built";
}

// A drop ends every wait at once; a peer's leaving ends a wait for text once its time
// has come, and never a complete value's wait to be built.
TEST(CodecBudget, InterruptsEndWaits) {
  // Shared text and parse are both taken in full, and over is running over, so later claims wait
  // for either kind.
  codec::Budget budget(kLimits);
  auto holder = std::make_unique<Claim>(budget);
  ASSERT_FALSE(holder->holdText(1100));
  ASSERT_FALSE(holder->holdParse(500, false));
  Claim over(budget);
  ASSERT_FALSE(over.holdText(200)) << "runs over: every other value now waits for text";

  Watched dropped(budget);
  Claim droppedClaim(budget, &dropped);
  {
    Waiting waiting([&] { return droppedClaim.holdParse(10, false); });
    ASSERT_TRUE(waitUntil([&] { return dropped.waitingNow(); }));
    // The drop's text becomes the waiting hold's result and the result of every later hold on that
    // claim.
    dropped.drop("read: Bad file descriptor");
    ASSERT_TRUE(waitUntil([&] { return waiting.done(); }));
    EXPECT_EQ(waiting.result(), "read: Bad file descriptor");
  }
  EXPECT_EQ(droppedClaim.holdText(200), "read: Bad file descriptor") << "and every later one";

  Watched left(budget);
  Claim incomplete(budget, &left), complete(budget, &left);
  Waiting building([&] { return complete.holdParse(10, false); });
  ASSERT_TRUE(waitUntil([&] { return left.waitingNow(); }));
  // A deadline of now makes the text wait end at once with the peer's text, while complete's wait
  // for parse memory goes on until holder is gone.
  left.peerLeft("left", std::chrono::steady_clock::now());
  EXPECT_EQ(incomplete.holdText(200), "left");
  EXPECT_FALSE(building.done());
  holder.reset();
  ASSERT_TRUE(waitUntil([&] { return building.done(); }));
  EXPECT_FALSE(building.result()) << "a complete value is still built";
  // What remains is over's 100 beyond its free part; incomplete was never granted anything.
  EXPECT_EQ(budget.heldText(), 100u);
}

// A peer that left while its value waited still has it read when memory comes in time.
TEST(CodecBudget, ALeftPeersValueGoesOnWhenMemoryComesInTime) {
  // After exhaust, freeing over leaves room for granted's 100 beyond its free part, giving 1000 +
  // 100 = 1100.
  codec::Budget budget(kLimits);
  Claim full(budget), over(budget);
  exhaust(full, over);
  Watched leaving(budget);
  Claim granted(budget, &leaving);
  Waiting waiting([&] { return granted.holdText(200); });
  ASSERT_TRUE(waitUntil([&] { return leaving.waitingNow(); }));
  // The hour-long deadline is still ahead when memory is freed, so the hold is granted rather than
  // ended.
  leaving.peerLeft("left", std::chrono::steady_clock::now() + std::chrono::hours(1));
  over.releaseText();
  ASSERT_TRUE(waitUntil([&] { return waiting.done(); }));
  EXPECT_FALSE(waiting.result());
  EXPECT_EQ(budget.heldText(), 1100u);
}

// Memory that runs out as a wait ends leaves nothing held or queued: the next value
// is served at once.
TEST(CodecBudget, MemoryThatRunsOutAsAWaitEndsLeavesNothingQueued) {
  // The hold waits under testsupport::FailingAllocations and is expected to end in std::bad_alloc
  // once the drop wakes it.
  codec::Budget budget(kLimits);
  Claim full(budget), over(budget);
  exhaust(full, over);
  Watched dropped(budget);
  auto claim = std::make_unique<Claim>(budget, &dropped);
  std::atomic<bool> threw{false};
  std::thread waiting([&] {
    testsupport::FailingAllocations failing;
    try {
      (void)claim->holdText(200);
    } catch (const std::bad_alloc&) {
      threw = true;
    }
  });
  ASSERT_TRUE(waitUntil([&] { return dropped.waitingNow(); }));
  dropped.drop("read: Bad file descriptor");
  waiting.join();
  EXPECT_TRUE(threw);
  // Once the failed claim and over are gone, a new claim for 200 must be granted at once, showing
  // the failed wait left no entry in the queue.
  claim.reset();
  over.releaseText();
  Claim next(budget);
  EXPECT_FALSE(next.holdText(200)) << "granted at once: nothing waits before it";
  EXPECT_EQ(budget.heldText(), 1100u);
}

// Readers that finish large values at the same moment, each on its own thread, give
// the memory back and end cleanly, whichever allocator serves the program.
TEST(CodecBudget, LargeValuesEndingAtOnceOnManyThreadsEndCleanly) {
  // The parse limit is set to exactly 16 * 256 KiB, so all readers fit together with none to
  // spare.
  constexpr int kReaders = 16;
  constexpr std::size_t kLarge = 256 * 1024;
  auto limits = kLimits;
  limits.parse = kReaders * kLarge;
  codec::Budget budget(limits);
  std::latch built(kReaders);
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i)
    readers.emplace_back([&] {
      Claim claim(budget);
      EXPECT_FALSE(claim.holdParse(kLarge, false));
      // The latch holds every reader until all have built, so their 16 releases happen together
      // when their claims leave scope.
      built.arrive_and_wait();
    });
  for (auto& reader : readers) reader.join();
  Claim next(budget);
  // Granting the full amount again shows every release reached the budget.
  EXPECT_FALSE(next.holdParse(kReaders * kLarge, false)) << "granted at once: every value gave its memory back";
}

// A source that hands out text and then stalls: it asks for patience only once the
// value holds shared text, and the value ends when that runs out.
TEST(CodecStream, AValueThatStallsInSharedTextEnds) {
  // 50-byte pieces of an unfinished string: the first two pieces stay within the free 100 bytes,
  // later ones go into shared text.
  codec::Budget budget(kLimits);
  auto pieces = piecesOf(R"({"a":")" + std::string(300, 'x'), 50);
  std::size_t given = 0;
  bool patientEarly = false;
  codec::ValueStream stream(
      [&](char* buf, std::size_t len, std::optional<std::chrono::milliseconds> patience) -> codec::ValueStream::ReadResult {
        // Patience asked for before the free 100 bytes are passed would put a deadline on free
        // text.
        if (patience && given < kLimits.freeText) patientEarly = true;
        auto got = pieces(buf, len, patience);
        given += std::get<std::size_t>(got);
        if (std::get<std::size_t>(got) == 0) {
          // With patience an empty source reports a timeout, which the stream must turn into a
          // "value stalled" error; without patience it is an ordinary read error.
          if (patience) return codec::ValueStream::TimedOut{};
          return "read: a wait without patience";
        }
        return got;
      },
      budget);
  auto next = stream.next();
  ASSERT_TRUE(std::holds_alternative<codec::DecodeError>(next));
  EXPECT_EQ(std::get<codec::DecodeError>(next).text.rfind("value stalled", 0), 0u) << std::get<codec::DecodeError>(next).text;
  EXPECT_FALSE(patientEarly) << "text in the free part has no deadline";
  EXPECT_EQ(budget.heldText(), 0u) << "a failed value gives its text back";
}

// What a value builds is bounded whatever its shape: empty objects take 32 bytes
// per byte of text (21 where pointers are 4 bytes), so an array of them just within
// the text limit builds more than the cap allows.
TEST(CodecRead, AValueThatBuildsTooMuchIsRefused) {
  // 1 + 340000 * 3 + 3 = 1020004 bytes, below the 1048576-byte text cap, yet building over 340000
  // objects exceeds the 16777216-byte build cap.
  std::string objects = "[";
  for (std::size_t i = 0; i < 340000; ++i) objects += "{},";
  objects += "{}]";
  json out;
  auto err = codec::read(objects, out);
  ASSERT_TRUE(err);
  EXPECT_NE(err->find("value builds into more than 16777216 bytes"), std::string::npos) << *err;

  codec::Budget budget(codec::Budget::kSocketLimits);
  // The stream refuses the same array when it sits inside an object.
  codec::ValueStream stream(piecesOf("{\"a\":" + objects + "}", 4096), budget);
  auto next = stream.next();
  ASSERT_TRUE(std::holds_alternative<codec::DecodeError>(next));
  EXPECT_NE(std::get<codec::DecodeError>(next).text.find("value builds into more than"), std::string::npos);

  // 6 + (1048576 - 8) + 2 bytes: exactly the text cap, but one string builds little, so the build
  // cap does not refuse it.
  const std::string text = "{\"a\":\"" + std::string(codec::kMaxValueBytes - 8, 'x') + "\"}";
  EXPECT_FALSE(codec::read(text, out)) << "a long text builds little";
}

// Memory that runs out while a value is read fails the stream, never the caller.
TEST(CodecStream, MemoryThatRunsOutEndsTheStream) {
  // Runs once with std::bad_alloc and once with std::length_error; both become an "out of memory:
  // " error with the exception's text.
  for (bool lengthError : {false, true}) {
    auto pieces = piecesOf(R"({"a":1}{"b":)", 8);
    codec::Budget budget(codec::Budget::kSocketLimits);
    codec::ValueStream stream(
        [pieces, lengthError](char* buf, std::size_t len, std::optional<std::chrono::milliseconds> patience) {
          auto got = pieces(buf, len, patience);
          if (std::get<std::size_t>(got) > 0) return got;
          if (lengthError) throw std::length_error("vector::reserve");
          throw std::bad_alloc();
        },
        budget);
    // The first object is read before the source throws.
    ASSERT_TRUE(std::holds_alternative<json>(stream.next()));
    const std::string expected = lengthError ? "out of memory: vector::reserve" : "out of memory: std::bad_alloc";
    // Asked twice, the stream gives the same error both times: once failed, it stays failed.
    for (int i = 0; i < 2; ++i) {
      auto next = stream.next();
      ASSERT_TRUE(std::holds_alternative<codec::DecodeError>(next));
      EXPECT_EQ(std::get<codec::DecodeError>(next).text, expected);
    }
  }
}

// Far deeper than any stack holds in recursion: the writer and the log's text form
// walk without it.
TEST(CodecWalk, WritesAndLogsAnyDepth) {
  // A million levels, far deeper than recursion on a thread's stack could follow.
  constexpr std::size_t kLevels = 1000000;
  json deep = json::array();
  json* inner = &deep;
  for (std::size_t i = 1; i < kLevels; ++i) {
    inner->push_back(json::array());
    // Each array gets exactly one element, so no later push_back moves the one inner points at.
    inner = &inner->back();
  }
  inner->push_back(json::object({{"k", nullptr}}));
  const std::string written = codec::encode(deep);
  EXPECT_EQ(written, std::string(kLevels, '[') + "{\"k\":null}" + std::string(kLevels, ']'));
  std::string logged;
  logger::appendValue(logged, deep);
  // The log form writes an object as map[key:value] and null as <nil>.
  EXPECT_EQ(logged, std::string(kLevels, '[') + "map[k:<nil>]" + std::string(kLevels, ']'));
}

}  // namespace
