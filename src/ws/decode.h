#pragma once
// Typed decoding of the web API's messages: keys the record does not name are
// ignored, absent keys and nulls leave their field empty, and a value of the wrong
// JSON kind fails the whole message.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <type_traits>

#include "common/logger/record.h"

namespace ws::detail {

// On failure returns the error text and leaves target untouched.
template <logger::Record T>
std::optional<std::string> decodeRecord(const nlohmann::json& value, T& target) {
  if (value.is_null()) {
    target = T{};
    return std::nullopt;
  }
  if (!value.is_object()) return std::string("cannot decode ") + value.type_name() + " into an object";
  T decoded;
  std::optional<std::string> err;
  logger::forEachField<T>([&](const auto& field) {
    auto it = value.find(std::string(field.key));
    if (err || it == value.end() || it->is_null()) return;
    auto& member = decoded.*(field.member);
    using M = std::remove_cvref_t<decltype(member)>;
    const auto misfit = [&](const char* want) {
      return std::string("cannot decode ") + it->type_name() + " into field \"" + std::string(field.key) +
             "\" of type " + want;
    };
    if constexpr (std::is_same_v<M, bool>) {
      if (it->is_boolean()) member = it->template get<bool>();
      else err = misfit("bool");
    } else if constexpr (std::is_same_v<M, std::string>) {
      if (it->is_string()) member = it->template get<std::string>();
      else err = misfit("string");
    } else if (it->is_object()) {
      err = decodeRecord(*it, member);
    } else {
      err = misfit("object");
    }
  });
  if (err) return err;
  target = std::move(decoded);
  return std::nullopt;
}

}  // namespace ws::detail
