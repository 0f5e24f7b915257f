#include "roon/timer.h"

namespace roon::detail {

void Timer::arm(Clock::duration after) { schedule(after, true); }

void Timer::add(Clock::duration after) { schedule(after, false); }

void Timer::schedule(Clock::duration after, bool replace) {
  std::lock_guard lock(mu_);
  if (stopped_) return;
  if (replace) due_.clear();
  due_.insert(Clock::now() + after);
  if (!waiter_.joinable()) waiter_ = std::thread([this] { run(); });
  wake_.notify_one();
}

void Timer::disarm() {
  std::lock_guard lock(mu_);
  due_.clear();
  wake_.notify_one();
}

void Timer::stop() {
  std::thread waiter;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    due_.clear();
    waiter = std::move(waiter_);
    wake_.notify_one();
  }
  if (waiter.joinable()) waiter.join();
}

void Timer::run() {
  std::unique_lock lock(mu_);
  while (!stopped_) {
    if (due_.empty()) {
      wake_.wait(lock);
      continue;
    }
    auto first = due_.begin();
    if (Clock::now() < *first) {
      // Woken early by a change of the deadlines: look at them again.
      wake_.wait_until(lock, *first);
      continue;
    }
    due_.erase(first);
    // The lock is free while the action runs, so that it, and any other task, may
    // arm or disarm meanwhile.
    lock.unlock();
    action_();
    lock.lock();
  }
}

}  // namespace roon::detail
