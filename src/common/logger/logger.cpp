#include "common/logger/logger.h"

#include "common/logger/internal.h"

#include "common/io/io.h"
#include "common/locks/locks.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace logger {
namespace {

// A failed write loses the line; logging goes on.
void writeAll(std::string_view text) { (void)io::WriteAll(STDOUT_FILENO, text); }

// A caller waiting for its turn at standard output; lives on that caller's stack. Its
// fields are guarded by the log's lock.
struct Waiter {
  locks::CondVar wake;
  bool granted = false;    // the turn was handed to it
  bool cancelled = false;  // the log stopped while it waited: it writes nothing
  Waiter* next = nullptr;
};

// The log, one per process. A caller builds its line, takes the turn, writes the line
// itself and hands the turn straight to the first waiter, so that each line wakes one
// task only and lines come out in the order their callers began to wait. No line is
// ever queued: while standard output blocks, the caller holding the turn blocks in
// its write and every other caller waits for the turn.
struct Log {
  // The log's lock; never held across a write to the output but the start banner's.
  locks::Mutex mu;
  bool started GUARDED_BY(mu) = false;        // the start banner is out (the process's first logger::New)
  bool loggerStopped GUARDED_BY(mu) = false;  // set by Shutdown, never cleared
  bool held GUARDED_BY(mu) = false;           // some caller has the turn
  Waiter* first GUARDED_BY(mu) = nullptr;     // callers waiting for the turn, in the order they came
  Waiter* last GUARDED_BY(mu) = nullptr;
  std::size_t waiting GUARDED_BY(mu) = 0;
  uint64_t wakeUps GUARDED_BY(mu) = 0;  // times a waiting caller woke, granted or not
};

// Never destroyed: any thread may log until the very end of the process.
Log& theLog() {
  static Log* log = new Log;
  return *log;
}

// Takes the turn, waiting behind the callers that came before. False, without the
// turn, when no log runs or it stops (also while waiting).
bool takeTurn() {
  Log& log = theLog();
  locks::UniqueLock lock(log.mu);
  if (!log.started || log.loggerStopped) return false;
  if (!log.held) {
    log.held = true;
    return true;
  }
  Waiter self;
  (log.last != nullptr ? log.last->next : log.first) = &self;
  log.last = &self;
  ++log.waiting;
  while (!self.granted && !self.cancelled) {
    self.wake.wait(lock);
    ++log.wakeUps;
  }
  return self.granted;
}

// Hands the turn to the first waiter, or frees it. The waiter is woken under the lock:
// once it sees its grant it may return and its record is gone.
void passTurn() {
  Log& log = theLog();
  locks::MutexLock lock(log.mu);
  Waiter* next = log.first;
  if (next == nullptr) {
    log.held = false;
    return;
  }
  log.first = next->next;
  if (log.first == nullptr) log.last = nullptr;
  --log.waiting;
  next->granted = true;
  next->wake.notify_one();
}

// Sets the stop flag; every caller still waiting gives its line up. Called with the turn.
void stopWaiters() {
  Log& log = theLog();
  locks::MutexLock lock(log.mu);
  log.loggerStopped = true;
  for (Waiter* w = std::exchange(log.first, nullptr); w != nullptr;) {
    Waiter* next = w->next;  // read before the waiter can leave
    w->cancelled = true;
    w->wake.notify_one();
    w = next;
  }
  log.last = nullptr;
  log.waiting = 0;
}

// The first logger::New of the process runs this; any call that comes meanwhile waits
// for it, later calls find the banner out and go on.
void createGlobalReader() {
  Log& log = theLog();
  locks::MutexLock lock(log.mu);
  if (log.started) return;
  log.loggerStopped = false;
  // The first output of the process; nothing else can write before started is set.
  writeAll("--- STARTING UP ---\n");
  log.started = true;
}

bool debugFromEnvironment() {
  const char* v = std::getenv("GO_DEBUG");
  return v != nullptr && std::string_view(v) == "debug";
}

}  // namespace

namespace detail {

void writeLine(std::string_view line) {
  if (!takeTurn()) return;
  writeAll(line);
  passTurn();
}

void restart() {
  {
    Log& log = theLog();
    locks::MutexLock lock(log.mu);
    log.started = false;
  }
  createGlobalReader();
}

std::size_t callers() {
  Log& log = theLog();
  locks::MutexLock lock(log.mu);
  return log.waiting + (log.held ? 1 : 0);
}

uint64_t wakeUps() {
  Log& log = theLog();
  locks::MutexLock lock(log.mu);
  return log.wakeUps;
}

}  // namespace detail

std::string formatElapsed(std::chrono::nanoseconds d) {
  long long ns = d.count() < 0 ? 0 : d.count();
  char buf[48];
  std::snprintf(buf, sizeof buf, "%6lld.%06lld", ns / 1'000'000'000LL, (ns % 1'000'000'000LL) / 1000);
  return buf;
}

std::string elapsed() { return formatElapsed(runtime::RunTime()); }

std::string Logger::baseLine(std::string_view level) const {
  std::string prefix = "[" + elapsed() + " ";
  prefix += level;
  prefix += " ";
  prefix += module_;
  prefix += "] ";
  return prefix;
}

Logger New(std::string module) {
  bool debug = debugFromEnvironment();
  createGlobalReader();
  return Logger(std::move(module), debug);
}

void Shutdown() {
  char line[96];
  std::snprintf(line, sizeof line, "[%s %s %s] Shutdown()\n", elapsed().c_str(), "INFO", "logger");
  // In turn like any line: the lines of callers already waiting go out before it.
  if (!takeTurn()) return;
  writeAll(line);
  stopWaiters();
  writeAll("--- SHUTTING DOWN ---\n");
  passTurn();
}

}  // namespace logger
