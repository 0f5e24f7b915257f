#pragma once
// OS-release lookup and service-manager notifications.
#include <chrono>
#include <string>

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
// Stops the pings and waits for the ping task; for tests.
void stopWatchdog();
}  // namespace detail

}  // namespace helpers
