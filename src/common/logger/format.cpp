/*
 * Turns doubles, durations, instants, addresses and JSON values into log text. formatDouble lays
 * out the shortest round-trip digits from shortestDigits in plain or exponent form. formatDuration
 * and formatInstant share appendFraction to write fractions without trailing zeros. appendJson
 * drives walkJson with a visitor that writes arrays as [a b] and objects as map[k:v].
 */
#include "common/logger/format.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "common/runtime/time64.h"

namespace logger {

Digits shortestDigits(double v) {
  // Shortest round-trip digits in scientific form, e.g. "1.234567e+06".
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  auto e = sci.find('e');
  // The exponent is read after the 'e', and the digits are the mantissa without its point:
  // "1.5e+03" gives digits "15" and exponent 3.
  Digits out{{}, std::atoi(std::string(sci.substr(e + 1)).c_str())};
  for (char c : sci.substr(0, e))
    if (c != '.') out.digits += c;
  return out;
}

std::string formatDouble(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";

  std::string out;
  if (v < 0) {
    out += '-';
    v = -v;
  }
  auto [digits, exp] = shortestDigits(v);

  // Exponent form below 1e-4 and from 1e6 on, with at least two exponent digits: digits "1" at
  // exponent -5 give 1e-05.
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += exp < 0 ? "e-" : "e+";
    int mag = std::abs(exp);
    if (mag < 10) out += '0';
    out += std::to_string(mag);
  } else if (exp >= 0) {
    auto intDigits = static_cast<std::size_t>(exp) + 1;
    // Digits "15" at exponent 2 need three integer digits and are padded to 150; digits "12345" at
    // exponent 2 split into 123.45.
    if (digits.size() <= intDigits) {
      out += digits;
      out.append(intDigits - digits.size(), '0');
    } else {
      out.append(digits, 0, intDigits);
      out += '.';
      out.append(digits, intDigits);
    }
  } else {
    out += "0.";
    // There are -exp-1 zeros after the point: digits "15" at exponent -3 give 0.0015.
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
  }
  return out;
}

namespace {

// Writes the fraction v / 10^prec without trailing zeros ("" when it is zero)
// and returns v / 10^prec.
uint64_t appendFraction(std::string& out, uint64_t v, int prec) {
  std::string frac;
  bool significant = false;
  for (int i = 0; i < prec; ++i) {
    auto digit = static_cast<char>('0' + v % 10);
    significant = significant || digit != '0';
    // Digits come lowest first; zeros are skipped until the first nonzero one, and each kept digit
    // goes in front, so trailing zeros drop out.
    if (significant) frac.insert(frac.begin(), digit);
    v /= 10;
  }
  if (!frac.empty()) out += "." + frac;
  return v;
}

}  // namespace

std::string formatDuration(std::chrono::nanoseconds d) {
  if (d.count() == 0) return "0s";
  bool negative = d.count() < 0;
  // The magnitude is taken in unsigned arithmetic, so negating the most negative count does not
  // overflow.
  uint64_t u = negative ? 0 - static_cast<uint64_t>(d.count()) : static_cast<uint64_t>(d.count());
  std::string out;
  if (u < 1'000'000'000ULL) {
    if (u < 1000) {
      out = std::to_string(u) + "ns";
    } else {
      std::string frac;
      // Below a millisecond the fraction is three digits, else six: 1500000ns gives fraction "5"
      // and whole 1, hence 1.5ms.
      int prec = u < 1'000'000 ? 3 : 6;
      uint64_t whole = appendFraction(frac, u, prec);
      out = std::to_string(whole) + frac + (prec == 3 ? "µs" : "ms");
    }
  } else {
    std::string frac;
    uint64_t secs = appendFraction(frac, u, 9);
    // For 3723.5s, secs 3723 gives 3.5s, 62 minutes prepend 2m and one hour prepends 1h, giving
    // 1h2m3.5s; 60s gives 1m0s.
    out = std::to_string(secs % 60) + frac + "s";
    uint64_t mins = secs / 60;
    if (mins > 0) {
      out = std::to_string(mins % 60) + "m" + out;
      if (mins / 60 > 0) out = std::to_string(mins / 60) + "h" + out;
    }
  }
  return negative ? "-" + out : out;
}

std::string formatInstant(const runtime::Instant& t) {
  using namespace std::chrono;
  // Whole seconds rounded down, so that an instant before 1970 keeps a positive fraction.
  const auto ns = duration_cast<nanoseconds>(t.wall.time_since_epoch()).count();
  int64_t secs = ns / 1'000'000'000;
  int64_t nanos = ns % 1'000'000'000;
  // For ns -1500000000, truncation gives secs -1 and nanos -500000000, which are adjusted to secs
  // -2 and nanos 500000000.
  if (nanos < 0) {
    nanos += 1'000'000'000;
    --secs;
  }
  const runtime::LocalTime local = runtime::localTime(secs);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d %02d:%02d:%02d", static_cast<long long>(local.year), local.month,
                local.day, local.hour, local.minute, local.second);
  std::string out = buf;
  if (nanos != 0) appendFraction(out, static_cast<uint64_t>(nanos), 9);

  const long long offsetMinutes = local.offsetSeconds / 60;
  const long long mag = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
  // The offset is a sign, then hours and minutes: -330 minutes prints -0530.
  std::snprintf(buf, sizeof buf, "%c%02lld%02lld", offsetMinutes < 0 ? '-' : '+', mag / 60, mag % 60);
  const std::string offset = buf;
  out += " " + offset + " " + (local.zone.empty() ? offset : local.zone);

  if (t.hasMono) {
    auto m = duration_cast<nanoseconds>(t.mono - runtime::monotonicBase()).count();
    uint64_t um = m < 0 ? 0 - static_cast<uint64_t>(m) : static_cast<uint64_t>(m);
    std::snprintf(buf, sizeof buf, " m=%c%llu.%09llu", m < 0 ? '-' : '+',
                  static_cast<unsigned long long>(um / 1'000'000'000ULL),
                  static_cast<unsigned long long>(um % 1'000'000'000ULL));
    out += buf;
  }
  return out;
}

std::string formatAddress(const void* p) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx",
                static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(p)));
  return buf;
}

namespace detail {

void appendJson(std::string& out, const nlohmann::json& v) {
  struct LogForm {
    std::string& out;
    void scalar(const nlohmann::json& v) {
      switch (v.type()) {
        case nlohmann::json::value_t::boolean:
          out += v.get<bool>() ? "true" : "false";
          break;
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned:
        case nlohmann::json::value_t::number_float:
          // Integers and floats alike go through formatDouble, so 3 prints as 3 and 2.5 as 2.5.
          out += formatDouble(v.get<double>());
          break;
        case nlohmann::json::value_t::string:
          out += v.get_ref<const std::string&>();
          break;
        case nlohmann::json::value_t::binary:
          out += "[binary]";
          break;
        default:
          // Null prints as <nil>; arrays and objects never reach scalar, because walkJson opens
          // them instead.
          out += "<nil>";
      }
    }
    // nlohmann's object is a std::map: keys already in ascending byte order.
    void open(const nlohmann::json& c) { out += c.is_object() ? "map[" : "["; }
    void close(const nlohmann::json&) { out += ']'; }
    // Members are separated by one blank: {"a":1,"b":[true,"x"]} prints map[a:1 b:[true x]].
    void separator(const nlohmann::json&) { out += ' '; }
    void key(const std::string& k) {
      out += k;
      out += ':';
    }
  };
  walkJson(v, LogForm{out});
}

}  // namespace detail
}  // namespace logger
