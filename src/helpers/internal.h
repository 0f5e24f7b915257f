#pragma once
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/logger/logger.h"
#include "common/tasks/tasks.h"
#include "helpers/helpers.h"

namespace helpers {

// GetOsRelease() from the file at path.
std::string GetOsRelease(const std::string& key, const std::string& path);
// SystemManagerReady() with the longest pause between two pings.
void SystemManagerReady(std::chrono::milliseconds period);

namespace detail {
extern logger::Logger log;

bool readOsReleaseFile(const std::string& path);
// Sends state as one datagram to the service manager's socket, named by NOTIFY_SOCKET
// (a path, or "@" and an abstract name); true when it was delivered whole.
bool notify(std::string_view state);
// The interval of the service manager's watchdog: WATCHDOG_USEC, a positive decimal
// number of microseconds, when WATCHDOG_PID is unset or this process's id. None when
// either is missing, malformed or meant for another process.
std::optional<std::chrono::microseconds> watchdogEnabled();
// Stops the pings and waits for the ping task; for tests.
void stopWatchdog();

// Waits a period, pings the service manager's watchdog, and goes on for as long as
// pings get through.
struct Watchdog {
  explicit Watchdog(std::chrono::milliseconds period);
  const std::chrono::milliseconds period;
  tasks::Timer timer;
};

// The package's state, made anew by init().
struct State {
  // The os-release file's keys and values; read by the main task only.
  std::map<std::string, std::string> osRelease;
  bool osReleaseLoaded = false;
  // Made by each SystemManagerReady, since a stopped timer stays stopped.
  std::unique_ptr<Watchdog> watchdog;
};

State& state();
}  // namespace detail
}  // namespace helpers
