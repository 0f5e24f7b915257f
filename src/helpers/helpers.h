#pragma once
// OS-release lookup and service-manager notifications.
#include <chrono>
#include <string>

namespace helpers {

inline constexpr const char* kOsReleasePath = "/etc/os-release";
inline constexpr const char* kKeyUnknown = "__KEY_UNKNOWN__";
inline constexpr std::chrono::milliseconds kWatchdogPeriod{5000};

void init();

// The value of key as kOsReleasePath writes it (quotes kept), or "__KEY_UNKNOWN__".
std::string GetOsRelease(const std::string& key);

// Sends READY=1 and, when the service manager runs a watchdog for this process,
// pings it every kWatchdogPeriod, or every half of the announced interval when shorter.
void SystemManagerReady();
void SystemManagerWatchdogPing();

}  // namespace helpers
