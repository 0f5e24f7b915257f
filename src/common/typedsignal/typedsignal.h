#pragma once
// The typed-signal core: a listener registry and an asynchronous dispatcher.
// A lone listener without a key runs on the emitting thread; 2 to 16 listeners each
// run on a thread of their own; above 16 they go through a worker pool made at the
// signal's first emit with two or more listeners, sized then and never resized.
#include <algorithm>
#include <cstddef>
#include <deque>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "common/locks/locks.h"
#include "common/tasks/tasks.h"

namespace typedsignal {

// The context handed to listeners; it carries nothing.
struct Context {};

template <class T>
using SignalListener = std::function<void(const Context&, const T&)>;
// Returns an error text, empty for success. Nothing in the system registers one.
template <class T>
using SignalListenerErr = std::function<std::string(const Context&, const T&)>;

inline constexpr std::size_t initialCapacity = 11;
inline constexpr std::size_t maxThreadPerListener = 16;

template <class T>
struct keyedListener {
  std::string key;
  SignalListener<T> listener;
  SignalListenerErr<T> listenerErr;
};

// Counts listener calls of one emit that have not yet returned.
class WaitGroup {
 public:
  void Add(int n) {
    locks::MutexLock lock(mu_);
    count_ += n;
  }
  void Done() {
    locks::MutexLock lock(mu_);
    if (--count_ == 0) cv_.notify_all();
  }
  void Wait() {
    locks::UniqueLock lock(mu_);
    cv_.wait(lock, [&]() REQUIRES(mu_) { return count_ == 0; });
  }

 private:
  locks::Mutex mu_;
  locks::CondVar cv_;
  int count_ GUARDED_BY(mu_) = 0;
};

template <class T>
struct emitTask {
  Context ctx;
  T payload{};
  SignalListener<T> listener;
  WaitGroup* wg = nullptr;
};

// A free list under a lock; it keeps at most `limit` items and may drop any.
template <class Item>
class RecyclingPool {
 public:
  explicit RecyclingPool(std::size_t limit) : limit_(limit) {}
  std::unique_ptr<Item> Get() {
    locks::MutexLock lock(mu_);
    if (items_.empty()) return nullptr;
    auto item = std::move(items_.back());
    items_.pop_back();
    return item;
  }
  void Put(std::unique_ptr<Item> item) {
    locks::MutexLock lock(mu_);
    if (items_.size() < limit_) items_.push_back(std::move(item));
  }
  std::size_t Size() {
    locks::MutexLock lock(mu_);
    return items_.size();
  }

 private:
  locks::Mutex mu_;
  std::vector<std::unique_ptr<Item>> items_ GUARDED_BY(mu_);
  std::size_t limit_;
};

// Process-wide pools shared by all signals of one payload type. Never destroyed, so
// that an emit still running at process exit finds them.
template <class T>
RecyclingPool<std::vector<keyedListener<T>>>& listenerSlicePool() {
  static auto* pool = new RecyclingPool<std::vector<keyedListener<T>>>(64);
  return *pool;
}
template <class T>
RecyclingPool<emitTask<T>>& emitTaskPool() {
  static auto* pool = new RecyclingPool<emitTask<T>>(256);
  return *pool;
}

template <class T>
class Signal {
 public:
  virtual ~Signal() = default;
  virtual int AddListener(SignalListener<T> listener, std::vector<std::string> keys = {}) = 0;
  virtual void Emit(const Context& ctx, const T& payload) = 0;
  virtual bool IsEmpty() = 0;
  virtual int Len() = 0;
  virtual int RemoveListener(const std::string& key) = 0;
  virtual void Reset() = 0;
};

template <class T>
class BaseSignal {
 public:
  BaseSignal() { subscribers.reserve(initialCapacity); }

  int AddListener(SignalListener<T> listener, std::vector<std::string> keys = {}) {
    locks::WriterLock lock(mu);
    if (!listener) throw std::invalid_argument("listener cannot be nil");
    if (!keys.empty()) {
      if (!subscribersMap.insert(keys.front()).second) return -1;
      subscribers.push_back({keys.front(), std::move(listener), nullptr});
    } else {
      subscribers.push_back({"", std::move(listener), nullptr});
    }
    return static_cast<int>(subscribers.size());
  }

  int Len() {
    locks::ReaderLock lock(mu);
    return static_cast<int>(subscribers.size());
  }

  bool IsEmpty() { return Len() == 0; }

  // Removes the entry with the key; returns the number of entries left, or -1 when
  // no entry has it.
  int RemoveListener(const std::string& key) {
    locks::WriterLock lock(mu);
    if (key.empty() || subscribersMap.erase(key) == 0) return -1;
    std::erase_if(subscribers, [&](const auto& e) { return e.key == key; });
    return static_cast<int>(subscribers.size());
  }

  void Reset() {
    locks::WriterLock lock(mu);
    subscribers = {};
    subscribersMap.clear();
  }

  void Emit(const Context&, const T&) { throw std::logic_error("implement me in derived type"); }

  locks::SharedMutex mu;
  std::vector<keyedListener<T>> subscribers GUARDED_BY(mu);
  std::set<std::string> subscribersMap GUARDED_BY(mu);
};

template <class T>
class AsyncSignal final : public Signal<T> {
 public:
  // onThreadFailure: told when a task cannot be made; a listener whose task it was then
  // runs on the emitting task after the others have been started. stackSize: the stack
  // of every task the signal makes (0: the system's default).
  explicit AsyncSignal(tasks::ThreadFailureFunc onThreadFailure = {}, std::size_t stackSize = 0)
      : onThreadFailure_(std::move(onThreadFailure)), stackSize_(stackSize) {}

