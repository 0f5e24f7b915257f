// This file alone, before any header, asks for the C library's 64-bit time interface
// (glibc 2.34 and later); no time_t leaves it.
#define _FILE_OFFSET_BITS 64
#define _TIME_BITS 64

#include "common/runtime/time64.h"

#include "common/runtime/internal.h"

#include <time.h>

namespace runtime {

static_assert(sizeof(time_t) >= 8, "the wall clock after 2038 needs a 64-bit time_t");
static_assert(sizeof(std::chrono::system_clock::rep) >= 8, "instants after 2038 need a 64-bit count");

namespace detail {
std::chrono::system_clock::time_point wallInstant(std::int64_t seconds, std::int64_t nanoseconds) {
  using namespace std::chrono;
  return system_clock::time_point(duration_cast<system_clock::duration>(seconds * 1s + nanoseconds * 1ns));
}
}  // namespace detail

std::chrono::system_clock::time_point wallClock() {
  timespec now{};
  // Fails only for an unknown clock or a bad address; the reading would then be 1970.
  ::clock_gettime(CLOCK_REALTIME, &now);
  return detail::wallInstant(now.tv_sec, now.tv_nsec);
}

LocalTime localTime(std::int64_t seconds) {
  const time_t t = static_cast<time_t>(seconds);
  tm local{};
  // Fails only when the year does not fit in an int, far beyond what a nanosecond
  // count since 1970 reaches; the fields then keep 1970-01-01 00:00:00 UTC.
  if (localtime_r(&t, &local) == nullptr) return {};
  return {static_cast<std::int64_t>(local.tm_year) + 1900,
          local.tm_mon + 1,
          local.tm_mday,
          local.tm_hour,
          local.tm_min,
          local.tm_sec,
          static_cast<std::int64_t>(local.tm_gmtoff),
          local.tm_zone != nullptr ? local.tm_zone : ""};
}

}  // namespace runtime
