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

}  // namespace tasks
