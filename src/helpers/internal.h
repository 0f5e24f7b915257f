#pragma once
#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "common/logger/logger.h"
#include "common/tasks/tasks.h"

namespace helpers::detail {
extern logger::Logger log;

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
}  // namespace helpers::detail
