#pragma once
// The process singleton and its main loop.
#include <map>
#include <memory>
#include <string>

#include "common/locks/locks.h"
#include "common/signals/signals.h"

namespace application {

class App {
 public:
  int Getpid();
  std::string LoadKey(const std::string& key);
  // Waits for SIGINT, SIGTERM or SIGUSR1, emits "SHUTDOWN" and ends the log. False
  // when no signal could be received: the same orderly stop then follows at once.
  bool MainLoop();
  void SaveKey(const std::string& key, const std::string& value);
  std::string Version();

 private:
  locks::SharedMutex mu;
  std::map<std::string, std::string> storage GUARDED_BY(mu);
};

// The "SHUTDOWN" signal; made with the singleton, before any task subscribes.
extern std::shared_ptr<signals::Signal> ShutdownSignal;

void init();
App* GetInstance();
// The build identifier, set once by the entry point; Version() returns it.
void setVersion(std::string version);

}  // namespace application
