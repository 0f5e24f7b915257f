#pragma once
// One waiter task for a set of deadlines. Internal to the roon package.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

namespace roon::detail {

// Runs its action on its own task once for every deadline that passes. Arming,
// adding and disarming only take a short lock, never wait for a running action and
// are safe from any task; the task starts with the first deadline.
class Timer {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Timer(std::function<void()> action) : action_(std::move(action)) {}
  ~Timer() { stop(); }
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Replaces every pending deadline with one `after` from now.
  void arm(Clock::duration after);
  // Adds a deadline `after` from now beside the pending ones.
  void add(Clock::duration after);
  // Drops every pending deadline.
  void disarm();
  // Ends the task once a running action has returned; later deadlines are ignored.
  void stop();

 private:
  void schedule(Clock::duration after, bool replace);
  void run();

  std::function<void()> action_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::multiset<Clock::time_point> due_;
  // The deadline the waiter sleeps until: max while it waits for any, min while it
  // is awake and will look at the set before it sleeps again.
  Clock::time_point waitingFor_ = Clock::time_point::min();
  bool stopped_ = false;
  std::thread waiter_;
};

}  // namespace roon::detail
