#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "librespot/fixture.h"
#include "librespot/internal.h"

namespace {

using namespace std::chrono_literals;
using librespot::detail::tickerRunning;
using librespot::detail::tickerTasks;
using testsupport::eventually;
using testsupport::LibrespotTest;

using Ticker = LibrespotTest;

// The stack of a ticker's task: one no system can give until allowed, so that the task
// is refused till then. Shared with the package's state, which outlives the test.
class RefusingStack {
 public:
  tasks::Timer::StackSizeFunc ask() const {
    return [s = shared_] {
      ++s->attempts;
      return s->size.load();
    };
  }
  void allow() { shared_->size = 0; }
  int attempts() const { return shared_->attempts; }

 private:
  struct Shared {
    std::atomic<std::size_t> size{std::numeric_limits<std::size_t>::max() & ~std::size_t{0xFFFF}};
    std::atomic<int> attempts{0};
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

// Seconds since start from a log line's head: "[     1.234567 DEBUG ...".
double secondsOf(const std::string& line) { return std::strtod(line.c_str() + 1, nullptr); }

TEST_F(Ticker, PlayingSeekedPlayingKeepsOneTicker) {
  librespot::Start(socketPath());
  send(R"({"playing":{"track_id":"t1","position_ms":"5000"}})");
  EXPECT_TRUE(tickerRunning());
  EXPECT_EQ(tickerTasks(), 1);
  ASSERT_TRUE(cap.waitFor("progressTick() trackPosition:"));

  send(R"({"seeked":{"track_id":"t1","position_ms":"90000"}})");
  EXPECT_EQ(status().playerState, "seeked");
  EXPECT_EQ(status().trackPosition, 90000);
  EXPECT_EQ(tickerTasks(), 1);
  // A running ticker goes on counting from the sought position.
  EXPECT_TRUE(eventually([] { return librespot::detail::snapshot().trackPosition > 90000; }));

  send(R"({"playing":{"track_id":"t1","position_ms":"20000"}})");
  EXPECT_EQ(status().playerState, "playing");
  EXPECT_EQ(status().trackPosition, 20000);
  EXPECT_EQ(tickerTasks(), 1);
  EXPECT_TRUE(eventually([] { return librespot::detail::snapshot().trackPosition > 20000; }));

  // "playing" again: the same ticker, the event's position.
  send(R"({"playing":{"track_id":"t2","position_ms":"0"}})");
  EXPECT_EQ(status().trackPosition, 0);
  EXPECT_TRUE(tickerRunning());
  EXPECT_EQ(tickerTasks(), 1);
}

TEST_F(Ticker, TimeSpentPausedIsNeverCounted) {
  librespot::Start(socketPath(), {.pause = 10ms, .period = 10ms});
  send(R"({"playing":{"track_id":"t1","position_ms":"1000"}})");
  ASSERT_TRUE(cap.waitFor("progressTick() trackPosition:"));
  send(R"({"paused":{"track_id":"t1","position_ms":"3000"}})");
  ASSERT_TRUE(eventually([] { return tickerTasks() == 0; }));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(status().trackPosition, 3000);
  sync();
  cap.clear();

  send(R"({"playing":{"track_id":"t1","position_ms":"3000"}})");
  ASSERT_TRUE(cap.waitFor("progressTick() trackPosition:"));
  const auto line = cap.linesWith("progressTick() trackPosition: ").front();
  const long long first = std::atoll(line.substr(line.rfind(' ') + 1).c_str());
  EXPECT_GT(first, 3000);
  EXPECT_LT(first, 3000 + 500);
}

TEST_F(Ticker, PausedWithinThePauseCountsNoTick) {
  // A long pause makes "within the pause" certain however slow the machine is.
  librespot::Start(socketPath(), {.pause = 30s, .period = 100ms});
  send(R"({"playing":{"track_id":"t1","position_ms":"5000"}})");
  ASSERT_EQ(tickerTasks(), 1);
  send(R"({"paused":{"track_id":"t1","position_ms":"5040"}})");
  EXPECT_FALSE(tickerRunning());
  // The stop wakes the task out of its pause: it ends at once, without counting.
  EXPECT_TRUE(eventually([] { return tickerTasks() == 0; }, 2s));
  sync();
  EXPECT_EQ(countLines("progressTick() trackPosition:*"), 0);
  EXPECT_EQ(status().trackPosition, 5040);
  EXPECT_EQ(status().playerState, "paused");

  // A later "playing" makes a new ticker.
  send(R"({"playing":{"track_id":"t1","position_ms":"5040"}})");
  EXPECT_TRUE(tickerRunning());
  EXPECT_EQ(tickerTasks(), 1);
}

// The pause runs from the ticker's start. An object whose publish holds statusLock past
// the pause (a slow broker) delays the first tick only until the lock is free, not by
// a whole pause more.
TEST_F(Ticker, PauseRunsFromTheTickersStartWhileThePublishHoldsTheLock) {
  librespot::Start(socketPath(), {.pause = 1s, .period = 100ms});
  {
    locks::MutexLock lock(librespot::detail::state().statusLock);
    librespot::detail::updateState("playing");
    std::this_thread::sleep_for(1500ms);  // the object's publish, waiting for the broker
  }
  ASSERT_TRUE(cap.waitFor("progressTick() trackPosition:"));
  const auto started = cap.linesWith("librespot] updateState() playing");
  const auto ticks = cap.linesWith("librespot] progressTick() trackPosition:");
  ASSERT_EQ(started.size(), 1u);
  ASSERT_FALSE(ticks.empty());
  const double firstTick = secondsOf(ticks.front()) - secondsOf(started.front());
  // Lock free at 1.5 s, then one period; a pause counted from there would give 2.6 s.
  EXPECT_GE(firstTick, 1.5);
  EXPECT_LT(firstTick, 2.2);
}

TEST_F(Ticker, StoppingStatesStopTheTickerAndKeepThePosition) {
  librespot::Start(socketPath(), {.pause = 10ms, .period = 10ms});
  for (const char* stopping : {R"({"stopped":{"track_id":"t1"}})", R"({"loading":{"track_id":"t2"}})",
                               R"({"paused":{"track_id":"t1","position_ms":"777"}})"}) {
    send(R"({"playing":{"track_id":"t1","position_ms":"100"}})");
    ASSERT_TRUE(eventually([] { return librespot::detail::snapshot().trackPosition > 100; }));
    send(stopping);
    EXPECT_FALSE(tickerRunning()) << stopping;
    const auto position = status().trackPosition;
    EXPECT_TRUE(eventually([] { return tickerTasks() == 0; })) << stopping;
    std::this_thread::sleep_for(50ms);  // several periods: nothing may count any more
    EXPECT_EQ(status().trackPosition, position) << stopping;
  }
  EXPECT_EQ(status().trackPosition, 777);
}

TEST_F(Ticker, SeekedWithoutTickerStartsNone) {
  librespot::Start(socketPath(), {.pause = 10ms, .period = 10ms});
  send(R"({"paused":{"track_id":"t1","position_ms":"100"}})");
  send(R"({"seeked":{"track_id":"t1","position_ms":"4000"}})");
  EXPECT_FALSE(tickerRunning());
  EXPECT_EQ(tickerTasks(), 0);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(status().trackPosition, 4000);
  EXPECT_EQ(status().playerState, "seeked");
  // "playing" after "seeked" starts one.
  send(R"({"playing":{"track_id":"t1","position_ms":"4000"}})");
  EXPECT_TRUE(tickerRunning());
}

TEST_F(Ticker, PositionFollowsTheWallClockAndIsPublishedAboutOnceASecond) {
  librespot::Start(socketPath());
  const auto sent = std::chrono::steady_clock::now();
  send(R"({"playing":{"track_id":"t1","position_ms":"5000"}})");
  // The object's own publish, then three by the ticker.
  ASSERT_TRUE(cap.waitFor("librespot] updateMqtt()", 10s, 4));
  const auto position = status().trackPosition;
  const auto elapsed = std::chrono::ceil<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent).count();
  // The ticker counts whole milliseconds of the wall clock, which may also be slewed
  // against this test's clock by a little.
  constexpr long long kClockSlackMs = 2;

