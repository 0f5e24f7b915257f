#pragma once
// Figures that tests bound and print: times in milliseconds, a process's memory.
#include <sys/types.h>

#include <chrono>
#include <string>

namespace testsupport {

// d in milliseconds, fractions included.
inline double ms(std::chrono::nanoseconds d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The number that a field of /proc/PID/status gives: kB for the memory fields
// ("VmHWM"), a count for "Threads"; -1 when the process has no such field.
long statusField(pid_t pid, const std::string& field);

}  // namespace testsupport
