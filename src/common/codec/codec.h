#pragma once
// Typed JSON decoding into records and the one JSON writer for every text the
// controller writes. Records declare their fields with logger::Field (record.h).
#include <cstddef>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/logger/record.h"

namespace codec {

// Decodes a generic JSON value into target. On failure returns the error text (it
// names the field and what was found) and leaves target untouched; a null value
// gives the empty target. Field types: std::string, bool, double, int32_t,
// std::vector of those or of records, and records.
template <class T>
std::optional<std::string> decode(const nlohmann::json& value, T& target);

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
// Every number becomes a double. Bytes that are not UTF-8, and \u escapes of lone
// surrogates, read as U+FFFD; a byte-order mark where a value begins is an error.
// Error texts quote at most a short excerpt of the input.
inline constexpr std::size_t kMaxDepth = 10000;
inline constexpr std::size_t kMaxValueBytes = std::size_t{1} << 20;

struct CleanEnd {};
struct DecodeError {
  std::string text;
};
using Decoded = std::variant<nlohmann::json, CleanEnd, DecodeError>;

// Whole JSON texts (a message payload): one value with optional whitespace around it.
// On failure returns the error text and leaves out untouched.
std::optional<std::string> read(std::string_view text, nlohmann::json& out);

// Successive values of a byte stream, with optional whitespace between them and no
// framing. A value is complete as soon as its last byte has arrived: the source is
// asked for more only when the value needs it, and the bytes read beyond one value
// wait for the next.
class ValueStream {
 public:
  // Fills buf with up to len bytes; 0 at the end of the stream. A failed read
  // returns its error text instead.
  using Source = std::function<std::variant<std::size_t, std::string>(char* buf, std::size_t len)>;
  // objectsOnly: a top-level value other than an object fails at its first byte; a
  // top-level null reads as the empty object.
  ValueStream(Source source, bool objectsOnly);
  ~ValueStream();

  // The next value; CleanEnd when the stream ended with nothing but whitespace since
  // the last value.
  Decoded next();

 private:
  friend std::optional<std::string> read(std::string_view text, nlohmann::json& out);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A double as ECMAScript writes it: 1, 100, 0.5, 1e-7, 1e+23.
std::string formatNumber(double v);

}  // namespace codec

// Template definitions.
#include "common/codec/codec_impl.h"
