#pragma once
// The text forms of logged values. appendValue is the one customisation point: a type
// gets a form of its own by declaring `std::string logText(const T&)` in its namespace.
// A handle whose record lies behind it (its fields private, or in an implementation
// record) declares `std::string logRecord(const T&)` instead, returning the record's
// form (recordText below); a reference to it then prints with "&" like any record's.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "common/logger/record.h"
#include "common/runtime/runtime.h"

namespace logger {

// The shortest decimal digits that read back as v (finite, above zero), and the
// decimal exponent of the first digit: v = d.ddd × 10^exponent.
struct Digits {
  std::string digits;
  int exponent;
};
Digits shortestDigits(double v);

// Shortest text that reads back as the same double; exponent form below 1e-4 and
// from 1e6 on (50, -20.5, 0.0001, 1e-05, 1.234567e+06).
std::string formatDouble(double v);
// 1h2m3.5s, 1m0s, 200ms, 1.5µs, 0s.
std::string formatDuration(std::chrono::nanoseconds d);
// 2024-05-17 08:30:00.5 +0000 UTC m=+0.004512301, in the local time zone.
std::string formatInstant(const runtime::Instant& t);
std::string formatAddress(const void* p);

namespace detail {

template <class T>
struct isDuration : std::false_type {};
template <class R, class P>
struct isDuration<std::chrono::duration<R, P>> : std::true_type {};

template <class T>
struct isOptional : std::false_type {};
template <class T>
struct isOptional<std::optional<T>> : std::true_type {};

template <class T>
struct isSmartPointer : std::false_type {};
template <class T>
struct isSmartPointer<std::shared_ptr<T>> : std::true_type {};
template <class T, class D>
struct isSmartPointer<std::unique_ptr<T, D>> : std::true_type {};

template <class T>
concept HasLogText = requires(const T& v) {
  { logText(v) } -> std::convertible_to<std::string>;
};

template <class T>
concept HasLogRecord = requires(const T& v) {
  { logRecord(v) } -> std::convertible_to<std::string>;
};

template <class T>
concept TextLike = std::is_convertible_v<const T&, std::string_view>;

template <class T>
concept MapLike = requires { typename T::key_type; typename T::mapped_type; };

template <class T>
concept ListLike = std::ranges::range<T> && !TextLike<T> && !MapLike<T>;

template <class T>
concept Aggregate =
    Record<T> || HasLogRecord<T> || MapLike<T> || ListLike<T> || std::is_same_v<T, nlohmann::json>;

void appendJson(std::string& out, const nlohmann::json& v);

// Walks v depth first without recursion, so that no nesting can exhaust a stack:
// visit.scalar(value); visit.open(container) and visit.close(container) around the
// members; visit.separator(container) between two members; visit.key(text) before
// each member of an object (in the object's ascending key order).
template <class Visitor>
void walkJson(const nlohmann::json& root, Visitor&& visit) {
  struct Frame {
    const nlohmann::json* container;
    nlohmann::json::const_iterator next;
    bool first;
  };
  std::vector<Frame> open;
  auto enter = [&](const nlohmann::json& v) {
    if (v.is_array() || v.is_object()) {
      visit.open(v);
      open.push_back({&v, v.cbegin(), true});
    } else {
      visit.scalar(v);
    }
  };
  enter(root);
  while (!open.empty()) {
    Frame& f = open.back();
    if (f.next == f.container->cend()) {
      visit.close(*f.container);
      open.pop_back();
      continue;
    }
    if (!f.first) visit.separator(*f.container);
    f.first = false;
    if (f.container->is_object()) visit.key(f.next.key());
    const nlohmann::json& member = *f.next++;
    enter(member);  // may grow open: f is not used after this
  }
}

}  // namespace detail

// nested: inside a list, map or record, where references print as addresses.
template <class T>
void appendValue(std::string& out, const T& v, bool nested = false) {
  using V = std::remove_cvref_t<T>;
  if constexpr (detail::HasLogText<V>) {
    out += logText(v);
  } else if constexpr (detail::HasLogRecord<V>) {
    out += logRecord(v);
  } else if constexpr (std::is_same_v<V, std::nullptr_t>) {
    out += "<nil>";
  } else if constexpr (std::is_same_v<V, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (detail::TextLike<V>) {
    out += std::string_view(v);
  } else if constexpr (std::is_integral_v<V>) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
  } else if constexpr (std::is_floating_point_v<V>) {
    out += formatDouble(static_cast<double>(v));
  } else if constexpr (std::is_enum_v<V>) {
    appendValue(out, static_cast<std::underlying_type_t<V>>(v), nested);
  } else if constexpr (std::is_same_v<V, nlohmann::json>) {
    detail::appendJson(out, v);
  } else if constexpr (std::is_base_of_v<std::exception, V>) {
    out += v.what();
  } else if constexpr (std::is_same_v<V, std::error_code>) {
    out += v.message();
  } else if constexpr (std::is_same_v<V, std::exception_ptr>) {
    if (!v) {
      out += "<nil>";
    } else {
      try {
        std::rethrow_exception(v);
      } catch (const std::exception& e) {
        out += e.what();
      } catch (...) {
        out += "unknown error";
      }
    }
  } else if constexpr (std::is_same_v<V, runtime::Instant>) {
    out += formatInstant(v);
  } else if constexpr (detail::isDuration<V>::value) {
    out += formatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(v));
  } else if constexpr (detail::isOptional<V>::value) {
    if (v) {
      appendValue(out, *v, nested);
    } else {
      out += "<nil>";
    }
  } else if constexpr (std::is_pointer_v<V> || detail::isSmartPointer<V>::value) {
    using Pointee = std::remove_cvref_t<decltype(*v)>;
    if (!v) {
      out += "<nil>";
    } else if constexpr (detail::Aggregate<Pointee>) {
      if (nested) {
        out += formatAddress(&*v);
      } else {
        out += '&';
        appendValue(out, *v, false);
      }
    } else {
      out += formatAddress(&*v);
    }
  } else if constexpr (Record<V>) {
    out += '{';
    bool first = true;
    forEachField<V>([&](const auto& field) {
      if (!first) out += ' ';
      first = false;
      appendValue(out, v.*(field.member), true);
    });
    out += '}';
  } else if constexpr (detail::MapLike<V>) {
    // Ascending key order, whatever the map's own order.
    std::vector<const typename V::value_type*> entries;
    entries.reserve(v.size());
    for (const auto& e : v) entries.push_back(&e);
    std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
    out += "map[";
    bool first = true;
    for (auto* e : entries) {
      if (!first) out += ' ';
      first = false;
      appendValue(out, e->first, true);
      out += ':';
      appendValue(out, e->second, true);
    }
    out += ']';
  } else if constexpr (detail::ListLike<V>) {
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ' ';
      first = false;
      appendValue(out, e, true);
    }
    out += ']';
  } else {
    static_assert(sizeof(V) == 0, "no log text form for this type: declare logText(const T&)");
  }
}

// The form of a record with these field values, in order: "{", their text forms
// separated by single blanks (references among them as addresses), "}".
template <class... V>
std::string recordText(const V&... fields) {
  std::string out = "{";
  bool first = true;
  ((out += first ? "" : " ", first = false, appendValue(out, fields, true)), ...);
  out += '}';
  return out;
}

// The values' text forms joined by single blanks.
template <class... V>
std::string join(const V&... values) {
  std::string out;
  bool first = true;
  ((out += first ? "" : " ", first = false, appendValue(out, values)), ...);
  return out;
}

}  // namespace logger
