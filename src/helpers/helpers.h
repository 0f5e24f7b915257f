#pragma once
// OS-release lookup and service-manager notifications.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace helpers {

inline constexpr const char* kOsReleasePath = "/etc/os-release";
inline constexpr const char* kKeyUnknown = "__KEY_UNKNOWN__";
inline constexpr std::chrono::milliseconds kWatchdogPeriod{5000};

void init();

// The value of key as the file writes it (quotes kept), or "__KEY_UNKNOWN__".
std::string GetOsRelease(const std::string& key, const std::string& path = kOsReleasePath);

// Sends READY=1 and, when the service manager runs a watchdog for this process,
// pings it every `period`, or every half of the announced interval when shorter.
void SystemManagerReady(std::chrono::milliseconds period = kWatchdogPeriod);
void SystemManagerWatchdogPing();

namespace detail {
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
}  // namespace detail

}  // namespace helpers
