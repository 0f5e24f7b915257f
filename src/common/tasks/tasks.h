#pragma once
// A thread that can be refused: making one fails when the process is out of threads
// or address space, and the caller decides what to do instead of the process ending.
#include <pthread.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <system_error>
#include <vector>

#include "common/locks/locks.h"

namespace tasks {

// A stack for tasks that do little but parse and publish: on the 32-bit target every
// thread reserves its stack's address space, so hundreds of them must not take 8 MiB
// each. The sanitizers make frames several times larger.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr std::size_t kSmallStack = 1024 * 1024;
#else
inline constexpr std::size_t kSmallStack = 256 * 1024;
#endif

class Thread {
 public:
  Thread() = default;
  Thread(Thread&& other) noexcept;
  Thread& operator=(Thread&& other) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  // Joins a thread still running.
  ~Thread();

  // Runs body on a new thread with a stack of stackSize bytes (0: the system's
  // default). On failure body never runs, out is left empty and the error returned.
  static std::optional<std::system_error> Start(Thread& out, std::function<void()> body,
                                                std::size_t stackSize = 0);

  bool joinable() const { return running_; }
  void join();

 private:
  pthread_t id_{};
  bool running_ = false;
};

// Told when a task cannot be made.
using ThreadFailureFunc = std::function<void(const std::system_error&)>;

// Threads that end on their own: each files itself as ended as its last act, and
// ended threads are joined at the next Start, so they do not pile up while tasks come
// and go.
class Group {
 public:
  explicit Group(std::size_t stackSize = 0) : stackSize_(stackSize) {}
  // Waits for every thread.
  ~Group() { JoinAll(); }
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;

  // The error when no thread could be made; body then never runs.
  std::optional<std::system_error> Start(std::function<void()> body);
  // Waits for every thread, running or ended.
  void JoinAll();

 private:
  void reapEnded() EXCLUDES(mu_);

  const std::size_t stackSize_;
  locks::Mutex mu_;
  uint64_t nextId_ GUARDED_BY(mu_) = 0;
  std::map<uint64_t, Thread> running_ GUARDED_BY(mu_);
  std::vector<Thread> ended_ GUARDED_BY(mu_);
};

// Runs its action on a task of its own once for every deadline that passes. Arming,
// adding and disarming only take a short lock, never wait for a running action and
// are safe from any task; the task starts with the first deadline.
class Timer {
 public:
  using Clock = std::chrono::steady_clock;

  // onFailure: told when the task cannot be made; the deadlines then wait for the
  // next arm or add, which tries again.
  explicit Timer(std::function<void()> action, ThreadFailureFunc onFailure = {})
      : action_(std::move(action)), onFailure_(std::move(onFailure)) {}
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

  const std::function<void()> action_;
  const ThreadFailureFunc onFailure_;
  locks::Mutex mu_;
  locks::CondVar wake_;
  std::multiset<Clock::time_point> due_ GUARDED_BY(mu_);
  // The deadline the waiter sleeps until: max while it waits for any, min while it
  // is awake and will look at the set before it sleeps again.
  Clock::time_point waitingFor_ GUARDED_BY(mu_) = Clock::time_point::min();
  bool stopped_ GUARDED_BY(mu_) = false;
  Thread waiter_ GUARDED_BY(mu_);
};

}  // namespace tasks
