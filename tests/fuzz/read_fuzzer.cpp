// Differential driver of codec::read: the same bytes go to nlohmann's own parser, which
// must agree on accepting them and on the value, except where the reader's rules
// (codec.h) differ by design. Those cases are either decided here (they must fail) or
// brought to what the reader reads (invalid UTF-8 and lone surrogate escapes become
// U+FFFD) before nlohmann sees them.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/codec/codec.h"
#include "fuzz_support.h"

namespace {

using nlohmann::json;

constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr std::string_view kReplacement = "\\ufffd";

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// The length of the well-formed UTF-8 sequence (Unicode's table of well-formed byte
// sequences) that starts at s[i], or 0.
std::size_t sequenceAt(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  const auto within = [](unsigned v, unsigned lo, unsigned hi) { return v >= lo && v <= hi; };
  const unsigned lead = byte(0);
  if (lead < 0x80) return 1;
  std::size_t len = 0;
  unsigned lo = 0x80, hi = 0xBF;
  if (within(lead, 0xC2, 0xDF)) {
    len = 2;
  } else if (within(lead, 0xE0, 0xEF)) {
    len = 3;
    lo = lead == 0xE0 ? 0xA0 : lo;
    hi = lead == 0xED ? 0x9F : hi;
  } else if (within(lead, 0xF0, 0xF4)) {
    len = 4;
    lo = lead == 0xF0 ? 0x90 : lo;
    hi = lead == 0xF4 ? 0x8F : hi;
  } else {
    return 0;
  }
  if (!within(byte(1), lo, hi)) return 0;
  for (std::size_t k = 2; k < len; ++k) {
    if (!within(byte(k), 0x80, 0xBF)) return 0;
  }
  return len;
}

// Each byte that starts no well-formed sequence becomes U+FFFD.
std::string repairUtf8(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = sequenceAt(s, i);
    out += n == 0 ? std::string_view("\xEF\xBF\xBD") : s.substr(i, n);
    i += std::max<std::size_t>(n, 1);
  }
  return out;
}

// The UTF-16 unit of a \u escape at s[i], or nothing when s[i] starts none.
std::optional<unsigned> escapeAt(std::string_view s, std::size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return std::nullopt;
  unsigned v = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    const char c = s[k];
    const int digit = c >= '0' && c <= '9' ? c - '0' : (c | 0x20) >= 'a' && (c | 0x20) <= 'f' ? (c | 0x20) - 'a' + 10 : -1;
    if (digit < 0) return std::nullopt;
    v = v * 16 + static_cast<unsigned>(digit);
  }
  return v;
}

bool isHigh(std::optional<unsigned> u) { return u && *u >= 0xD800 && *u <= 0xDBFF; }
bool isLow(std::optional<unsigned> u) { return u && *u >= 0xDC00 && *u <= 0xDFFF; }

// Inside strings, each \u escape of a surrogate that is not half of a pair becomes
// \ufffd.
std::string repairSurrogates(std::string_view s) {
  std::string out;
  bool inString = false;
  for (std::size_t i = 0; i < s.size();) {
    if (!inString || s[i] != '\\') {
      inString = inString != (s[i] == '"');
      out += s[i++];
      continue;
    }
    const auto unit = escapeAt(s, i);
    if (isHigh(unit) && isLow(escapeAt(s, i + 6))) {
      out += s.substr(i, 12);
      i += 12;
    } else if (isHigh(unit) || isLow(unit)) {
      out += kReplacement;
      i += 6;
    } else {
      out += s.substr(i, 2);  // any other escape, also one the parser refuses
      i += 2;
    }
  }
  return out;
}

// Open containers at the deepest point, counting brackets outside strings.
std::size_t depthOf(std::string_view s) {
  std::size_t depth = 0, deepest = 0;
  bool inString = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (inString) {
      if (c == '\\') ++i;
      inString = c != '"';
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

// What the reader must refuse whatever nlohmann says (nlohmann stops at a NUL byte,
// which no JSON text holds, and skips a leading byte-order mark): the broken
// expectation when text is such, or nullptr.
const char* refusedByRule(std::string_view text) {
  const std::string_view value = trim(text);
  if (text.find('\0') != std::string_view::npos) return "read accepted a NUL byte";
  if (value.starts_with(kBom)) return "read accepted a byte-order mark";
  if (depthOf(text) > codec::kMaxDepth) return "read accepted nesting beyond kMaxDepth";
  if (value.size() > codec::kMaxValueBytes) return "read accepted a value beyond kMaxValueBytes";
  return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const json untouched = "untouched";
  json got = untouched;
  const std::optional<std::string> error = codec::read(text, got);
  if (error) {
    fuzz::check(got == untouched, "read changed its output on failure");
    // Only the text before the first quote is the reader's own; after it comes the input.
    const std::string_view own = std::string_view(*error).substr(0, error->find('\''));
    fuzz::check(own.find("byte-order mark") == std::string_view::npos || trim(text).starts_with(kBom),
                "read reported a byte-order mark where none begins the value", *error);
  }
  if (const char* rule = refusedByRule(text)) {
    fuzz::check(error.has_value(), rule);
    return 0;
  }
  const std::string repaired = repairSurrogates(repairUtf8(text));
  const json want = json::parse(repaired, nullptr, false);
  if (want.is_discarded()) {
    fuzz::check(error.has_value(), "read accepted what nlohmann refuses");
  } else if (error) {
    // The size limit may count the input or its repaired text.
    const bool mayBeTooLarge = std::max(text.size(), repaired.size()) > codec::kMaxValueBytes;
    fuzz::check(mayBeTooLarge, "read refused what nlohmann accepts", *error);
  } else {
    fuzz::check(fuzz::sameValue(got, want), "read and nlohmann read different values");
  }
  return 0;
}
