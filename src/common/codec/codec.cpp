#include "common/codec/codec.h"

#include "common/logger/format.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

namespace codec {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
constexpr std::string_view kHex = "0123456789abcdef";

bool continuation(unsigned char c) { return c >= 0x80 && c <= 0xBF; }

// What a lead byte asks of the bytes after it: the sequence's length (0 when the byte
// leads none) and the range of the first continuation byte (overlong forms,
// surrogates and code points beyond U+10FFFF are not well formed).
struct Lead {
  size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;
};

Lead leadOf(unsigned char b0) {
  if (b0 < 0x80) return {1};
  if (b0 >= 0xC2 && b0 <= 0xDF) return {2};
  auto bound = [](bool special, int specialValue, int usual) { return static_cast<unsigned char>(special ? specialValue : usual); };
  if (b0 >= 0xE0 && b0 <= 0xEF) return {3, bound(b0 == 0xE0, 0xA0, 0x80), bound(b0 == 0xED, 0x9F, 0xBF)};
  if (b0 >= 0xF0 && b0 <= 0xF4) return {4, bound(b0 == 0xF0, 0x90, 0x80), bound(b0 == 0xF4, 0x8F, 0xBF)};
  return {};
}

// True when the bytes of s from i on, up to its end or k = len, fit the sequence.
bool continuesWell(std::string_view s, size_t i, const Lead& lead) {
  for (size_t k = 1; k < lead.len && i + k < s.size(); ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if (k == 1 ? (b < lead.lo || b > lead.hi) : !continuation(b)) return false;
  }
  return true;
}

// The length of the well-formed UTF-8 sequence that starts at s[i], or 0 when the
// byte there starts none.
size_t sequenceLength(std::string_view s, size_t i) {
  Lead lead = leadOf(static_cast<unsigned char>(s[i]));
  if (lead.len == 0 || i + lead.len > s.size() || !continuesWell(s, i, lead)) return 0;
  return lead.len;
}

}  // namespace

namespace detail {

std::string sanitizeUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = sequenceLength(s, i);
    if (n == 0) {
      out += kReplacement;
      ++i;
    } else {
      out.append(s, i, n);
      i += n;
    }
  }
  return out;
}

size_t rawLength(std::string_view raw, size_t repaired) {
  size_t i = 0, written = 0;
  while (written < repaired && i < raw.size()) {
    const size_t n = sequenceLength(raw, i);
    written += n == 0 ? kReplacement.size() : n;
    i += n == 0 ? 1 : n;
  }
  return i + (repaired > written ? repaired - written : 0);
}

size_t cutSequenceTail(std::string_view s) {
  for (size_t k = 1; k <= 3 && k <= s.size(); ++k) {
    size_t i = s.size() - k;
    auto b = static_cast<unsigned char>(s[i]);
    if (continuation(b)) continue;
    Lead lead = leadOf(b);
    return lead.len > k && continuesWell(s, i, lead) ? k : 0;
  }
  return 0;
}

bool keyFoldEqual(std::string_view key, std::string_view fieldKey) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
  size_t j = 0;
  for (size_t i = 0; i < key.size(); ++j) {
    if (j == fieldKey.size()) return false;
    char want = lower(fieldKey[j]);
    // The Kelvin sign and the long s fold to the ASCII k and s.
    if (key.substr(i, 3) == "\xE2\x84\xAA" && want == 'k') {
      i += 3;
    } else if (key.substr(i, 2) == "\xC5\xBF" && want == 's') {
      i += 2;
    } else if (lower(key[i]) == want && static_cast<unsigned char>(key[i]) < 0x80) {
      ++i;
    } else {
      return false;
    }
  }
  return j == fieldKey.size();
}

std::optional<int32_t> toInt32(double v) {
  // Only numbers that the writer prints without fraction or exponent.
  if (!(v >= -2147483648.0 && v <= 2147483647.0) || v != std::trunc(v)) return std::nullopt;
  return static_cast<int32_t>(v);
}

void appendString(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        // Safe to embed in HTML.
        case '<': out += "\\u003c"; break;
        case '>': out += "\\u003e"; break;
        case '&': out += "\\u0026"; break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    size_t n = sequenceLength(s, i);
    std::string_view seq = s.substr(i, n);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // The line and paragraph separators end a line in JavaScript source.
    if (seq == "\xE2\x80\xA8") {
      out += "\\u2028";
    } else if (seq == "\xE2\x80\xA9") {
      out += "\\u2029";
    } else {
      out += seq;
    }
    i += n;
  }
  out += '"';
}

void appendJson(std::string& out, const nlohmann::json& v) {
  struct Writer {
    std::string& out;
    void scalar(const nlohmann::json& v) {
      using Type = nlohmann::json::value_t;
      switch (v.type()) {
        case Type::boolean:
          out += v.get<bool>() ? "true" : "false";
          break;
        case Type::number_integer:
        case Type::number_unsigned:
        case Type::number_float: {
          double d = v.get<double>();
          out += std::isfinite(d) ? formatNumber(d) : "null";
          break;
        }
        case Type::string:
          appendString(out, v.get_ref<const std::string&>());
          break;
        default:
          out += "null";
      }
    }
    // The object's map keeps its keys in ascending byte order.
    void open(const nlohmann::json& c) { out += c.is_object() ? '{' : '['; }
    void close(const nlohmann::json& c) { out += c.is_object() ? '}' : ']'; }
    void separator(const nlohmann::json&) { out += ','; }
    void key(const std::string& k) {
      appendString(out, k);
      out += ':';
    }
  };
  logger::detail::walkJson(v, Writer{out});
}

std::string describe(const nlohmann::json& found) {
  switch (found.type()) {
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::boolean: return "bool";
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::object: return "object";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: return "number " + formatNumber(found.get<double>());
    default: return "null";
  }
}

}  // namespace detail

std::string encode(const nlohmann::json& value) {
  std::string out;
  detail::appendJson(out, value);
  return out;
}

std::string formatNumber(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-Infinity" : "Infinity";
  if (v == 0) return "0";
  if (v < 0) return "-" + formatNumber(-v);

  // The shortest digits that read back as v, and the decimal exponent n: v is
  // 0.digits times ten to the n.
  auto [digits, exponent] = logger::shortestDigits(v);
  int n = exponent + 1;
  int k = static_cast<int>(digits.size());

  if (k <= n && n <= 21) return digits + std::string(n - k, '0');
  if (0 < n && n <= 21) return digits.substr(0, n) + "." + digits.substr(n);
  if (-6 < n && n <= 0) return "0." + std::string(-n, '0') + digits;
  std::string out = digits.substr(0, 1);
  if (k > 1) out += "." + digits.substr(1);
  out += exponent < 0 ? "e-" : "e+";
  out += std::to_string(std::abs(exponent));
  return out;
}

}  // namespace codec
