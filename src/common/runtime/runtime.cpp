#include "common/runtime/runtime.h"

#include "common/runtime/internal.h"

#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "common/runtime/time64.h"

namespace runtime {
namespace {

Instant startTime_;
std::string appPath_ = ".";

std::string executablePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

// The monotonic clock at the program's own start, the origin of an instant's m= part:
// the kernel's record of the process start would also count the time before an exec
// (a start script installing and building, say).
std::chrono::steady_clock::time_point programStart() {
  static const auto start = std::chrono::steady_clock::now();
  return start;
}
// Read while the static objects are made, before main.
[[maybe_unused]] const auto programStartRead_ = programStart();

}  // namespace

namespace detail {
std::string directoryOf(const std::string& path) {
  if (path.empty()) return ".";
  auto dir = std::filesystem::path(path).parent_path().lexically_normal().string();
  if (dir.empty()) return ".";
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}
}  // namespace detail

void init() {
  // Outside production the application path is always ".".
  const char* env = std::getenv("GO_ENV");
  const bool production = env != nullptr && std::string_view(env) == "production";
  appPath_ = production ? detail::directoryOf(executablePath()) : std::string(".");
  startTime_ = Now();
}

Instant Now() { return {wallClock(), std::chrono::steady_clock::now(), true}; }
const Instant& startTime() { return startTime_; }
const std::string& appPath() { return appPath_; }
std::chrono::steady_clock::time_point monotonicBase() { return programStart(); }

std::chrono::nanoseconds RunTime() { return std::chrono::steady_clock::now() - startTime_.mono; }

}  // namespace runtime
