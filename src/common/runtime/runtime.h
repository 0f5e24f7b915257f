#pragma once
// Process start time and application path, fixed once before anything logs.
#include <chrono>
#include <string>

namespace runtime {

// A time instant carrying both a wall-clock reading and a monotonic one.
struct Instant {
  std::chrono::system_clock::time_point wall;
  std::chrono::steady_clock::time_point mono;
  bool hasMono = true;
};

void init();

Instant Now();
const Instant& startTime();
const std::string& appPath();
// Time elapsed since startTime, on the monotonic clock.
std::chrono::nanoseconds RunTime();
// The monotonic clock at the program's own start (before main): the origin of an instant's m= part.
std::chrono::steady_clock::time_point monotonicBase();

}  // namespace runtime
