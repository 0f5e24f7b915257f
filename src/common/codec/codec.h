#pragma once
// Typed JSON decoding into records and the one JSON writer for every text the
// controller writes. Records declare their fields with logger::Field (record.h).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/logger/record.h"

namespace codec {

// What decoding one value may build on the heap. A value within the reader's limit
// can hold hundreds of thousands of empty records, each of which decodes into a
// record of a few hundred bytes; a list is refused before its elements are made when
// they would not fit, so nothing beyond this is ever built. Hundreds of real zones
// with their outputs take a fraction of it.
inline constexpr std::size_t kMaxDecodedBytes = std::size_t{4} << 20;

// Decodes a generic JSON value into target. On failure returns the error text (it
// names the field and what was found) and leaves target untouched; a null value
// gives the empty target. Field types: std::string, bool, double, int32_t,
// std::vector of those or of records, and records. What the decoded value holds on
// the heap (its lists' elements and its texts, see footprint) may take at most
// maxBytes, else it fails too.
template <class T>
std::optional<std::string> decode(const nlohmann::json& value, T& target, std::size_t maxBytes = kMaxDecodedBytes);

// The memory that a decoded value takes: its own size and the heap blocks it owns,
// with the allocator's headers.
template <class T>
std::size_t footprint(const T& value);

// The message handlers' decode: a fresh T from value, or nothing after logging
// failureText followed by the decoder's error text at Error level on log.
template <class T, class Log>
std::optional<T> decodeOrLog(const nlohmann::json& value, const Log& log, std::string_view failureText) {
  T target;
  if (auto err = decode(value, target)) {
    log.Error(failureText, *err);
    return std::nullopt;
  }
  return target;
}

// The JSON writer: compact; record keys in field order, generic object keys in
// ascending byte order; <, >, &, U+2028, U+2029 and control characters escaped,
// each invalid UTF-8 byte written as \ufffd; numbers as ECMAScript writes a double.
std::string encode(const nlohmann::json& value);
template <class T>
std::string encode(const T& record);

// The one reader of JSON that comes from outside (socket streams, MQTT payloads,
// WebSocket messages). It builds values without recursion, under two limits:
// nesting deeper than kMaxDepth fails, and so does a value whose text exceeds
// kMaxValueBytes (a zone list of several hundred zones is well below it, while a
// value that parses to many times its size still fits the appliance's memory).
// The limit counts the value's text as repaired: every byte that is not UTF-8 counts
// as the three bytes of the U+FFFD it becomes (so a whole text longer than the limit
// fails before it is read). Every number becomes a double. Bytes that are not UTF-8,
// and \u escapes of lone surrogates, read as U+FFFD; a byte-order mark (EF BB BF)
// where a value begins is an error. Error texts quote at most a short excerpt of
// the input.
inline constexpr std::size_t kMaxDepth = 10000;
inline constexpr std::size_t kMaxValueBytes = std::size_t{1} << 20;

struct CleanEnd {};
struct DecodeError {
  std::string text;
};
using Decoded = std::variant<nlohmann::json, CleanEnd, DecodeError>;

// Whole JSON texts (a message payload): one value of any kind with optional
// whitespace around it; any other byte after the value is an error. On failure
// returns the error text and leaves out untouched. Its values are one at a time per
// caller and need no budget.
std::optional<std::string> read(std::string_view text, nlohmann::json& out);

// The memory that values being read from streams may take at once, shared by every
// stream that reads with it: the program's streams all share one (both sockets, all
// their peers), so that no number of peers can take more. A value waiting for more
// of its bytes holds only its text; only a complete value is built.
class Budget {
 public:
  struct Limits {
    std::size_t freeText;    // text of one value that needs no budget
    std::size_t text;        // text beyond that, over all values being read
    std::size_t parse;       // text of the complete values built and in use
    std::size_t smallParse;  // the same for values of at most freeText bytes, apart
  };
  // Asked, with the budget's lock held, while a claim waits: it answers at once, and a
  // text ends the wait with that text.
  using Stop = std::function<std::optional<std::string>()>;

