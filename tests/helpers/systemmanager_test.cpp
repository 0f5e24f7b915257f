#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>

#include "common/runtime/runtime.h"
#include "common/signals/signals.h"
#include "helpers/helpers.h"
#include "support/log_capture.h"
#include "support/wait.h"

using namespace std::chrono_literals;

namespace {

// A datagram socket standing in for the service manager's notification socket.
class NotifySocket {
 public:
  NotifySocket() : path_("/tmp/tolvane-notify-" + std::to_string(::getpid())) {
    std::filesystem::remove(path_);
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    timeval tv{0, 100000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~NotifySocket() {
    ::close(fd_);
    std::filesystem::remove(path_);
  }
  const std::string& path() const { return path_; }
  // The next datagram, or "" when none comes within the receive time-out.
  std::string receive() {
    char buf[256];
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
  void TearDown() override { helpers::detail::stopWatchdog(); }

  testsupport::LogCapture cap;
  NotifySocket notify;
};

}  // namespace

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
  EXPECT_EQ(notify.receive(), "");
  EXPECT_EQ(cap.count("watchdog"), 0);
}

TEST_F(SystemManager, ShortIntervalIsPingedAtHalfOfIt) {
  ::setenv("WATCHDOG_USEC", "2000000", 1);
  ::setenv("WATCHDOG_PID", std::to_string(::getpid()).c_str(), 1);
  helpers::SystemManagerReady();
  EXPECT_EQ(notify.receive(), "READY=1");
  EXPECT_TRUE(cap.waitFor("INFO  helpers] SystemManagerReady() enable systemd watchdog timer: 2s"));
  EXPECT_TRUE(cap.waitFor("DEBUG helpers] SystemManagerReady() setting watchdog timer to: 1s"));

  auto start = std::chrono::steady_clock::now();
  std::vector<std::chrono::steady_clock::duration> at;
  while (at.size() < 3 && std::chrono::steady_clock::now() - start < 10s)
    if (notify.receive() == "WATCHDOG=1") at.push_back(std::chrono::steady_clock::now() - start);
  ASSERT_EQ(at.size(), 3u);
  EXPECT_GT(at[0], 800ms);
  EXPECT_LT(at[2], 4500ms);  // three pings about a second apart, far below the 2 s interval
}

TEST_F(SystemManager, LongIntervalKeepsTheFixedPeriod) {
  ::setenv("WATCHDOG_USEC", "30000000", 1);
  helpers::SystemManagerReady(300ms);
  EXPECT_EQ(notify.receive(), "READY=1");
  EXPECT_TRUE(cap.waitFor("SystemManagerReady() enable systemd watchdog timer: 30s"));
  EXPECT_TRUE(cap.waitFor("SystemManagerReady() setting watchdog timer to: 300ms"));
  EXPECT_TRUE(testsupport::eventually([&] { return notify.receive() == "WATCHDOG=1"; }, 3s));
}

TEST_F(SystemManager, WatchdogMeantForAnotherProcessGivesNoPings) {
  ::setenv("WATCHDOG_USEC", "2000000", 1);
  ::setenv("WATCHDOG_PID", std::to_string(::getppid()).c_str(), 1);
  helpers::SystemManagerReady(100ms);
  EXPECT_EQ(notify.receive(), "READY=1");
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(notify.receive(), "");
  EXPECT_EQ(cap.count("watchdog"), 0);
}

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
