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

// The length of the well-formed UTF-8 sequence that starts at s[i], or 0 when the
// byte there starts none (overlong forms, surrogates and code points beyond
// U+10FFFF are not well formed).
size_t sequenceLength(std::string_view s, size_t i) {
  auto at = [&](size_t k) -> unsigned char { return i + k < s.size() ? s[i + k] : 0; };
  unsigned char b0 = at(0);
  if (b0 < 0x80) return 1;
  unsigned char lo = 0x80, hi = 0xBF;
  size_t len;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (at(1) < lo || at(1) > hi) return 0;
  for (size_t k = 2; k < len; ++k) {
    if (!continuation(at(k))) return 0;
  }
  return len;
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
    case Type::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        appendJson(out, e);
      }
      out += ']';
      break;
    }
    case Type::object: {
      // The object's map keeps its keys in ascending byte order.
      out += '{';
      bool first = true;
      for (const auto& [key, value] : v.items()) {
        if (!first) out += ',';
        first = false;
        appendString(out, key);
        out += ':';
        appendJson(out, value);
      }
      out += '}';
      break;
    }
    default:
      out += "null";
  }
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