  // A text of 1 MiB builds into up to about 32 MiB of values: one value at the limit
  // is built at a time, or several smaller ones, beside at most 128 KiB of small ones
  // (about 4 MiB built), so that a small event never waits behind a large one. 4 MiB
  // of text lets a few large values arrive at once. With the peers' own buffers, all
  // of it stays within 64 MiB. librespot's events and the extension's keep-alives fit
  // in the free part, and never wait for text.
  static constexpr Limits kSharedLimits{16 * 1024, 4 * 1024 * 1024, kMaxValueBytes, 128 * 1024};
  // How often a claim that waits asks whether to stop.
  static constexpr std::chrono::milliseconds kStopPoll{100};

  // The program's one budget; never destroyed, since readers may outlive main().
  static Budget& shared();
  explicit Budget(Limits limits);
  ~Budget();
  Budget(const Budget&) = delete;
  Budget& operator=(const Budget&) = delete;

  const Limits& limits() const { return limits_; }

  // One value's share, from its first byte until its reader is done with it. Claims
  // are served in the order their values began; whatever a claim holds is given back
  // when it is destroyed.
  class Claim {
   public:
    explicit Claim(Budget& budget);
    ~Claim();
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;

    // Holds the text budget for `bytes` of text in all (the part beyond freeText).
    // Waits while that would exceed the limit or a value that began earlier waits;
    // the earliest value that holds or wants text never waits, so the budget is
    // exceeded by at most one value and values always complete. nullopt once held,
    // else the text with which stop ended the wait.
    std::optional<std::string> holdText(std::size_t bytes, const Stop& stop);
    void releaseText();
    // Holds `bytes` of the parse budget (of the small allowance for small values),
    // waiting while that would exceed it (unless nothing else is held) or a value
    // that began earlier waits.
    std::optional<std::string> holdParse(std::size_t bytes, const Stop& stop);

   private:
    Budget& budget_;
    const std::uint64_t ticket_;
    std::size_t text_ = 0;   // held beyond the free part
    std::size_t parse_ = 0;  // held of the parse budget or the small allowance
    bool small_ = false;
  };

 private:
  class State;
  const Limits limits_;
  std::unique_ptr<State> state_;
};

// Successive objects of a byte stream, with optional whitespace between them and no
// framing. An object is complete as soon as its closing brace has arrived: the source
// is asked for more only when the value needs it, and the bytes read beyond one
// value wait for the next. A top-level null reads as the empty object; any other
// top-level value that is not an object fails at its first byte. The values' memory
// comes from budget.
class ValueStream {
 public:
  // Fills buf with up to len bytes; 0 at the end of the stream. A failed read
  // returns its error text instead. Called with len 0 while the stream waits for
  // its budget, it must answer at once: 0, or the error text of a source that can
  // no longer be read, which ends the wait.
  using Source = std::function<std::variant<std::size_t, std::string>(char* buf, std::size_t len)>;
  explicit ValueStream(Source source, Budget& budget = Budget::shared());
  ~ValueStream();

  // The next value; CleanEnd when the stream ended with nothing but whitespace since
  // the last value. The value's share of the budget is held until the next call.
  // Memory that runs out fails the stream with a DecodeError; after a DecodeError
  // every call returns it again.
  Decoded next();

 private:
  friend std::optional<std::string> read(std::string_view text, nlohmann::json& out);
  struct Impl;
  // Made by the first next(), where running out of memory is a DecodeError.
  Source source_;
  Budget* budget_;
  std::unique_ptr<Impl> impl_;
};

// A double as ECMAScript writes it: 1, 100, 0.5, 1e-7, 1e+23.
std::string formatNumber(double v);

}  // namespace codec

// Template definitions.
#include "common/codec/codec_impl.h"
