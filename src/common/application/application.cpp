#include "common/application/application.h"

#include "common/application/internal.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>
#include <system_error>
#include <thread>

#include "common/logger/logger.h"

namespace application {

std::shared_ptr<signals::Signal> ShutdownSignal;

namespace {

logger::Logger log;
std::atomic<App*> instance{nullptr};
locks::Mutex instanceLock;  // serialises the making of the singleton
std::string version;

constexpr auto kPauseBeforeDone = std::chrono::milliseconds(200);

// The signal hand-over: the handler writes the signal number into a pipe that the
// signal task reads. Once the task has taken the first, later signals stay unread.
int signalPipe[2] = {-1, -1};

void onSignal(int signo) {
  int saved = errno;
  auto byte = static_cast<unsigned char>(signo);
  [[maybe_unused]] auto n = ::write(signalPipe[1], &byte, 1);
  errno = saved;
}

// The error when the hand-over cannot be made.
std::optional<std::system_error> registerSignals() {
  if (::pipe2(signalPipe, O_CLOEXEC) != 0) return std::system_error(errno, std::generic_category(), "pipe");
  ::fcntl(signalPipe[1], F_SETFL, O_NONBLOCK);
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int signo : {SIGINT, SIGTERM, SIGUSR1}) ::sigaction(signo, &sa, nullptr);
  return std::nullopt;
}

int takeSignal() {
  for (;;) {
    unsigned char byte = 0;
    ssize_t n = ::read(signalPipe[0], &byte, 1);
    if (n == 1) return byte;
    if (n < 0 && errno == EINTR) continue;
    return SIGTERM;  // the hand-over broke; shut down rather than hang
  }
}

}  // namespace

namespace detail {
std::string signalName(int signo) {
  switch (signo) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    case SIGUSR1:
      return "user defined signal 1";
    default:
      return "signal " + std::to_string(signo);
  }
}
}  // namespace detail

void init() { log = logger::New("application"); }

void setVersion(std::string v) { version = std::move(v); }

App* GetInstance() {
  if (auto* app = instance.load(std::memory_order_acquire)) return app;
  locks::MutexLock lock(instanceLock);
  if (auto* app = instance.load(std::memory_order_relaxed)) return app;
  log.Debug("creating single application object");
  ShutdownSignal = signals::New("SHUTDOWN");
  // The singleton lives until the process ends.
  auto* app = new App;
  instance.store(app, std::memory_order_release);
  return app;
}

int App::Getpid() { return static_cast<int>(::getpid()); }

std::string App::LoadKey(const std::string& key) {
  locks::ReaderLock lock(mu);
  auto it = storage.find(key);
  return it == storage.end() ? std::string() : it->second;
}

void App::SaveKey(const std::string& key, const std::string& value) {
  locks::WriterLock lock(mu);
  storage[key] = value;
}

std::string App::Version() { return version; }

bool App::MainLoop() {
  log.Debug("MainLoop()");
  // Without the hand-over no signal could ever end the process: it stops in order
  // at once and reports the failure, so that the service manager starts it again.
  auto err = registerSignals();
  if (err) {
    log.Error("MainLoop() cannot receive signals:", *err);
  } else {
    int signo = takeSignal();
    log.Info("MainLoop() received signal:", detail::signalName(signo));
    if (signo == SIGUSR1) detail::writeTaskDump(STDOUT_FILENO);
  }

  ShutdownSignal->Emit("");
  std::this_thread::sleep_for(kPauseBeforeDone);
  log.Info("We're DONE!!!");
  logger::Shutdown();
  return !err;
}

}  // namespace application
