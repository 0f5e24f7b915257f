#pragma once
// Template part of the codec, included at the end of codec.h.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace codec {
namespace detail {

template <class T>
struct isVector : std::false_type {};
template <class T, class A>
struct isVector<std::vector<T, A>> : std::true_type {};

// The type's name without its namespaces or enclosing classes ("RoonZone").
template <class T>
constexpr std::string_view typeName() {
  std::string_view f = __PRETTY_FUNCTION__;
#if defined(__clang__)
  constexpr std::string_view open = "T = ";
  constexpr char close = ']';
#else
  constexpr std::string_view open = "with T = ";
  constexpr char close = ';';
#endif
  f.remove_prefix(f.find(open) + open.size());
  f = f.substr(0, f.find_first_of(std::string_view(&close, 1)));
  if (auto colon = f.rfind("::"); colon != std::string_view::npos) f.remove_prefix(colon + 2);
  return f;
}

// The target's name in error texts.
template <class T>
std::string targetName() {
  if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<T, double>) {
    return "double";
  } else if constexpr (std::is_same_v<T, int32_t>) {
    return "int32";
  } else if constexpr (isVector<T>::value) {
    return "list of " + targetName<typename T::value_type>();
  } else {
    static_assert(logger::Record<T>, "codec: unsupported field type");
    return std::string(typeName<T>());
  }
}

// Defined in codec.cpp.
// Each byte that starts no well-formed UTF-8 sequence becomes U+FFFD.
std::string sanitizeUtf8(std::string_view s);
// How many bytes of raw sanitizeUtf8 has taken once it has written `repaired` bytes: a
// place inside a replacement counts its byte as taken, one beyond the end of what raw
// gives counts on past raw's end.
size_t rawLength(std::string_view raw, size_t repaired);
// How many bytes at the end of s start a well-formed sequence that s cuts short (the
// rest may follow in a later read); 0 when none.
size_t cutSequenceTail(std::string_view s);
bool keyFoldEqual(std::string_view key, std::string_view fieldKey);
std::optional<int32_t> toInt32(double v);
void appendString(std::string& out, std::string_view s);
void appendJson(std::string& out, const nlohmann::json& v);
std::string describe(const nlohmann::json& found);

// What the allocator takes for a block of n bytes: n and its header, rounded up to 16.
constexpr std::size_t allocation(std::size_t n) {
  if (n == 0) return 0;
  return std::max<std::size_t>(32, (n + 8 + 15) / 16 * 16);
}

// The heap memory that a value owns beyond its own size: a text's characters when they
// do not fit inside it, a list's elements and what they own, a record's fields'.
template <class T>
std::size_t owned(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    // A short text lives inside the string itself.
    auto data = reinterpret_cast<std::uintptr_t>(v.data());
    auto self = reinterpret_cast<std::uintptr_t>(&v);
    return data >= self && data < self + sizeof(T) ? 0 : allocation(v.capacity() + 1);
  } else if constexpr (isVector<T>::value) {
    std::size_t n = allocation(v.capacity() * sizeof(typename T::value_type));
    for (const auto& e : v) n += owned(e);
    return n;
  } else if constexpr (logger::Record<T>) {
    std::size_t n = 0;
    logger::forEachField<T>([&](const auto& f) { n += owned(v.*(f.member)); });
    return n;
  } else {
    return 0;
  }
}

// Decodes into a target in place, as a reader of the written text would: keys in
// ascending byte order, each into the field it matches (exact key first, else
// ignoring letter case), a null leaving the field as it is, an object merging into a
// record, an array's elements decoding into the list's existing elements. What it
// builds on the heap may take at most maxBytes: a list's elements are counted before
// any of them is made, a text once it is made.
class Decoder {
 public:
  explicit Decoder(std::size_t maxBytes) : left_(maxBytes) {}

