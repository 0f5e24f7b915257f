#pragma once
// Internal to the logger: an instant in the local time zone, whatever the width of the
// C library's time_t.
#include <cstdint>
#include <string>

namespace logger::detail {

struct LocalTime {
  std::int64_t year = 1970;
  int month = 1;  // 1 to 12
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  std::int64_t offsetSeconds = 0;  // east of UTC
  std::string zone;                // abbreviation; empty when the zone has none
};

// The local date, time and zone at a count of seconds since 1970-01-01 00:00:00 UTC,
// before 1901 and after 2038 as well.
LocalTime localTime(std::int64_t seconds);

}  // namespace logger::detail
