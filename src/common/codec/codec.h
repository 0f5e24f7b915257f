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
// WebSocket messages). It builds values without recursion, under three limits:
// nesting deeper than kMaxDepth fails, and so does a value whose text exceeds
// kMaxValueBytes (a zone list of several hundred zones is well below it) or that
// builds into more than Budget::kMaxBuiltBytes.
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
// stream that reads with it: each socket server has one for all its peers, so that
// no number of peers can take more, and the peers of one socket never hold back
// those of the other. A value waiting for more of its bytes holds only its text;
// only a complete value is built, and what it builds is counted.
class Budget {
  class State;

 public:
  struct Limits {
    std::size_t freeText;    // text of one value that needs no budget
    std::size_t text;        // text beyond that, over all values being read
    std::size_t parse;       // memory of the complete values built and in use
    std::size_t smallParse;  // the same for values of at most freeText bytes, apart
    // The longest, in all, that a value holding shared text may wait for its peer's
    // next bytes before its stream fails, so that a peer that stops half-way (or
    // trickles) gives the memory back. Time spent waiting for the budget, or with
    // bytes waiting to be read, is not counted.
    std::chrono::milliseconds stall;
  };

  // A value builds into at most kBuildFactor bytes per byte of its text (349,000 empty
  // objects in a 1 MiB array take 32, or 21 where pointers are 4 bytes) and never into
  // more than kMaxBuiltBytes: a value that would is refused as it is built. One value
  // at that limit is built at a time per socket, several smaller ones beside it, and
  // beside them small values (librespot's events, the extension's keep-alives), which
  // never wait behind a large one. Per socket: 2 MiB of text, one value that may run
  // over it (1 MiB), 16 MiB built and 2 MiB of small values built; with both sockets
  // and the peers' own buffers all of it stays within 64 MiB.
  static constexpr std::size_t kBuildFactor = 40;
  static constexpr std::size_t kMaxBuiltBytes = std::size_t{16} << 20;
  // A real peer writes a value whole; one that writes 1 MiB in 64 KB pieces every
  // 100 ms keeps it waiting about 1.6 s in all: 5 s leaves room for a loaded machine,
  // and gives a stalled value's memory back within a few seconds.
  static constexpr Limits kSocketLimits{16 * 1024, std::size_t{2} << 20, kMaxBuiltBytes, std::size_t{2} << 20,
                                        std::chrono::milliseconds{5000}};

  explicit Budget(Limits limits);
  ~Budget();
  Budget(const Budget&) = delete;
  Budget& operator=(const Budget&) = delete;

  const Limits& limits() const { return limits_; }
  // What the values hold of the text budget now.
  std::size_t heldText() const;

  // Ends one stream's waits for its budget from another thread: its peer was
  // dropped, or went away while its value waited for text. A waiting reader is woken
  // only when its wait ends, by a grant or by this.
  class Interrupt {
   public:
    explicit Interrupt(Budget& budget) : budget_(budget) {}
    virtual ~Interrupt() = default;
    Interrupt(const Interrupt&) = delete;
    Interrupt& operator=(const Interrupt&) = delete;

    // Every wait, the one in progress and all later ones, ends with why. why is a
    // literal: this never allocates, so a drop cannot fail.
    void drop(const char* why) noexcept;
    // Waits for text (the value is incomplete and cannot be finished from what its
    // peer left behind without more memory) end with why once `at` has come.
    void peerLeft(const char* why, std::chrono::steady_clock::time_point at) noexcept;

   protected:
    // Told, on the waiting thread and without the budget's lock, when a wait begins
    // and when it ends; forText: the value is incomplete, and its peer may leave
    // meanwhile.
    virtual void waiting(bool /*forText*/, bool /*begins*/) noexcept {}

   private:
    friend class Budget;
    friend class Budget::State;
    Budget& budget_;
    // Under the budget's lock.
    const char* dropped_ = nullptr;
    const char* left_ = nullptr;
    std::chrono::steady_clock::time_point leftAt_{};
    void* waiter_ = nullptr;  // the wait in progress
  };

  // One value's share, from its first byte until its reader is done with it. Waits
  // are served in the order the values began; whatever a claim holds is given back
  // when it is destroyed. Nothing a claim does allocates.
  class Claim {
   public:
    explicit Claim(Budget& budget, Interrupt* interrupt = nullptr);
    ~Claim();
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;

    // Holds the text budget for `bytes` of text in all (the part beyond freeText).
    // Waits while that would exceed the limit or a value that began earlier waits.
    // When the earliest waiting value cannot fit, it becomes the one value allowed
    // over the limit until it is done, if no other is: so the budget is exceeded by
    // at most one value, whatever order values begin, grow and stall in, and values
    // always complete. nullopt once held, else why the wait ended.
    std::optional<std::string> holdText(std::size_t bytes);
    void releaseText();
    // Holds `bytes` of the parse budget (of the small allowance for a value of at
    // most freeText bytes of text), waiting while that would exceed it (unless
    // nothing else is held) or a value that began earlier waits.
    std::optional<std::string> holdParse(std::size_t bytes, bool small);
    // Whether the value holds shared text: its peer must then not stall.
    bool holdsSharedText() const { return text_ > 0; }

   private:
    Budget& budget_;
    Interrupt* const interrupt_;
    const std::uint64_t ticket_;
    std::size_t text_ = 0;   // held beyond the free part
    std::size_t parse_ = 0;  // held of the parse budget or the small allowance
    bool small_ = false;
  };

 private:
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
  struct TimedOut {};
  using ReadResult = std::variant<std::size_t, std::string, TimedOut>;
  // Fills buf with up to len (at least 1) bytes; 0 at the end of the stream. A failed
  // read returns its error text instead. When patience is given and no byte comes
  // within it, returns TimedOut.
  using Source =
      std::function<ReadResult(char* buf, std::size_t len, std::optional<std::chrono::milliseconds> patience)>;
  // interrupt: what ends the stream's waits for its budget from outside (none: they
  // end only when granted).
  explicit ValueStream(Source source, Budget& budget, Budget::Interrupt* interrupt = nullptr);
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
  Budget::Interrupt* interrupt_;
  std::unique_ptr<Impl> impl_;
};

// A double as ECMAScript writes it: 1, 100, 0.5, 1e-7, 1e+23.
std::string formatNumber(double v);

}  // namespace codec

// Template definitions.
#include "common/codec/codec_impl.h"
