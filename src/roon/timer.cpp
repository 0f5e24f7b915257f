#include "roon/timer.h"

namespace roon::detail {

void Timer::arm(Clock::duration after) { schedule(after, true); }

void Timer::add(Clock::duration after) { schedule(after, false); }

void Timer::schedule(Clock::duration after, bool replace) {
  std::lock_guard lock(mu_);
  if (stopped_) return;
  if (replace) due_.clear();
  auto deadline = Clock::now() + after;
  due_.insert(deadline);
  if (!waiter_.joinable()) waiter_ = std::thread([this] { run(); });
  // A later deadline than the one waited for is found when that one passes; waking
  // the waiter for it on every re-arm would cost a thread switch each time.
  if (deadline < waitingFor_) wake_.notify_one();
}

// The waiter finds the set empty when its deadline passes.
void Timer::disarm() {
  std::lock_guard lock(mu_);
  due_.clear();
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
      waitingFor_ = Clock::time_point::max();
      wake_.wait(lock);
      waitingFor_ = Clock::time_point::min();
      continue;
    }
    // A copy: the set may change while the wait has the lock released.
    Clock::time_point first = *due_.begin();
    if (Clock::now() < first) {
      // Woken by an earlier deadline, or at this one, which may since have been
      // replaced: look at them again.
      waitingFor_ = first;
      wake_.wait_until(lock, first);
      waitingFor_ = Clock::time_point::min();
      continue;
    }
    due_.erase(due_.begin());
    // The lock is free while the action runs, so that it, and any other task, may
    // arm or disarm meanwhile.
    lock.unlock();
    action_();
    lock.lock();
  }
}

}  // namespace roon::detail
