#pragma once
// A thread that can be refused: making one fails when the process is out of threads
// or address space, and the caller decides what to do instead of the process ending.
#include <pthread.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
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
  // Waits for the thread to end. Called on the thread itself, which cannot wait for
  // its own end, it lets the thread go: the thread ends on its own.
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

// How long a timer whose task was refused waits before it tries again on its own:
// long enough not to spin while the process is out of threads, short enough that its
// deadlines are at most about this late once a thread can be made again.
inline constexpr std::chrono::milliseconds kRefusedTaskRetry{1000};

namespace detail {
struct TimerCore;
}  // namespace detail

// Runs its action on a task of its own once for every deadline that passes. Arming,
// adding and disarming only take a short lock, never wait for a running action and
// are safe from any task; the task starts with the first deadline.
//
// A refused task is tried again by each arm or add and, on its own, every
// kRefusedTaskRetry by one retrying task that all timers share, made at the first
// arm or add of any timer, while threads can still be made.
class Timer {
 public:
  using Clock = std::chrono::steady_clock;
  // Asked for the stack of each attempt to make the task; 0, or none: the system's default.
  using StackSizeFunc = std::function<std::size_t()>;

  // onFailure: told when the task cannot be made, and not again until it has been
  // made, however often it is tried meanwhile.
  explicit Timer(std::function<void()> action, ThreadFailureFunc onFailure = {}, StackSizeFunc stackSize = {});
  ~Timer() { stop(); }
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Replaces every pending deadline with one `after` from now. False only when the
  // task is missing and no retry of it could be set up: the deadline then waits for
  // the next arm or add.
  bool arm(Clock::duration after);
  // Adds a deadline `after` from now beside the pending ones. False as for arm.
  bool add(Clock::duration after);
  // Drops every pending deadline.
  void disarm();
  // Ends the task once a running action has returned; later deadlines are ignored.
  // Called by the action itself, it returns at once and the task ends when the
  // action returns; the timer may then also be destroyed by its action. Called from
  // any other task, it returns only once a running action has returned, whatever
  // stops came before (the action's own included); so does the destructor.
  void stop();

 private:
  // Shared with the task, which may outlive the timer when stopped by its own action.
  std::shared_ptr<detail::TimerCore> core_;
};

}  // namespace tasks
