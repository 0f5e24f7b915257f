// librespot sends numbers and flags as texts; these turn them into values.
#include <array>

#include "common/codec/codec.h"
#include "librespot/internal.h"

namespace librespot::detail {
namespace {

// The text as a JSON string: quoted, and escaped so that it cannot break the log line.
std::string quote(std::string_view text) { return codec::encode(nlohmann::json(std::string(text))); }

std::string invalidSyntax(std::string_view text) { return "parsing " + quote(text) + ": invalid syntax"; }

}  // namespace

Conversion<int32_t> parseDecimal(std::string_view text) {
  std::string_view digits = text;
  const bool negative = !digits.empty() && digits.front() == '-';
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return {std::nullopt, invalidSyntax(text)};
  for (char c : digits)
    if (c < '0' || c > '9') return {std::nullopt, invalidSyntax(text)};

  // The magnitude, stopped as soon as it leaves the range (leading zeros cost nothing).
  constexpr int64_t kLimit = int64_t{1} << 31;
  int64_t magnitude = 0;
  for (char c : digits) {
    magnitude = magnitude * 10 + (c - '0');
    if (magnitude > kLimit) break;
  }
  if (magnitude > kLimit || (!negative && magnitude == kLimit))
    return {std::nullopt, "parsing " + quote(text) + ": value out of range"};
  return {static_cast<int32_t>(negative ? -magnitude : magnitude), {}};
}

Conversion<bool> parseBoolean(std::string_view text) {
  constexpr std::array<std::string_view, 6> kTrue{"1", "t", "T", "TRUE", "true", "True"};
  constexpr std::array<std::string_view, 6> kFalse{"0", "f", "F", "FALSE", "false", "False"};
  for (auto t : kTrue)
    if (text == t) return {true, {}};
  for (auto f : kFalse)
    if (text == f) return {false, {}};
  return {std::nullopt, invalidSyntax(text)};
}

}  // namespace librespot::detail
