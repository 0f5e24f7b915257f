// The memory budget of the values that streams read: who may hold how much, who waits
// for what, and who is woken when.
#include <malloc.h>

#include <array>
#include <atomic>

#include "common/codec/codec.h"
#include "common/locks/locks.h"

namespace codec {
namespace {

using Clock = std::chrono::steady_clock;

// A value whose build took at least this much leaves holes in its reader's arena.
constexpr std::size_t kTrimAbove = 128 * 1024;

enum Pool : std::size_t { kText, kParse, kSmall, kPools };

// One wait, on the waiting thread's stack: it is queued by ticket until it is granted
// or ends, linked through the waits themselves, so that waiting allocates nothing.
struct Waiter {
  Waiter(std::uint64_t ticket, std::size_t want) : ticket(ticket), want(want) {}
  const std::uint64_t ticket;
  const std::size_t want;
  bool granted = false;
  locks::CondVar cv;  // woken by a grant or an interrupt, nothing else
  Waiter* prev = nullptr;
  Waiter* next = nullptr;
};

// Waits in the order their values began.
class Queue {
 public:
  Waiter* front() const { return head_; }

  // From the back: a new wait is usually the youngest.
  void insert(Waiter& w) {
    Waiter* after = tail_;
    while (after && after->ticket > w.ticket) after = after->prev;
    w.prev = after;
    w.next = after ? after->next : head_;
    (w.next ? w.next->prev : tail_) = &w;
    (after ? after->next : head_) = &w;
  }

  void erase(Waiter& w) {
    (w.prev ? w.prev->next : head_) = w.next;
    (w.next ? w.next->prev : tail_) = w.prev;
    w.prev = w.next = nullptr;
  }

 private:
  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
};

}  // namespace

class Budget::State {
 public:
  explicit State(const Limits& limits) : limit_{limits.text, limits.parse, limits.smallParse} {}

  std::uint64_t ticket() { return nextTicket_++; }

  // Adds `more` to what ticket holds of pool, waiting for it when it must. nullptr
  // once held, else why the wait ended.
  const char* hold(Pool pool, std::uint64_t ticket, std::size_t more, Interrupt* interrupt) EXCLUDES(mu_) {
    locks::UniqueLock lock(mu_);
    if (interrupt && interrupt->dropped_) return interrupt->dropped_;
    if (pool == kText && ticket == overrun_) {
      held_[kText] += more;
      return nullptr;
    }
    Waiter w(ticket, more);
    queue_[pool].insert(w);
    dispatch();
    if (w.granted) return nullptr;
    if (interrupt) {
      interrupt->waiter_ = &w;
      // Told without the lock: it may make system calls.
      lock.unlock();
      interrupt->waiting(pool == kText, true);
      lock.lock();
    }
    const char* why = waitFor(lock, w, pool == kText, interrupt);
    if (!w.granted) {
      queue_[pool].erase(w);
      // Values behind this one may have waited only for it.
      dispatch();
    }
    if (interrupt) {
      interrupt->waiter_ = nullptr;
      lock.unlock();
      interrupt->waiting(pool == kText, false);
    }
    return w.granted ? nullptr : why;
  }

  void release(std::uint64_t ticket, std::size_t text, bool small, std::size_t parse) EXCLUDES(mu_) {
    locks::MutexLock lock(mu_);
    held_[kText] -= text;
    if (text > 0 && ticket == overrun_) overrun_ = 0;
    held_[small ? kSmall : kParse] -= parse;
    dispatch();
  }

  std::size_t heldText() EXCLUDES(mu_) {
    locks::MutexLock lock(mu_);
    return held_[kText];
  }

  void drop(Interrupt& interrupt, const char* why) EXCLUDES(mu_) {
    locks::MutexLock lock(mu_);
    if (!interrupt.dropped_) interrupt.dropped_ = why;
    wake(interrupt);
  }

  void peerLeft(Interrupt& interrupt, const char* why, Clock::time_point at) EXCLUDES(mu_) {
    locks::MutexLock lock(mu_);
    if (interrupt.left_ && interrupt.leftAt_ <= at) return;
    interrupt.left_ = why;
    interrupt.leftAt_ = at;
    wake(interrupt);
  }

