#include "common/tasks/tasks.h"

#include <deque>
#include <memory>
#include <new>
#include <set>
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
  if (!running_) return;
  running_ = false;
  if (::pthread_equal(id_, ::pthread_self())) {
    ::pthread_detach(id_);
  } else {
    ::pthread_join(id_, nullptr);
  }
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
          // Without the memory to file it as ended, the thread stays filed as running:
          // JoinAll still joins it.
          try {
            ended_.push_back(std::move(it->second));
            running_.erase(it);
          } catch (const std::bad_alloc&) {
          }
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

namespace detail {

// The timer's state, shared with its task and seen by the retrier.
struct TimerCore : std::enable_shared_from_this<TimerCore> {
  using Clock = Timer::Clock;

  TimerCore(std::function<void()> a, ThreadFailureFunc f, Timer::StackSizeFunc s)
      : action(std::move(a)), onFailure(std::move(f)), stackSize(std::move(s)) {}

  bool schedule(Clock::duration after, bool replace) EXCLUDES(mu);
  void disarm() EXCLUDES(mu);
  void stop() EXCLUDES(mu);
  // The retrier's turn: tries again to make a refused task.
  void retry() EXCLUDES(mu);

 private:
  bool startTask() REQUIRES(mu);
  void run() EXCLUDES(mu);

  const std::function<void()> action;
  const ThreadFailureFunc onFailure;
  const Timer::StackSizeFunc stackSize;
  locks::Mutex mu;
  locks::CondVar wake;
  std::multiset<Clock::time_point> due GUARDED_BY(mu);
  // The deadline the waiter sleeps until: max while it waits for any, min while it
  // is awake and will look at the set before it sleeps again.
  Clock::time_point waitingFor GUARDED_BY(mu) = Clock::time_point::min();
  bool stopped GUARDED_BY(mu) = false;
  // From a refused attempt until the task is made: onFailure has been told.
  bool refused GUARDED_BY(mu) = false;
  // A retry waits at the retrier.
  bool retryFiled GUARDED_BY(mu) = false;
  // From the making of the task until it has left its loop, whether or not `waiter`
  // still holds it: a stop by the action lets the thread go, and a later stop from
  // elsewhere must still wait for the action.
  bool taskRunning GUARDED_BY(mu) = false;
  locks::CondVar taskEnded;
  Thread waiter GUARDED_BY(mu);
};

// The timer whose task runs on this thread, if any: its action may stop it, and must
// not wait for itself.
thread_local const TimerCore* currentTimer = nullptr;

}  // namespace detail

namespace {

// The one task that tries refused timer tasks again. It lives as long as the process:
// timers in static storage may still file a retry while the process exits.
class Retrier {
 public:
  using Clock = Timer::Clock;

  static Retrier& instance() {
    static Retrier* const retrier = new Retrier;
    return *retrier;
  }

  // Makes the retrier's task if it has none.
  void ensureTask() EXCLUDES(mu_) {
    locks::MutexLock lock(mu_);
    haveTask();
  }

  // Tries the timer's task again kRefusedTaskRetry from now, unless the timer is gone
  // by then. False when the retrier has no task and none can be made.
  bool file(std::weak_ptr<detail::TimerCore> timer) EXCLUDES(mu_) {
    locks::MutexLock lock(mu_);
    if (!haveTask()) return false;
    // Every retry waits equally long, so the list stays in deadline order.
    filed_.push_back({Clock::now() + kRefusedTaskRetry, std::move(timer)});
    if (filed_.size() == 1) wake_.notify_one();
    return true;
  }

 private:
  struct Filed {
    Clock::time_point at;
    std::weak_ptr<detail::TimerCore> timer;
  };

  Retrier() = default;

  bool haveTask() REQUIRES(mu_) {
    return task_.joinable() || !Thread::Start(task_, [this] { run(); }, kSmallStack);
  }

