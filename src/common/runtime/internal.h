#pragma once
// What the tests reach besides the package's public header.
#include <chrono>
#include <cstdint>
#include <string>

#include "common/runtime/runtime.h"

namespace runtime {

namespace detail {
// The directory part of an executable path, cleaned: "/" for a file in the root,
// "." for the empty path.
std::string directoryOf(const std::string& path);
// The wall-clock instant of a clock reading in seconds and nanoseconds since 1970.
std::chrono::system_clock::time_point wallInstant(std::int64_t seconds, std::int64_t nanoseconds);
}  // namespace detail

}  // namespace runtime
