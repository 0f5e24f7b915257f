#pragma once
// A thread that can be refused: making one fails when the process is out of threads
// or address space, and the caller decides what to do instead of the process ending.
#include <pthread.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <system_error>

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

}  // namespace tasks