  void run() EXCLUDES(mu_) {
    locks::UniqueLock lock(mu_);
    for (;;) {
      if (filed_.empty()) {
        wake_.wait(lock);
        continue;
      }
      const Clock::time_point at = filed_.front().at;
      if (Clock::now() < at) {
        wake_.wait_until(lock, at);
        continue;
      }
      std::shared_ptr<detail::TimerCore> timer = filed_.front().timer.lock();
      filed_.pop_front();
      // Free while the timer is tried: it files its next retry itself.
      lock.unlock();
      if (timer) timer->retry();
      timer.reset();
      lock.lock();
    }
  }

  locks::Mutex mu_;
  locks::CondVar wake_;
  std::deque<Filed> filed_ GUARDED_BY(mu_);
  Thread task_ GUARDED_BY(mu_);
};

}  // namespace

namespace detail {

bool TimerCore::schedule(Clock::duration after, bool replace) {
  locks::MutexLock lock(mu);
  if (stopped) return true;
  if (replace) due.clear();
  const Clock::time_point deadline = Clock::now() + after;
  due.insert(deadline);
  // A new task looks at the set before it first sleeps.
  if (!waiter.joinable()) return startTask();
  // A later deadline than the one waited for is found when that one passes; waking
  // the waiter for it on every re-arm would cost a thread switch each time.
  if (deadline < waitingFor) wake.notify_one();
  return true;
}

// Makes the task, or files a retry of it. False when neither could be done.
bool TimerCore::startTask() {
  // Made with the first task of any timer, while threads can still be made, so that
  // it is there when one is refused.
  Retrier& retrier = Retrier::instance();
  retrier.ensureTask();
  auto err = Thread::Start(waiter, [self = shared_from_this()] { self->run(); }, stackSize ? stackSize() : 0);
  if (!err) {
    refused = false;
    taskRunning = true;
    return true;
  }
  if (!refused && onFailure) onFailure(*err);
  refused = true;
  if (!retryFiled) retryFiled = retrier.file(weak_from_this());
  return retryFiled;
}

void TimerCore::retry() {
  locks::MutexLock lock(mu);
  retryFiled = false;
  // Without a deadline the next arm or add makes the task.
  if (stopped || waiter.joinable() || due.empty()) return;
  startTask();
}

// The waiter finds the set empty when its deadline passes.
void TimerCore::disarm() {
  locks::MutexLock lock(mu);
  due.clear();
}

void TimerCore::stop() {
  Thread task;
  {
    locks::UniqueLock lock(mu);
    stopped = true;
    due.clear();
    wake.notify_one();
    // Called by the action, the task ends once the action returns; from anywhere else,
    // also after such a stop or beside another stop, it waits for the task to finish.
    if (currentTimer != this) taskEnded.wait(lock, [&]() REQUIRES(mu) { return !taskRunning; });
    task = std::move(waiter);
  }
  // Lets the thread go when called by the action; otherwise the thread has left its
  // loop and the join waits only for its last few instructions.
  task.join();
}

void TimerCore::run() {
  currentTimer = this;
  locks::UniqueLock lock(mu);
  while (!stopped) {
    if (due.empty()) {
      waitingFor = Clock::time_point::max();
      wake.wait(lock);
      waitingFor = Clock::time_point::min();
      continue;
    }
    // A copy: the set may change while the wait has the lock released.
    const Clock::time_point first = *due.begin();
    if (Clock::now() < first) {
      // Woken by an earlier deadline, or at this one, which may since have been
      // replaced: look at them again.
      waitingFor = first;
      wake.wait_until(lock, first);
      waitingFor = Clock::time_point::min();
      continue;
    }
    due.erase(due.begin());
    // The lock is free while the action runs, so that it, and any other task, may
    // arm or disarm meanwhile.
    lock.unlock();
    action();
    lock.lock();
  }
  taskRunning = false;
  taskEnded.notify_all();
}

}  // namespace detail

Timer::Timer(std::function<void()> action, ThreadFailureFunc onFailure, StackSizeFunc stackSize)
    : core_(std::make_shared<detail::TimerCore>(std::move(action), std::move(onFailure), std::move(stackSize))) {}

bool Timer::arm(Clock::duration after) { return core_->schedule(after, true); }

bool Timer::add(Clock::duration after) { return core_->schedule(after, false); }

void Timer::disarm() { core_->disarm(); }

void Timer::stop() { core_->stop(); }

}  // namespace tasks
