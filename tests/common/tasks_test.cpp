// The waiter of a set of deadlines: it acts at each deadline, never before, also when
// a re-arm moves the deadline later without waking it; it survives a refused task and
// being stopped by its own action.
#include "common/tasks/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <limits>
#include <memory>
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

  std::vector<Timer::Clock::time_point> tries() {
    std::lock_guard lock(mu);
    return attempts;
  }

  std::mutex mu;
  std::vector<Timer::Clock::time_point> times;
  // Attempts to make a task, where a test counts them.
  std::vector<Timer::Clock::time_point> attempts;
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

TEST_F(TimerTest, AddedDeadlinesEachFireAndNoneAfterTheStop) {
  timer.add(50ms);
  timer.add(60ms);
  EXPECT_TRUE(eventually([&] { return fired().size() == 2; }));
  timer.stop();
  timer.arm(1ms);
  timer.add(1ms);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(fired().size(), 2u);
}

// Arming and disarming never wait for a running action.
TEST_F(TimerTest, ArmingDoesNotWaitForTheAction) {
  std::mutex gate;
  std::unique_lock held(gate);
  std::atomic<bool> running{false};
  Timer blocked([&] {
    running = true;
    std::lock_guard wait(gate);
  });
  blocked.arm(1ms);
  ASSERT_TRUE(eventually([&] { return running.load(); }));
  blocked.arm(10ms);
  blocked.disarm();
  blocked.add(10ms);
  held.unlock();
  blocked.stop();
}

// Stopped, or even destroyed, by its own action: the task ends when the action
// returns, and the deadline left never fires.
TEST_F(TimerTest, StoppedOrDestroyedByItsOwnAction) {
  for (bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "destroyed" : "stopped");
    std::atomic<int> runs{0};
    std::atomic<bool> returned{false};
    // Both deadlines are set before the first action may touch the timer.
    std::latch scheduled(1);
    std::unique_ptr<Timer> own;
    own = std::make_unique<Timer>([&] {
      scheduled.wait();
      ++runs;
      destroy ? own.reset() : own->stop();
      returned = true;
    });
    own->arm(0ms);
    own->add(1ms);
    scheduled.count_down();
    ASSERT_TRUE(eventually([&] { return returned.load(); }));
    if (own) {
      own->arm(0ms);
      own.reset();
    }
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(runs, 1);
  }
}

// From any other task, stop() and the destructor return only once the running action
// has returned: also when the action has stopped the timer before, and when another
// task stops it at the same time.
TEST_F(TimerTest, StopFromElsewhereWaitsForTheRunningAction) {
  enum class Then { Stop, Destroy, StopFromTwoTasks };
  struct Case {
    const char* what;
    bool actionStopsFirst;
    Then then;
  };
  for (auto c : {Case{"stopped by its action, then stopped", true, Then::Stop},
                 Case{"stopped by its action, then destroyed", true, Then::Destroy},
                 Case{"stopped from two tasks at once", false, Then::StopFromTwoTasks}}) {
    SCOPED_TRACE(c.what);
    std::atomic<bool> running{false};
    std::atomic<bool> returned{false};
    std::latch scheduled(1);
    std::unique_ptr<Timer> own;
    own = std::make_unique<Timer>([&] {
      scheduled.wait();
      if (c.actionStopsFirst) own->stop();
      running = true;
      // Long enough that a stop that did not wait would return well before the action.
      std::this_thread::sleep_for(100ms);
      returned = true;
    });
    own->arm(0ms);
    scheduled.count_down();
    ASSERT_TRUE(eventually([&] { return running.load(); }));
    std::atomic<bool> otherSawReturn{false};
    std::thread other;
    if (c.then == Then::StopFromTwoTasks) {
      other = std::thread([&] {
        own->stop();
        otherSawReturn = returned.load();
      });
    }
    c.then == Then::Destroy ? own.reset() : own->stop();
    EXPECT_TRUE(returned);
    if (other.joinable()) {
      other.join();
      EXPECT_TRUE(otherSawReturn);
    }
    own.reset();
  }
}

// A stack no system can give refuses the task until the test allows it again. The
// timer tries again on its own and at the next arm, tells of the refusal once, and
// acts once its task can be made.
TEST_F(TimerTest, RefusedTaskIsTriedAgainOnItsOwnAndToldOnce) {
  constexpr std::size_t kImpossibleStack = std::numeric_limits<std::size_t>::max() & ~std::size_t{0xFFFF};
  std::atomic<std::size_t> stack{kImpossibleStack};
  std::atomic<int> told{0};
  Timer refused(
      [this] {
        std::lock_guard lock(mu);
        times.push_back(Timer::Clock::now());
      },
      [&](const std::system_error&) { ++told; },
      [&] {
        std::lock_guard lock(mu);
        attempts.push_back(Timer::Clock::now());
        return stack.load();
      });
  EXPECT_TRUE(refused.arm(10ms));
  EXPECT_EQ(told, 1);
  ASSERT_TRUE(eventually([&] { return tries().size() >= 2; }, 5s));
  EXPECT_TRUE(refused.arm(10ms));
  EXPECT_GE(tries().size(), 3u);
  // Tried again on its own after the pause, not at once.
  EXPECT_GE(tries()[1] - tries()[0], tasks::kRefusedTaskRetry - 10ms);

  stack = 0;
  EXPECT_TRUE(eventually([&] { return fired().size() == 1; }, tasks::kRefusedTaskRetry * 3));
  EXPECT_EQ(told, 1);
}

}  // namespace
