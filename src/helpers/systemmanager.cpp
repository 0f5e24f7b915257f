#include <systemd/sd-daemon.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "helpers/helpers.h"
#include "helpers/internal.h"

namespace helpers {
namespace {

long runningTasks() {
  std::error_code ec;
  long n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

bool ping() {
  detail::log.Debug("SystemManagerWatchdogPing()");
  if (sd_notify(0, "WATCHDOG=1") <= 0) {
    detail::log.Warn("SystemManagerWatchdogPing() pinging systemd watchdog failed");
    return false;
  }
  detail::log.Debug("SystemManagerWatchdogPing() running tasks:", runningTasks());
  return true;
}

// The ping task: waits a period, pings, and goes on for as long as pings get through.
class WatchdogTimer {
 public:
  ~WatchdogTimer() { stop(); }

  void start(std::chrono::milliseconds period) {
    stop();
    std::lock_guard lock(mu_);
    stopping_ = false;
    thread_ = std::thread([this, period] { run(period); });
  }

  void stop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run(std::chrono::milliseconds period) {
    for (;;) {
      {
        std::unique_lock lock(mu_);
        if (cv_.wait_for(lock, period, [&] { return stopping_; })) return;
      }
      if (!ping()) return;
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::thread thread_;
};

WatchdogTimer watchdog;

}  // namespace

void SystemManagerWatchdogPing() { ping(); }

void SystemManagerReady(std::chrono::milliseconds period) {
  detail::log.Debug("SystemManagerReady()");
  if (sd_notify(0, "READY=1") <= 0) {
    detail::log.Warn("SystemManagerReady() informing systemd failed");
    return;
  }
  uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return;
  auto interval = std::chrono::microseconds(usec);
  detail::log.Info("SystemManagerReady() enable systemd watchdog timer:", interval);
  // A ping every period is too slow for an announced interval of twice the period
  // or less: the service manager would kill a healthy service. Ping at half the
  // interval then, as the service manager advises.
  auto half = std::chrono::duration_cast<std::chrono::milliseconds>(interval / 2);
  if (half > std::chrono::milliseconds::zero() && half < period) period = half;
  detail::log.Debug("SystemManagerReady() setting watchdog timer to:", period);
  watchdog.start(period);
}

namespace detail {
void stopWatchdog() { watchdog.stop(); }
}  // namespace detail

}  // namespace helpers