  template <class T>
  bool into(const nlohmann::json& v, T& target) {
    if (v.is_null()) return true;
    if constexpr (std::is_same_v<T, std::string>) {
      if (!v.is_string()) return fail<T>(v);
      target = sanitizeUtf8(v.get_ref<const std::string&>());
      if (!spend<T>(v, owned(target))) return false;
    } else if constexpr (std::is_same_v<T, bool>) {
      if (!v.is_boolean()) return fail<T>(v);
      target = v.get<bool>();
    } else if constexpr (std::is_same_v<T, double>) {
      if (!v.is_number()) return fail<T>(v);
      // The written text has no negative zero.
      target = v.get<double>() + 0.0;
    } else if constexpr (std::is_same_v<T, int32_t>) {
      std::optional<int32_t> n;
      if (v.is_number()) n = toInt32(v.get<double>());
      if (!n) return fail<T>(v);
      target = *n;
    } else if constexpr (isVector<T>::value) {
      if (!v.is_array()) return fail<T>(v);
      // The elements of a long list of small ones take many times their text: counted
      // before any of them is made, and then made in place.
      constexpr std::size_t size = sizeof(typename T::value_type);
      if (!spend<T>(v, v.size() > left_ / size ? SIZE_MAX : allocation(v.size() * size))) return false;
      target.reserve(v.size());
      // One element at a time: a misfit stops the decoding before the rest is made.
      for (size_t i = 0; i < v.size(); ++i) {
        if (i == target.size()) target.emplace_back();
        if (!into(v[i], target[i])) return false;
      }
      target.resize(v.size());
    } else {
      static_assert(logger::Record<T>, "codec: unsupported field type");
      if (!v.is_object()) return fail<T>(v);
      if (root_.empty()) root_ = typeName<T>();
      for (const auto& [key, value] : v.items()) {
        if (!field(key, value, target)) return false;
      }
    }
    return true;
  }

  const std::string& error() const { return error_; }

 private:
  template <class T>
  bool field(std::string_view key, const nlohmann::json& value, T& target) {
    bool matched = false;
    bool ok = true;
    auto decodeIf = [&](const auto& f, auto&& matches) {
      if (matched || !matches(f.key)) return;
      matched = true;
      path_.push_back(f.key);
      ok = into(value, target.*(f.member));
      if (ok) path_.pop_back();
    };
    logger::forEachField<T>([&](const auto& f) { decodeIf(f, [&](auto k) { return k == key; }); });
    logger::forEachField<T>(
        [&](const auto& f) { decodeIf(f, [&](auto k) { return keyFoldEqual(key, k); }); });
    return ok;
  }

  // Takes bytes from what is left, or fails.
  template <class T>
  bool spend(const nlohmann::json& found, std::size_t bytes) {
    if (bytes > left_) {
      fail<T>(found);
      if (found.is_array()) error_ += " (" + std::to_string(found.size()) + " elements)";
      error_ += ": what it decodes into would take more than " + std::to_string(left_ + spent_) + " bytes";
      return false;
    }
    left_ -= bytes;
    spent_ += bytes;
    return true;
  }

  template <class T>
  bool fail(const nlohmann::json& found) {
    error_ = "cannot decode " + describe(found) + " into ";
    if (path_.empty()) {
      error_ += "value";
    } else {
      error_ += "field ";
      error_ += root_;
      for (auto key : path_) {
        error_ += '.';
        error_ += key;
      }
    }
    error_ += " of type " + targetName<T>();
    return false;
  }

  std::string_view root_;
  std::vector<std::string_view> path_;
  std::string error_;
  std::size_t left_;
  std::size_t spent_ = 0;
};

template <class T>
void encodeTo(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, nlohmann::json>) {
    appendJson(out, v);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    appendString(out, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_same_v<T, double>) {
    out += std::isfinite(v) ? formatNumber(v) : "null";
  } else if constexpr (std::is_same_v<T, int32_t>) {
    char buf[16];
    out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
  } else if constexpr (isVector<T>::value) {
    out += '[';
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out += ',';
      encodeTo(out, v[i]);
    }
    out += ']';
  } else {
    static_assert(logger::Record<T>, "codec: unsupported field type");
    out += '{';
    bool first = true;
    logger::forEachField<T>([&](const auto& f) {
      if (!first) out += ',';
      first = false;
      appendString(out, f.key);
      out += ':';
      encodeTo(out, v.*(f.member));
    });
    out += '}';
  }
}

}  // namespace detail

template <class T>
std::optional<std::string> decode(const nlohmann::json& value, T& target, std::size_t maxBytes) {
  // Decoded into a fresh target first: a misfit anywhere applies nothing.
  T fresh{};
  detail::Decoder decoder(maxBytes);
  if (!decoder.into(value, fresh)) return decoder.error();
  target = std::move(fresh);
  return std::nullopt;
}

template <class T>
std::size_t footprint(const T& value) {
  return sizeof(T) + detail::owned(value);
}

template <class T>
std::string encode(const T& record) {
  std::string out;
  detail::encodeTo(out, record);
  return out;
}

}  // namespace codec
