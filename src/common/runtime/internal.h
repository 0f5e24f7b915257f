#pragma once
// What the tests reach besides the package's public header.
#include <string>

#include "common/runtime/runtime.h"

namespace runtime {

namespace detail {
// The directory part of an executable path, cleaned: "/" for a file in the root,
// "." for the empty path.
std::string directoryOf(const std::string& path);
}  // namespace detail

}  // namespace runtime
