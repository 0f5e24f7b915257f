#pragma once
// The wall clock and the local time, whatever the width of the C library's time_t: the
// appliance's (32-bit ARM) ends on 2038-01-19, and libstdc++'s system_clock reads it
// through that width. Every reading of the wall clock goes through wallClock().
#include <chrono>
#include <cstdint>
#include <string>

namespace runtime {

// The wall clock now, after 2038 as well.
std::chrono::system_clock::time_point wallClock();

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

}  // namespace runtime
