// The watch over the sockets of peers whose values wait for memory.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <system_error>
#include <vector>

#include "uds/internal.h"

namespace uds::detail {

namespace {

// What a failed round of the watch waits before the next, when memory ran short.
constexpr int kRetryMs = 100;

constexpr short kHungUp = POLLRDHUP | POLLHUP | POLLERR | POLLNVAL;
constexpr const char* kLeft = "read: the peer left while its value waited for memory";

}  // namespace

HangupWatch& HangupWatch::get() {
  static auto* watch = new HangupWatch;
  return *watch;
}

void HangupWatch::add(int fd, codec::Budget::Interrupt& target) noexcept {
  locks::MutexLock guard(mu_);
  if (!start()) return;
  try {
    watched_[fd] = Entry{&target, ++generation_};
  } catch (const std::bad_alloc&) {
    return;  // not watched: the peer's leaving is noticed once its wait ends
  }
  wakeWatcher();
}

void HangupWatch::remove(int fd) noexcept {
  locks::MutexLock guard(mu_);
  if (watched_.erase(fd) > 0) wakeWatcher();
}

// The task and its eventfd are made at the first add; one that fails is tried again
// at the next.
bool HangupWatch::start() {
  if (task_.joinable()) return true;
  std::optional<std::system_error> err;
  if (wake_.get() < 0) {
    wake_ = io::Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (wake_.get() < 0) err = std::system_error(errno, std::generic_category(), "eventfd");
  }
  if (!err) {
    try {
      err = tasks::Thread::Start(task_, [this] { watch(); }, tasks::kSmallStack);
    } catch (const std::bad_alloc&) {
      err = std::system_error(ENOMEM, std::generic_category(), "out of memory");
    }
  }
  if (err && !failing_) log.Error("HangupWatch() cannot watch waiting peers, trying again:", *err);
  failing_ = err.has_value();
  return !err;
}

void HangupWatch::wakeWatcher() {
  const uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
}

void HangupWatch::watch() {
  std::vector<pollfd> fds;
  std::vector<uint64_t> generations;
  for (;;) {
    try {
      fds.clear();
      generations.clear();
      {
        locks::MutexLock guard(mu_);
        fds.push_back({wake_.get(), POLLIN, 0});
        generations.push_back(0);
        for (const auto& [fd, entry] : watched_) {
          fds.push_back({fd, POLLRDHUP, 0});
          generations.push_back(entry.generation);
        }
      }
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;  // EINTR
      if (fds[0].revents != 0) {
        uint64_t count;
        (void)!::read(fds[0].fd, &count, sizeof count);
      }
      const auto at = std::chrono::steady_clock::now() + kLeftPeerGrace;
      locks::MutexLock guard(mu_);
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if ((fds[i].revents & kHungUp) == 0) continue;
        // Only the registration this poll saw: the number may since serve another peer.
        auto it = watched_.find(fds[i].fd);
        if (it == watched_.end() || it->second.generation != generations[i]) continue;
        it->second.target->peerLeft(kLeft, at);
        watched_.erase(it);
      }
    } catch (const std::bad_alloc&) {
      ::poll(nullptr, 0, kRetryMs);
    }
  }
}

}  // namespace uds::detail
