// The service manager's notification protocol: a state text sent as one datagram to
// the socket that NOTIFY_SOCKET names, and the watchdog settings WATCHDOG_USEC and
// WATCHDOG_PID. Spoken here directly rather than through libsystemd, which would bring
// its compression and crypto libraries into the process for two short datagrams.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <string_view>
#include <system_error>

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

// An owned socket, closed with its owner.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// A decimal number of digits only, that fits in max.
std::optional<uint64_t> parseDecimal(std::string_view text, uint64_t max) {
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<uint64_t>(c - '0');
    if (v > (max - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  return v;
}

}  // namespace

namespace detail {

bool notify(std::string_view state) {
  const char* name = std::getenv("NOTIFY_SOCKET");
  if (name == nullptr) return false;
  std::string_view path(name);
  // A path in the file system, or "@" and a name in the abstract namespace.
  if (path.empty() || (path[0] != '/' && path[0] != '@')) return false;

  // An abstract name is exactly its bytes; a path needs room for its terminator.
  const bool abstract = path[0] == '@';
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() + (abstract ? 0 : 1) > sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (abstract) addr.sun_path[0] = '\0';
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + (abstract ? 0 : 1));

  Socket fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return false;
  ssize_t sent;
  do {
    sent = ::sendto(fd.get(), state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr),
                    length);
  } while (sent < 0 && errno == EINTR);
  return sent == static_cast<ssize_t>(state.size());
}

std::optional<std::chrono::microseconds> watchdogEnabled() {
  const char* usec = std::getenv("WATCHDOG_USEC");
  if (usec == nullptr) return std::nullopt;
  auto interval = parseDecimal(usec, static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));
  if (!interval || *interval == 0) return std::nullopt;
  // Set by a service manager that runs the watchdog for one process only: not for
  // a process that inherited it.
  if (const char* pid = std::getenv("WATCHDOG_PID")) {
    auto owner = parseDecimal(pid, static_cast<uint64_t>(std::numeric_limits<pid_t>::max()));
    if (!owner || static_cast<pid_t>(*owner) != ::getpid()) return std::nullopt;
  }
  return std::chrono::microseconds(static_cast<int64_t>(*interval));
}

}  // namespace detail

namespace {

bool ping() {
  detail::log.Debug("SystemManagerWatchdogPing()");
  if (!detail::notify("WATCHDOG=1")) {
    detail::log.Warn("SystemManagerWatchdogPing() pinging systemd watchdog failed");
    return false;
  }
  detail::log.Debug("SystemManagerWatchdogPing() running tasks:", runningTasks());
  return true;
}

}  // namespace

void SystemManagerWatchdogPing() { ping(); }

void SystemManagerReady(std::chrono::milliseconds period) {
  detail::log.Debug("SystemManagerReady()");
  if (!detail::notify("READY=1")) {
    detail::log.Warn("SystemManagerReady() informing systemd failed");
    return;
  }
  auto announced = detail::watchdogEnabled();
  if (!announced) return;
  auto interval = *announced;
  detail::log.Info("SystemManagerReady() enable systemd watchdog timer:", interval);
  // A ping every period is too slow for an announced interval of twice the period
  // or less: the service manager would kill a healthy service. Ping at half the
  // interval then, as the service manager advises.
  auto half = std::chrono::duration_cast<std::chrono::milliseconds>(interval / 2);
  if (half > std::chrono::milliseconds::zero() && half < period) period = half;
  detail::log.Debug("SystemManagerReady() setting watchdog timer to:", period);
  auto& watchdog = detail::state().watchdog;
  watchdog.reset();
  watchdog = std::make_unique<detail::Watchdog>(period);
}

void SystemManagerReady() { SystemManagerReady(kWatchdogPeriod); }

namespace detail {
Watchdog::Watchdog(std::chrono::milliseconds every)
    : period(every),
      timer(
          [this] {
            if (ping()) timer.arm(period);
          },
          [](const std::system_error& err) {
            log.Error("SystemManagerReady() cannot start the watchdog task:", err);
          }) {
  timer.arm(period);
}

void stopWatchdog() { state().watchdog.reset(); }
}  // namespace detail

}  // namespace helpers
