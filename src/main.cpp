// The entry point: package initialisation in dependency order, the start-up lines,
// readiness, the subsystems' tasks and the main loop.
#include <malloc.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

#include "common/application/application.h"
#include "common/logger/logger.h"
#include "common/runtime/runtime.h"
#include "common/signals/signals.h"
#include "common/tasks/tasks.h"
#include "helpers/helpers.h"
#include "librespot/librespot.h"
#include "mqtt/mqtt.h"
#include "roon/roon.h"
#include "uds/uds.h"
#include "ws/ws.h"

extern const char* const kBuildVersion;

// glibc gives a thread that finds the arenas busy an arena of its own, up to eight
// per core, and each arena keeps the memory freed into it. Every peer of a socket
// has a thread of its own, so peers that come and go would leave a trail of arenas
// behind; two are enough for a process that waits more than it allocates.
constexpr int kMallocArenas = 2;
// Large blocks (a value's text, the arrays of a value being built) straight from the
// system and back, at glibc's default threshold, fixed: the allocator would otherwise
// raise it once such a block is freed, and keep the holes that growing blocks leave in
// every reader thread's arena.
constexpr int kMmapThreshold = 128 * 1024;

// The entry point's package; C++ reserves the name main for the function.
namespace entry {
namespace {

logger::Logger log;
application::App* app = nullptr;
std::shared_ptr<signals::Signal> startSignal;
std::shared_ptr<signals::Signal> startListeningSignal;
const std::string buildVersion = kBuildVersion;

void initPackages() {
  runtime::init();
  signals::init();
  application::init();
  helpers::init();
  uds::init();
  mqtt::init();
  librespot::init();
  roon::init();
  ws::init();

  log = logger::New("main");
  log.Debug("init()");
  app = application::GetInstance();
  application::setVersion(buildVersion);
  startSignal = signals::New("Start");
  startListeningSignal = signals::New("StartListening");
}

}  // namespace

int run() {
  // SIGUSR1 is ignored until the main loop takes it over; a peer that leaves must
  // never kill the process with SIGPIPE.
  ::signal(SIGUSR1, SIG_IGN);
  ::signal(SIGPIPE, SIG_IGN);

  initPackages();

  startSignal->Emit("");
  log.Info("version:", buildVersion);
  log.Info("running on:", helpers::GetOsRelease("PRETTY_NAME"));
  log.Info("init() start time:", runtime::startTime());
  log.Info("init() application path:", runtime::appPath());
  log.Info("Let's GO!!!");
  startListeningSignal->Emit("");
  helpers::SystemManagerReady();

  // Each subsystem starts on a task of its own; the process exits with them still
  // running, so these threads are never joined. Each start returns soon, so one whose
  // task cannot be made runs here instead.
  tasks::Thread starts[4];
  const std::function<void()> starters[4] = {[] { ws::Connect(); }, [] { mqtt::Start(); }, [] { roon::Start(); },
                                             [] { librespot::Start(); }};
  for (int i = 0; i < 4; ++i) {
    if (auto err = tasks::Thread::Start(starts[i], starters[i])) {
      log.Error("run() cannot start a task:", *err);
      starters[i]();
    }
  }

  const bool ok = app->MainLoop();
  // Exit at once: tasks still running end with the process, nothing waits for them.
  std::fflush(stdout);
  std::_Exit(ok ? EXIT_SUCCESS : EXIT_FAILURE);
}

}  // namespace entry

int main() {
  // Before any thread exists: the cap binds arenas made from here on.
  ::mallopt(M_ARENA_MAX, kMallocArenas);
  ::mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  return entry::run();
}
