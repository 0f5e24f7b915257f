#pragma once
// Typed JSON decoding into records and the one JSON writer for every text the
// controller writes. Records declare their fields with logger::Field (record.h).
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/logger/record.h"

namespace codec {

// Decodes a generic JSON value into target. On failure returns the error text (it
// names the field and what was found) and leaves target untouched; a null value
// gives the empty target. Field types: std::string, bool, double, int32_t,
// std::vector of those or of records, and records.
template <class T>
std::optional<std::string> decode(const nlohmann::json& value, T& target);

// The JSON writer: compact; record keys in field order, generic object keys in
// ascending byte order; <, >, &, U+2028, U+2029 and control characters escaped,
// each invalid UTF-8 byte written as \ufffd; numbers as ECMAScript writes a double.
std::string encode(const nlohmann::json& value);
template <class T>
std::string encode(const T& record);

// A double as ECMAScript writes it: 1, 100, 0.5, 1e-7, 1e+23.
std::string formatNumber(double v);

}  // namespace codec

// Template definitions.
#include "common/codec/codec_impl.h"