  // Counting starts after the 200 ms pause and never runs ahead of the clock.
  EXPECT_LE(position, 5000 + elapsed - 200 + kClockSlackMs);
  EXPECT_GE(position, 5000 + elapsed - 200 - 600);

  auto published = cap.linesWith("librespot] updateMqtt()");
  ASSERT_GE(published.size(), 4u);
  const double first = secondsOf(published[1]) - secondsOf(published[0]);
  EXPECT_GE(first, 1.2 - 0.02) << "pause plus more than a second counted";
  EXPECT_LE(first, 2.5);
  for (std::size_t i = 2; i < 4; ++i) {
    const double gap = secondsOf(published[i]) - secondsOf(published[i - 1]);
    EXPECT_GE(gap, 1.0 - 0.02);
    EXPECT_LE(gap, 2.0);
  }

  // Every counted tick moves the position forward by about a period.
  std::vector<long long> positions;
  for (const auto& line : cap.linesWith("progressTick() trackPosition: "))
    positions.push_back(std::atoll(line.substr(line.rfind(' ') + 1).c_str()));
  ASSERT_GE(positions.size(), 20u);
  EXPECT_GE(positions.front(), 5000 + 80);
  EXPECT_LE(positions.front(), 5000 + 400);
  for (std::size_t i = 1; i < positions.size(); ++i) EXPECT_GT(positions[i], positions[i - 1]);
}

TEST_F(Ticker, ShutdownStopsTheTickerAndHandsNothingMoreToTheGateway) {
  librespot::Start(socketPath(), {.pause = 10ms, .period = 10ms});
  send(R"({"playing":{"track_id":"t1","position_ms":"5000"}})");
  // More than a second counted: the ticker has published.
  ASSERT_TRUE(cap.waitFor("librespot] updateMqtt()", 10s, 2));

  application::ShutdownSignal->Emit("");
  EXPECT_FALSE(tickerRunning());
  EXPECT_EQ(tickerTasks(), 0);
  sync();
  EXPECT_EQ(countLines("received 'SHUTDOWN' signal..."), 1);
  EXPECT_EQ(countLines("shutdown()"), 1);
  const int before = publishes();
  const int ticks = countLines("progressTick() trackPosition: *");

  // A peer still connected may go on sending: its events are handled, but no ticker
  // starts and nothing reaches the gateway.
  send(R"({"playing":{"track_id":"t2","position_ms":"100"}})");
  EXPECT_EQ(status().trackId, "t2");
  EXPECT_FALSE(tickerRunning());
  std::this_thread::sleep_for(1500ms);  // more than a publishing ticker would need
  sync();
  EXPECT_EQ(publishes(), before);
  EXPECT_EQ(countLines("progressTick() trackPosition: *"), ticks);
  EXPECT_EQ(status().trackPosition, 100);
}

// A ticker whose task is refused stays the one ticker: its task is tried again on its
// own, the refusal is logged once, and it ticks once a task can be made.
TEST_F(Ticker, RefusedTaskTicksOnceTasksCanBeMadeAndIsLoggedOnce) {
  RefusingStack stack;
  librespot::Start(socketPath(), {.pause = 10ms, .period = 10ms, .taskStack = stack.ask()});
  send(R"({"playing":{"track_id":"t1","position_ms":"5000"}})");
  ASSERT_TRUE(eventually([&] { return stack.attempts() >= 2; }));
  send(R"({"playing":{"track_id":"t1","position_ms":"5000"}})");
  EXPECT_TRUE(tickerRunning());
  EXPECT_EQ(tickerTasks(), 1);
  EXPECT_EQ(status().trackPosition, 5000);

  stack.allow();
  ASSERT_TRUE(cap.waitFor("progressTick() trackPosition:"));
  EXPECT_GT(status().trackPosition, 5000);
  EXPECT_EQ(countLines("startProgressTimer() cannot start a task: *"), 1);
}

// Stopped while its task is refused, a ticker goes at once; the next "playing" makes
// a new one.
TEST_F(Ticker, StoppedWhileRefusedIsNotLeftRunning) {
  RefusingStack stack;
  librespot::Start(socketPath(), {.pause = 10ms, .period = 10ms, .taskStack = stack.ask()});
  send(R"({"playing":{"track_id":"t1","position_ms":"5000"}})");
  send(R"({"paused":{"track_id":"t1","position_ms":"6000"}})");
  EXPECT_FALSE(tickerRunning());
  EXPECT_EQ(tickerTasks(), 0);

  stack.allow();
  send(R"({"playing":{"track_id":"t1","position_ms":"6000"}})");
  EXPECT_TRUE(tickerRunning());
  ASSERT_TRUE(cap.waitFor("progressTick() trackPosition:"));
  EXPECT_EQ(countLines("startProgressTimer() cannot start a task: *"), 1);
}

}  // namespace
