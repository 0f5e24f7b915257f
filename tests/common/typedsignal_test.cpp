/*
 * Checks how AsyncSignal runs its listeners. No listener makes no pool, and a lone unkeyed
 * listener runs on the emitting thread. A keyed listener, or up to sixteen listeners, each get a
 * thread of their own. Seventeen go through a worker pool whose size is fixed at the first emit.
 * Emit waits for every listener, and a refused thread falls back to the emitting thread.
 */
#include "common/typedsignal/typedsignal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <limits>
#include <mutex>
#include <set>
#include <thread>

#include "common/runtime/runtime.h"
#include "common/signals/signals.h"
#include "support/log_capture.h"

namespace {

using Core = typedsignal::AsyncSignal<std::string>;

// Emits with n listeners and reports the threads the listeners ran on. Listeners of
// one emit meet at a barrier, which only returns if they really run concurrently.
struct Run {
  std::set<std::thread::id> threads;
  int calls = 0;
};

// Listeners capture mu and run by reference, so these locals must outlive every call. That holds
// because Emit returns only after all listeners return. With concurrent true, each listener blocks
// in the n-party barrier until all n have arrived, so the emit finishes only if n run at once.
Run emitWith(Core& sig, int n, bool concurrent) {
  std::mutex mu;
  Run run;
  std::barrier meet(n);
  for (int i = 0; i < n; ++i)
    sig.AddListener([&, concurrent](const typedsignal::Context&, const std::string& payload) {
      EXPECT_EQ(payload, "p");
      if (concurrent) meet.arrive_and_wait();
      std::lock_guard lock(mu);
      run.threads.insert(std::this_thread::get_id());
      ++run.calls;
    });
  sig.Emit({}, "p");
  return run;
}

}  // namespace

TEST(TypedSignal, NoListenerMakesNoPool) {
  Core sig;
  sig.Emit({}, "p");
  EXPECT_EQ(sig.PoolSize(), 0u);
}

TEST(TypedSignal, LoneListenerRunsOnEmittingThread) {
  Core sig;
  auto run = emitWith(sig, 1, false);
  EXPECT_EQ(run.calls, 1);
  EXPECT_EQ(run.threads, std::set{std::this_thread::get_id()});
  EXPECT_EQ(sig.PoolSize(), 0u);
}

// Passing the key "k" is enough to move even a single listener onto its own thread and make a pool
// of one.
TEST(TypedSignal, LoneKeyedListenerRunsOnItsOwnThread) {
  Core sig;
  std::thread::id ran;
  sig.AddListener([&](const typedsignal::Context&, const std::string&) { ran = std::this_thread::get_id(); },
                  {"k"});
  sig.Emit({}, "p");
  EXPECT_NE(ran, std::this_thread::get_id());
  EXPECT_EQ(sig.PoolSize(), 1u);
}

TEST(TypedSignal, UpToSixteenListenersEachOnAThreadOfItsOwn) {
  for (int n : {2, 16}) {
    Core sig;
    auto run = emitWith(sig, n, true);
    EXPECT_EQ(run.calls, n);
    EXPECT_EQ(static_cast<int>(run.threads.size()), n);
    EXPECT_FALSE(run.threads.contains(std::this_thread::get_id()));
    EXPECT_EQ(sig.PoolSize(), static_cast<std::size_t>(n));
  }
}

TEST(TypedSignal, PoolIsSizedAtFirstEmitAndNeverResized) {
  Core sig;
  emitWith(sig, 2, true);
  EXPECT_EQ(sig.PoolSize(), 2u);
  // 17 listeners now: all pass through the two workers made at the first emit.
  sig.Reset();
  std::atomic<int> calls{0};
  std::mutex mu;
  std::set<std::thread::id> threads;
  for (int i = 0; i < 17; ++i)
    sig.AddListener([&](const typedsignal::Context&, const std::string&) {
      std::lock_guard lock(mu);
      threads.insert(std::this_thread::get_id());
      ++calls;
    });
  sig.Emit({}, "p");
  EXPECT_EQ(calls, 17);
  EXPECT_EQ(sig.PoolSize(), 2u);
  EXPECT_LE(threads.size(), 2u);
}

