#include "common/runtime/runtime.h"

#include "common/runtime/internal.h"

#include <sys/sysinfo.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>

namespace runtime {
namespace {

Instant startTime_;
std::string appPath_ = ".";
std::chrono::steady_clock::time_point monoBase_;

std::string executablePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

// How long this process has existed, from the kernel's record of its start, so that
// instants read as seconds since the process started rather than since init().
std::chrono::nanoseconds processAge() {
  std::ifstream stat("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  auto close = text.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  // Fields after the command name start at field 3; the start time is field 22.
  for (int i = 3; i < 22 && fields >> field; ++i) {
  }
  unsigned long long ticks = 0;
  if (!(fields >> ticks)) return {};
  timespec boot{};
  if (clock_gettime(CLOCK_BOOTTIME, &boot) != 0) return {};
  long hz = sysconf(_SC_CLK_TCK);
  if (hz <= 0) return {};
  auto now = std::chrono::seconds(boot.tv_sec) + std::chrono::nanoseconds(boot.tv_nsec);
  auto started = std::chrono::nanoseconds(static_cast<long long>(ticks * 1'000'000'000ULL / hz));
  auto age = now - started;
  return age.count() > 0 ? age : std::chrono::nanoseconds{};
}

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
  monoBase_ = startTime_.mono - processAge();
}

Instant Now() { return {std::chrono::system_clock::now(), std::chrono::steady_clock::now(), true}; }
const Instant& startTime() { return startTime_; }
const std::string& appPath() { return appPath_; }
std::chrono::steady_clock::time_point monotonicBase() { return monoBase_; }

std::chrono::nanoseconds RunTime() { return std::chrono::steady_clock::now() - startTime_.mono; }

}  // namespace runtime
