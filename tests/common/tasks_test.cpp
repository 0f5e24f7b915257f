// The waiter of a set of deadlines: it acts at each deadline, never before, also when
// a re-arm moves the deadline later without waking it.
#include "common/tasks/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "support/wait.h"

using namespace std::chrono_literals;
using tasks::Timer;
using testsupport::eventually;

namespace {

class TimerTest : public testing::Test {
 protected:
  std::vector<Timer::Clock::time_point> fired() {
    std::lock_guard lock(mu);
    return times;
  }

  std::mutex mu;
  std::vector<Timer::Clock::time_point> times;
  // Declared last, so its waiter ends before what the action touches.
  Timer timer{[this] {
    std::lock_guard lock(mu);
    times.push_back(Timer::Clock::now());
  }};
};

// The keep-alive's pattern: re-armed far more often than its period, it fires once,
// a full period after the last re-arm.
TEST_F(TimerTest, ReArmedLaterFiresOnceAfterTheLastDeadline) {
  constexpr auto period = 1s;
  Timer::Clock::time_point lastArm;
  // Longer than the period: the waiter wakes at the first deadline and finds it moved.
  for (int i = 0; i < 150; ++i) {
    lastArm = Timer::Clock::now();
    timer.arm(period);
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(eventually([&] { return !fired().empty(); }, 5s));
  std::this_thread::sleep_for(period);
  auto t = fired();
  ASSERT_EQ(t.size(), 1u);
  EXPECT_GE(t[0], lastArm + period);
}

// A deadline earlier than the one waited for wakes the waiter.
TEST_F(TimerTest, EarlierDeadlineWakesTheWaiter) {
  struct Case {
    const char* what;
    bool replace;
  };
  for (auto c : {Case{"arm", true}, Case{"add", false}}) {
    timer.arm(1h);
    // Gives the waiter time to start waiting for the far deadline.
    std::this_thread::sleep_for(50ms);
    auto start = Timer::Clock::now();
    c.replace ? timer.arm(50ms) : timer.add(50ms);
    EXPECT_TRUE(eventually([&] { return !fired().empty(); }, 5s)) << c.what;
    EXPECT_GE(fired().front(), start + 50ms) << c.what;
    timer.disarm();
    std::lock_guard lock(mu);
    times.clear();
  }
}

TEST_F(TimerTest, DisarmedDeadlineNeverFires) {
  timer.arm(50ms);
  timer.disarm();
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(fired().empty());
  timer.arm(50ms);
  EXPECT_TRUE(eventually([&] { return fired().size() == 1; }, 5s));
}

}  // namespace