 private:
  // Until granted or interrupted; woken for nothing else.
  const char* waitFor(locks::UniqueLock& lock, Waiter& w, bool forText, Interrupt* interrupt) REQUIRES(mu_) {
    for (;;) {
      if (w.granted) return nullptr;
      if (interrupt && interrupt->dropped_) return interrupt->dropped_;
      if (forText && interrupt && interrupt->left_) {
        if (Clock::now() >= interrupt->leftAt_) return interrupt->left_;
        w.cv.wait_until(lock, interrupt->leftAt_);
        continue;
      }
      w.cv.wait(lock);
    }
  }

  void wake(Interrupt& interrupt) REQUIRES(mu_) {
    if (interrupt.waiter_) static_cast<Waiter*>(interrupt.waiter_)->cv.notify_one();
  }

  // Grants, in each queue's order, what now can be.
  void dispatch() REQUIRES(mu_) {
    for (std::size_t pool = 0; pool < kPools; ++pool) {
      while (Waiter* w = queue_[pool].front()) {
        const bool fits = held_[pool] + w->want <= limit_[pool];
        if (pool == kText) {
          // The earliest value that cannot fit goes on over the limit, alone.
          if (!fits && overrun_ != 0) break;
          if (!fits) overrun_ = w->ticket;
        } else if (!fits && held_[pool] != 0) {
          break;
        }
        held_[pool] += w->want;
        queue_[pool].erase(*w);
        w->granted = true;
        w->cv.notify_one();
      }
    }
  }

  const std::array<std::size_t, kPools> limit_;
  std::atomic<std::uint64_t> nextTicket_{1};
  locks::Mutex mu_;
  std::array<std::size_t, kPools> held_ GUARDED_BY(mu_){};
  std::array<Queue, kPools> queue_ GUARDED_BY(mu_);
  std::uint64_t overrun_ GUARDED_BY(mu_) = 0;  // the ticket of the value over the text limit; 0: none
};

Budget::Budget(Limits limits) : limits_(limits), state_(std::make_unique<State>(limits_)) {}
Budget::~Budget() = default;

std::size_t Budget::heldText() const { return state_->heldText(); }

void Budget::Interrupt::drop(const char* why) noexcept { budget_.state_->drop(*this, why); }

void Budget::Interrupt::peerLeft(const char* why, std::chrono::steady_clock::time_point at) noexcept {
  budget_.state_->peerLeft(*this, why, at);
}

Budget::Claim::Claim(Budget& budget, Interrupt* interrupt)
    : budget_(budget), interrupt_(interrupt), ticket_(budget.state_->ticket()) {}

Budget::Claim::~Claim() {
  if (text_ == 0 && parse_ == 0) return;
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // A large value was built, and has been freed, in the arena of its reader's thread;
  // the next one may be built in another's. What the freed value leaves in its arena
  // goes back to the system first, or each arena would keep a peak of its own.
  // Under a sanitizer its own allocator builds the values and glibc's stays unused, so
  // this call would be the first use of glibc's: its one-time setup is not safe when
  // two readers make it at once, and an arena counted twice aborts a thread's exit.
  if (!small_ && parse_ >= kTrimAbove) ::malloc_trim(0);
#endif
  budget_.state_->release(ticket_, text_, small_, parse_);
}

std::optional<std::string> Budget::Claim::holdText(std::size_t bytes) {
  const std::size_t freeText = budget_.limits_.freeText;
  const std::size_t want = bytes > freeText ? bytes - freeText : 0;
  if (want <= text_) return std::nullopt;
  if (const char* why = budget_.state_->hold(kText, ticket_, want - text_, interrupt_)) return why;
  text_ = want;
  return std::nullopt;
}

void Budget::Claim::releaseText() {
  if (text_ == 0) return;
  budget_.state_->release(ticket_, text_, small_, 0);
  text_ = 0;
}

std::optional<std::string> Budget::Claim::holdParse(std::size_t bytes, bool small) {
  if (parse_ > 0) return std::nullopt;
  if (const char* why = budget_.state_->hold(small ? kSmall : kParse, ticket_, bytes, interrupt_)) return why;
  parse_ = bytes;
  small_ = small;
  return std::nullopt;
}

}  // namespace codec
