/*
 * Scans /proc/PID/status for the first line that starts with the field name and a colon, and
 * parses the number after it.
 */
#include "support/measure.h"

#include <fstream>

namespace testsupport {

long statusField(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  return -1;
}

}  // namespace testsupport
