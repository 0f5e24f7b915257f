/*
 * Tests helpers::SystemManagerReady, its watchdog pings and helpers::detail::notify against
 * NotifySocket, a datagram socket whose path the fixture puts in NOTIFY_SOCKET. SetUp clears the
 * watchdog variables and turns on debug logging before init, so each test sets only the variables
 * it needs before calling SystemManagerReady. Tests read the datagrams that were sent and look for
 * the log lines that the readiness and watchdog code writes. TearDown stops the watchdog so that
 * one test's pings cannot reach the next test.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <optional>

#include "common/logger/logger.h"
#include "common/runtime/runtime.h"
#include "common/signals/signals.h"
#include "helpers/helpers.h"
#include "helpers/internal.h"
#include "support/log_capture.h"
#include "support/wait.h"

using namespace std::chrono_literals;

namespace {

// A datagram socket standing in for the service manager's notification socket: a
// file, or a name in the abstract namespace (path() then begins with "@").
class NotifySocket {
 public:
  explicit NotifySocket(bool abstract = false)
      : path_((abstract ? "@tolvane-notify-" : "/tmp/tolvane-notify-") + std::to_string(::getpid())) {
    // Removing a file left by an earlier run lets bind succeed on the same path.
    if (!abstract) std::filesystem::remove(path_);
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path is copied with truncation to the size of sun_path, and for a file it stays
    // NUL-terminated.
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    socklen_t length = sizeof addr;
    // In the abstract namespace the leading '@' becomes a NUL byte, and the length covers only the
    // name's bytes with no terminator, so a sender must use that same length to reach it.
    if (abstract) {
      addr.sun_path[0] = '\0';
      length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path_.size());
    }
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), length), 0);
    // The 100 ms receive time-out makes receive() return "" instead of blocking when nothing is
    // sent.
    timeval tv{0, 100000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~NotifySocket() {
    ::close(fd_);
    // Only file sockets leave something on disk; an abstract name goes away when the descriptor is
    // closed.
    if (path_[0] == '/') std::filesystem::remove(path_);
  }
  const std::string& path() const { return path_; }
  // The next datagram, or "" when none comes within the receive time-out.
  std::string receive() {
    char buf[256];
    // A failed recv, including a time-out, gives n of -1 and so "". A datagram longer than 256
    // bytes would be cut short.
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
  }

 private:
  std::string path_;
  int fd_ = -1;
};

class SystemManager : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("GO_DEBUG", "debug", 1);
    ::unsetenv("WATCHDOG_USEC");
    ::unsetenv("WATCHDOG_PID");
    ::setenv("NOTIFY_SOCKET", notify.path().c_str(), 1);
    runtime::init();
    signals::init();
    helpers::init();
  }
  // stopWatchdog ends any pinging that a test started.
  void TearDown() override { helpers::detail::stopWatchdog(); }

  testsupport::LogCapture cap;
  NotifySocket notify;
};

}  // namespace

// Without NOTIFY_SOCKET the readiness message fails with one warning, and no watchdog starts even
// though WATCHDOG_USEC is set.
TEST_F(SystemManager, NoServiceManagerGivesOneWarning) {
  ::unsetenv("NOTIFY_SOCKET");
  ::setenv("WATCHDOG_USEC", "2000000", 1);
  helpers::SystemManagerReady();
  EXPECT_TRUE(cap.waitFor("WARN  helpers] SystemManagerReady() informing systemd failed"));
  EXPECT_EQ(cap.count("watchdog"), 0);
}

TEST_F(SystemManager, ReadyWithoutWatchdog) {
  helpers::SystemManagerReady();
  EXPECT_EQ(notify.receive(), "READY=1");
  // Without WATCHDOG_USEC only READY=1 is sent: no second datagram comes within the time-out.
  EXPECT_EQ(notify.receive(), "");
  EXPECT_EQ(cap.count("watchdog"), 0);
}

// WATCHDOG_PID equal to this process lets the watchdog run. A 2 s interval gives a ping period of
// 1 s, so the first ping comes after about 1 s and the third well before 4.5 s.
TEST_F(SystemManager, ShortIntervalIsPingedAtHalfOfIt) {
  ::setenv("WATCHDOG_USEC", "2000000", 1);
  ::setenv("WATCHDOG_PID", std::to_string(::getpid()).c_str(), 1);
  helpers::SystemManagerReady();
  EXPECT_EQ(notify.receive(), "READY=1");
  EXPECT_TRUE(cap.waitFor("INFO  helpers] SystemManagerReady() enable systemd watchdog timer: 2s"));
  EXPECT_TRUE(cap.waitFor("DEBUG helpers] SystemManagerReady() setting watchdog timer to: 1s"));

  auto start = std::chrono::steady_clock::now();
  std::vector<std::chrono::steady_clock::duration> at;
  // Each receive waits at most 100 ms, so the loop checks the 10 s limit often.
  while (at.size() < 3 && std::chrono::steady_clock::now() - start < 10s)
    if (notify.receive() == "WATCHDOG=1") at.push_back(std::chrono::steady_clock::now() - start);
  ASSERT_EQ(at.size(), 3u);
  EXPECT_GT(at[0], 800ms);
  EXPECT_LT(at[2], 4500ms);  // three pings about a second apart, far below the 2 s interval
}

// With a 30 s interval, the 300 ms argument, not half of 30 s, sets the period, so a ping arrives
// within 3 s.
TEST_F(SystemManager, LongIntervalKeepsTheFixedPeriod) {
  ::setenv("WATCHDOG_USEC", "30000000", 1);
  helpers::SystemManagerReady(300ms);
  EXPECT_EQ(notify.receive(), "READY=1");
  EXPECT_TRUE(cap.waitFor("SystemManagerReady() enable systemd watchdog timer: 30s"));
  EXPECT_TRUE(cap.waitFor("SystemManagerReady() setting watchdog timer to: 300ms"));
  EXPECT_TRUE(testsupport::eventually([&] { return notify.receive() == "WATCHDOG=1"; }, 3s));
}

// WATCHDOG_PID naming the parent disables the watchdog: READY=1 is still sent, but no ping follows
// and nothing about the watchdog is logged.
TEST_F(SystemManager, WatchdogMeantForAnotherProcessGivesNoPings) {
  ::setenv("WATCHDOG_USEC", "2000000", 1);
  ::setenv("WATCHDOG_PID", std::to_string(::getppid()).c_str(), 1);
  helpers::SystemManagerReady(100ms);
  EXPECT_EQ(notify.receive(), "READY=1");
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(notify.receive(), "");
  EXPECT_EQ(cap.count("watchdog"), 0);
}

// After the first ping, NOTIFY_SOCKET is pointed at a missing socket. This shows that each ping
// looks up the variable again, and that the first failure stops the pinging, because 400 ms, four
// periods, add no second warning.
TEST_F(SystemManager, FailedPingEndsThePings) {
  ::setenv("WATCHDOG_USEC", "2000000", 1);
  helpers::SystemManagerReady(100ms);
  EXPECT_EQ(notify.receive(), "READY=1");
  EXPECT_TRUE(testsupport::eventually([&] { return notify.receive() == "WATCHDOG=1"; }, 3s));
  ::setenv("NOTIFY_SOCKET", "/tmp/tolvane-no-such-socket", 1);
  EXPECT_TRUE(cap.waitFor("WARN  helpers] SystemManagerWatchdogPing() pinging systemd watchdog failed"));
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(cap.count("pinging systemd watchdog failed"), 1);
}

// An '@' name reaches the abstract socket, each notification arrives as its own datagram, and the
// fixture's socket gets nothing.
TEST_F(SystemManager, AbstractSocketNameGetsEachStateAsOneDatagram) {
  NotifySocket abstract(true);
  ::setenv("NOTIFY_SOCKET", abstract.path().c_str(), 1);
  EXPECT_TRUE(helpers::detail::notify("READY=1"));
  EXPECT_TRUE(helpers::detail::notify("WATCHDOG=1"));
  EXPECT_EQ(abstract.receive(), "READY=1");
  EXPECT_EQ(abstract.receive(), "WATCHDOG=1");
  EXPECT_EQ(notify.receive(), "");
}

TEST_F(SystemManager, NotificationNotDelivered) {
  // An empty value, a relative path, a missing file and a missing abstract name each make notify
  // return false.
  for (const char* socket : {"", "relative/socket", "/tmp/tolvane-no-such-socket", "@tolvane-no-such-name"}) {
    ::setenv("NOTIFY_SOCKET", socket, 1);
    EXPECT_FALSE(helpers::detail::notify("READY=1")) << '"' << socket << '"';
  }
  ::setenv("NOTIFY_SOCKET", ("/tmp/" + std::string(200, 'x')).c_str(), 1);
  EXPECT_FALSE(helpers::detail::notify("READY=1"));
  ::unsetenv("NOTIFY_SOCKET");
  EXPECT_FALSE(helpers::detail::notify("READY=1"));
  // The variable stays for every later notification.
  ::setenv("NOTIFY_SOCKET", notify.path().c_str(), 1);
  // After failures, notify works again, and two sends leave NOTIFY_SOCKET set.
  EXPECT_TRUE(helpers::detail::notify("READY=1"));
  EXPECT_TRUE(helpers::detail::notify("READY=1"));
  EXPECT_NE(std::getenv("NOTIFY_SOCKET"), nullptr);
}

// WATCHDOG_USEC is accepted only as plain positive decimal digits that do not overflow. 500000 µs
// is announced as "500ms". A WATCHDOG_PID that is present must equal this process id exactly, so
// "", "1", "self" and the id with a "0" appended all turn the watchdog off.
TEST_F(SystemManager, WatchdogSettings) {
  const std::string self = std::to_string(::getpid());
  // Lines logged through marks bracket each case in the capture, so one case's lines can be told
  // from the others'.
  auto marks = logger::New("test");
  struct Case {
    const char* usec;  // nullptr: unset
    std::optional<std::string> pid;
    const char* announced;  // the Info line's interval; nullptr: no watchdog
  } cases[] = {
      {"2000000", std::nullopt, "2s"},
      {"2000000", self, "2s"},
      {"500000", std::nullopt, "500ms"},
      {"30000000", self, "30s"},
      {nullptr, std::nullopt, nullptr},
      {"", std::nullopt, nullptr},
      {"0", std::nullopt, nullptr},
      {"-2000000", std::nullopt, nullptr},
      {"2000000x", std::nullopt, nullptr},
      {" 2000000", std::nullopt, nullptr},
      {"two", std::nullopt, nullptr},
      {"18446744073709551615", std::nullopt, nullptr},
      {"99999999999999999999999", std::nullopt, nullptr},
      {"2000000", std::string("1"), nullptr},
      {"2000000", std::string(""), nullptr},
      {"2000000", std::string("self"), nullptr},
      {"2000000", self + "0", nullptr},
  };
  for (const auto& c : cases) {
    std::string label = std::string("WATCHDOG_USEC=") + (c.usec ? c.usec : "(unset)") +
                        " WATCHDOG_PID=" + c.pid.value_or("(unset)");
    if (c.usec) {
      ::setenv("WATCHDOG_USEC", c.usec, 1);
    } else {
      ::unsetenv("WATCHDOG_USEC");
    }
    if (c.pid) {
      ::setenv("WATCHDOG_PID", c.pid->c_str(), 1);
    } else {
      ::unsetenv("WATCHDOG_PID");
    }
    // The case's lines are those between its two marks; the capture has them all once
    // it has the second.
    const std::string begin = "case begins: " + label, end = "case ends: " + label;
    marks.Info(begin);
    helpers::SystemManagerReady(std::chrono::hours(1));
    marks.Info(end);
    ASSERT_TRUE(cap.waitFor(end)) << label;
    std::vector<std::string> lines = cap.lines(), info;
    int setting = 0;
    // The case's lines run from the one ending with begin up to the one ending with end.
    auto first = std::find_if(lines.begin(), lines.end(), [&](auto& l) { return l.ends_with(begin); });
    for (auto it = first; it != lines.end() && !it->ends_with(end); ++it) {
      if (it->find("INFO  helpers] SystemManagerReady() enable systemd watchdog timer: ") != std::string::npos)
        info.push_back(*it);
      if (it->find("setting watchdog timer to:") != std::string::npos) ++setting;
    }
    // READY=1 is sent in every case, even when the watchdog settings are refused.
    EXPECT_EQ(notify.receive(), "READY=1") << label;
    if (c.announced) {
      ASSERT_EQ(info.size(), 1u) << label;
      EXPECT_TRUE(info[0].ends_with(std::string("timer: ") + c.announced)) << label << ": " << info[0];
    } else {
      EXPECT_TRUE(info.empty()) << label;
    }
    // A timer is set exactly once when a watchdog is announced, and never otherwise.
    EXPECT_EQ(setting, c.announced ? 1 : 0) << label;
    // The settings stay in the environment.
    EXPECT_EQ(std::getenv("WATCHDOG_USEC") != nullptr, c.usec != nullptr) << label;
    // The watchdog is stopped before the next case sets its variables, so cases do not overlap.
    helpers::detail::stopWatchdog();
  }
}