  ~AsyncSignal() override {
    std::vector<tasks::Thread> workers;
    {
      locks::MutexLock lock(queueMu_);
      closed_ = true;
      workers.swap(workers_);
    }
    queueNotEmpty_.notify_all();
    queueNotFull_.notify_all();
    for (auto& w : workers) w.join();
  }

  int AddListener(SignalListener<T> listener, std::vector<std::string> keys = {}) override {
    return baseSignal.AddListener(std::move(listener), std::move(keys));
  }
  bool IsEmpty() override { return baseSignal.IsEmpty(); }
  int Len() override { return baseSignal.Len(); }
  int RemoveListener(const std::string& key) override { return baseSignal.RemoveListener(key); }
  void Reset() override { baseSignal.Reset(); }

  void Emit(const Context& ctx, const T& payload) override {
    std::size_t n = 0;
    SignalListener<T> single;
    std::unique_ptr<std::vector<keyedListener<T>>> snapshot;
    {
      locks::ReaderLock lock(baseSignal.mu);
      n = baseSignal.subscribers.size();
      if (n == 0) return;
      if (n == 1 && baseSignal.subscribers.front().key.empty()) {
        single = baseSignal.subscribers.front().listener;
      } else {
        snapshot = listenerSlicePool<T>().Get();
        if (!snapshot || snapshot->capacity() < n) snapshot = std::make_unique<std::vector<keyedListener<T>>>();
        snapshot->assign(baseSignal.subscribers.begin(), baseSignal.subscribers.end());
      }
    }
    if (!snapshot) {
      if (single) single(ctx, payload);
      return;
    }

    std::call_once(workerPoolOnce_, [&] { ensureWorkerPool(n); });

    WaitGroup wg;
    if (n > maxThreadPerListener && PoolSize() > 0) {
      for (auto& entry : *snapshot) {
        if (!entry.listener) continue;
        wg.Add(1);
        auto task = emitTaskPool<T>().Get();
        if (!task) task = std::make_unique<emitTask<T>>();
        *task = {ctx, payload, entry.listener, &wg};
        push(std::move(task));
      }
      wg.Wait();
    } else {
      std::vector<tasks::Thread> threads(n);
      std::vector<const SignalListener<T>*> refused;
      for (std::size_t i = 0; i < n; ++i) {
        const auto& listener = (*snapshot)[i].listener;
        if (!listener) continue;
        wg.Add(1);
        auto err = tasks::Thread::Start(
            threads[i],
            [&wg, &ctx, &payload, &listener] {
              listener(ctx, payload);
              wg.Done();
            },
            stackSize_);
        if (err) {
          wg.Done();
          refused.push_back(&listener);
          if (onThreadFailure_) onThreadFailure_(*err);
        }
      }
      for (const auto* listener : refused) (*listener)(ctx, payload);
      wg.Wait();
      threads.clear();
    }

    for (auto& entry : *snapshot) entry = {};
    snapshot->clear();
    listenerSlicePool<T>().Put(std::move(snapshot));
  }

  // The number of worker threads; 0 until the first emit with two or more listeners.
  std::size_t PoolSize() {
    locks::MutexLock lock(queueMu_);
    return poolSize_;
  }

 private:
  // A worker that cannot be made is left out; without any, emits use tasks of their own.
  void ensureWorkerPool(std::size_t n) {
    locks::MutexLock lock(queueMu_);
    workers_.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      tasks::Thread worker;
      if (auto err = tasks::Thread::Start(worker, [this] { work(); }, stackSize_)) {
        if (onThreadFailure_) onThreadFailure_(*err);
        continue;
      }
      workers_.push_back(std::move(worker));
    }
    poolSize_ = workers_.size();
  }

  void push(std::unique_ptr<emitTask<T>> task) {
    locks::UniqueLock lock(queueMu_);
    queueNotFull_.wait(lock, [&]() REQUIRES(queueMu_) { return queue_.size() < poolSize_ || closed_; });
    if (closed_) {
      task->wg->Done();
      return;
    }
    queue_.push_back(std::move(task));
    queueNotEmpty_.notify_one();
  }

  void work() {
    for (;;) {
      std::unique_ptr<emitTask<T>> task;
      {
        locks::UniqueLock lock(queueMu_);
        queueNotEmpty_.wait(lock, [&]() REQUIRES(queueMu_) { return !queue_.empty() || closed_; });
        if (queue_.empty()) return;
        task = std::move(queue_.front());
        queue_.pop_front();
        queueNotFull_.notify_one();
      }
      task->listener(task->ctx, task->payload);
      auto* wg = task->wg;
      *task = {};
      emitTaskPool<T>().Put(std::move(task));
      wg->Done();
    }
  }

  BaseSignal<T> baseSignal;
  std::once_flag workerPoolOnce_;
  locks::Mutex queueMu_;
  locks::CondVar queueNotEmpty_;
  locks::CondVar queueNotFull_;
  std::deque<std::unique_ptr<emitTask<T>>> queue_ GUARDED_BY(queueMu_);
  std::size_t poolSize_ GUARDED_BY(queueMu_) = 0;
  bool closed_ GUARDED_BY(queueMu_) = false;
  std::vector<tasks::Thread> workers_ GUARDED_BY(queueMu_);
  const tasks::ThreadFailureFunc onThreadFailure_;
  const std::size_t stackSize_;
};

template <class T>
std::unique_ptr<Signal<T>> New(tasks::ThreadFailureFunc onThreadFailure = {}) {
  return std::make_unique<AsyncSignal<T>>(std::move(onThreadFailure));
}

template <class T>
std::unique_ptr<BaseSignal<T>> NewBaseSignal() {
  return std::make_unique<BaseSignal<T>>();
}

}  // namespace typedsignal