// On a first emit with 17 listeners, the pool takes 17 workers. The 5 ms sleep keeps workers busy
// so calls spread across them. A second emit reuses the same pool and brings the count to 34.
TEST(TypedSignal, SeventeenListenersGoThroughTheWorkerPool) {
  Core sig;
  std::atomic<int> calls{0};
  std::mutex mu;
  std::set<std::thread::id> threads;
  for (int i = 0; i < 17; ++i)
    sig.AddListener([&](const typedsignal::Context&, const std::string&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      std::lock_guard lock(mu);
      threads.insert(std::this_thread::get_id());
      ++calls;
    });
  sig.Emit({}, "p");
  EXPECT_EQ(calls, 17);  // the emit returned only after all had returned
  EXPECT_EQ(sig.PoolSize(), 17u);
  EXPECT_LE(threads.size(), 17u);
  EXPECT_FALSE(threads.contains(std::this_thread::get_id()));
  sig.Emit({}, "p");
  EXPECT_EQ(calls, 34);
}

TEST(TypedSignal, KeysAndRepeatedListeners) {
  Core sig;
  std::atomic<int> calls{0};
  typedsignal::SignalListener<std::string> listener = [&](const typedsignal::Context&, const std::string&) {
    ++calls;
  };
  // A second add with an existing key is refused with -1. Unkeyed adds of the same listener each
  // register again and get the next number, so Len is 3. A null listener throws and is not
  // counted.
  EXPECT_EQ(sig.AddListener(listener, {"k"}), 1);
  EXPECT_EQ(sig.AddListener(listener, {"k"}), -1);
  EXPECT_EQ(sig.AddListener(listener), 2);
  EXPECT_EQ(sig.AddListener(listener), 3);
  sig.Emit({}, "p");
  EXPECT_EQ(calls, 3);
  EXPECT_THROW(sig.AddListener(nullptr), std::invalid_argument);
  EXPECT_EQ(sig.Len(), 3);
}

TEST(TypedSignal, ListenerAddedDuringEmitRunsFromTheNextEmit) {
  Core sig;
  std::atomic<int> first{0}, added{0};
  // Only the first call adds a listener. That listener misses the emit it was added in and runs
  // from the next one, so first ends at 2 and added at 1.
  sig.AddListener([&](const typedsignal::Context&, const std::string&) {
    if (first++ == 0)
      sig.AddListener([&](const typedsignal::Context&, const std::string&) { ++added; });
  });
  sig.Emit({}, "p");
  EXPECT_EQ(added, 0);
  sig.Emit({}, "p");
  EXPECT_EQ(first, 2);
  EXPECT_EQ(added, 1);
}

TEST(Signals, DebugLines) {
  ::setenv("GO_DEBUG", "debug", 1);
  testsupport::LogCapture cap;
  runtime::init();
  signals::init();
  auto start = signals::New("Start");
  auto connected = signals::New("MqttConnected");
  connected->Subscribe([](const typedsignal::Context&, const std::string&) {});
  start->Emit("");
  connected->Emit("");
  for (const char* text : {"DEBUG signal] signal created: Start", "DEBUG signal] MqttConnectedlistener added",
                           "DEBUG signal] Emit() Start", "DEBUG signal] Emit() MqttConnected"})
    EXPECT_TRUE(cap.waitFor(text)) << text;
}

// A stack no system can give: every task the signal tries to make is refused.
TEST(TypedSignal, RefusedTasksRunTheirListenersOnTheEmittingThread) {
  constexpr std::size_t kImpossibleStack = std::numeric_limits<std::size_t>::max() & ~std::size_t{0xFFFF};
  for (int n : {3, 20}) {  // own tasks, and the worker pool
    SCOPED_TRACE(n);
    std::atomic<int> refused{0};
    // The signal takes a handler for refused tasks and the stack size to request for each task.
    Core sig([&](const std::system_error&) { ++refused; }, kImpossibleStack);
    auto run = emitWith(sig, n, /*concurrent=*/false);
    EXPECT_EQ(run.calls, n);
    EXPECT_EQ(run.threads, std::set{std::this_thread::get_id()});
    EXPECT_EQ(sig.PoolSize(), 0u);
    // With 20 listeners this is 40 refusals, one handler call for each failed attempt. PoolSize
    // stays 0 because no worker was ever made.
    EXPECT_EQ(refused, n * 2);  // the pool's workers, then each listener's own task
  }
}
