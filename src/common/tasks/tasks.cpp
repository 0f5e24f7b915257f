#include "common/tasks/tasks.h"

#include <memory>
#include <utility>

namespace tasks {
namespace {

void* run(void* arg) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  (*body)();
  return nullptr;
}

}  // namespace

Thread::Thread(Thread&& other) noexcept
    : id_(other.id_), running_(std::exchange(other.running_, false)) {}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    join();
    id_ = other.id_;
    running_ = std::exchange(other.running_, false);
  }
  return *this;
}

Thread::~Thread() { join(); }

void Thread::join() {
  if (running_) ::pthread_join(id_, nullptr);
  running_ = false;
}

std::optional<std::system_error> Thread::Start(Thread& out, std::function<void()> body, std::size_t stackSize) {
  pthread_attr_t attr;
  int err = ::pthread_attr_init(&attr);
  if (err != 0) return std::system_error(err, std::generic_category(), "pthread_attr_init");
  if (stackSize != 0) err = ::pthread_attr_setstacksize(&attr, stackSize);
  auto arg = std::make_unique<std::function<void()>>(std::move(body));
  pthread_t id{};
  if (err == 0) err = ::pthread_create(&id, &attr, run, arg.get());
  ::pthread_attr_destroy(&attr);
  if (err != 0) return std::system_error(err, std::generic_category(), "pthread_create");
  arg.release();  // the thread owns it now
  out.join();
  out.id_ = id;
  out.running_ = true;
  return std::nullopt;
}

std::optional<std::system_error> Group::Start(std::function<void()> body) {
  reapEnded();
  // Held while the thread is filed, so that it cannot file itself as ended before.
  locks::MutexLock lock(mu_);
  const uint64_t id = nextId_++;
  auto err = Thread::Start(
      running_[id],
      [this, id, body = std::move(body)] {
        body();
        locks::MutexLock done(mu_);
        if (auto it = running_.find(id); it != running_.end()) {
          ended_.push_back(std::move(it->second));
          running_.erase(it);
        }
      },
      stackSize_);
  if (err) running_.erase(id);
  return err;
}

void Group::reapEnded() {
  std::vector<Thread> ended;
  {
    locks::MutexLock lock(mu_);
    ended.swap(ended_);
  }
  for (auto& t : ended) t.join();
}

void Group::JoinAll() {
  std::vector<Thread> all;
  {
    locks::MutexLock lock(mu_);
    all.swap(ended_);
    for (auto& [id, t] : running_) all.push_back(std::move(t));
    running_.clear();
  }
  for (auto& t : all) t.join();
}

void Timer::arm(Clock::duration after) { schedule(after, true); }

void Timer::add(Clock::duration after) { schedule(after, false); }

void Timer::schedule(Clock::duration after, bool replace) {
  locks::MutexLock lock(mu_);
  if (stopped_) return;
  if (replace) due_.clear();
  auto deadline = Clock::now() + after;
  due_.insert(deadline);
  if (!waiter_.joinable()) {
    if (auto err = Thread::Start(waiter_, [this] { run(); })) {
      if (onFailure_) onFailure_(*err);
      return;
    }
  }
  // A later deadline than the one waited for is found when that one passes; waking
  // the waiter for it on every re-arm would cost a thread switch each time.
  if (deadline < waitingFor_) wake_.notify_one();
}

// The waiter finds the set empty when its deadline passes.
void Timer::disarm() {
  locks::MutexLock lock(mu_);
  due_.clear();
}

void Timer::stop() {
  Thread waiter;
  {
    locks::MutexLock lock(mu_);
    stopped_ = true;
    due_.clear();
    waiter = std::move(waiter_);
    wake_.notify_one();
  }
  waiter.join();
}

void Timer::run() {
  locks::UniqueLock lock(mu_);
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

}  // namespace tasks
