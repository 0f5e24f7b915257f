// The appliance's C library (32-bit ARM) has a 32-bit time_t, which ends on
// 2038-01-19 and begins in 1901. This file alone, before any header, asks for the
// library's 64-bit time interface (glibc 2.34 and later); no time_t leaves it.
#define _FILE_OFFSET_BITS 64
#define _TIME_BITS 64

#include "common/logger/localtime.h"

#include <time.h>

namespace logger::detail {

static_assert(sizeof(time_t) >= 8, "the local time of instants after 2038 needs a 64-bit time_t");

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

}  // namespace logger::detail
