// The bridge frame: the extension's socket, the dispatcher, the keep-alive and the
// zone and output requests.
#include "roon/bridge.h"

#include "common/application/application.h"
#include "common/codec/codec.h"
#include "roon/model.h"
#include "roon/roon.h"
#include "common/tasks/tasks.h"

namespace roon {

using namespace detail;

namespace {

// Set once by Start; held while the server is made, so that a peer's first request
// already finds it.
std::mutex udsServerLock;
std::shared_ptr<uds::UdsServer> udsServer;

void clearCoreName() {
  std::lock_guard lock(serverLock);
  _roonServer.DisplayName.clear();
}

void keepAliveExpired() {
  log.Warn("startKeepAliveTimer() time out!");
  keepAliveTimerTimeout();
}

void delayedRequest() {
  get_zones();
  get_outputs();
}

// One waiter for the keep-alive deadline, shared by every peer.
tasks::Timer keepAliveTimer(keepAliveExpired, [](const std::system_error& err) {
  log.Error("startKeepAliveTimer() cannot start a task:", err);
});
// Every pending delayed request; none is ever cancelled.
tasks::Timer delayedRequests(delayedRequest, [](const std::system_error& err) {
  log.Error("parser() cannot start a task:", err);
});

struct Request {
  const char* command;
  const char* refused;
  const char* sent;
  const char* raw;
  RateLimit limit{};
};

Request zonesRequest{"get_zones", "get_zones() called too quickly, bailing", "get_zones()", "get_zones() raw:"};
Request outputsRequest{"get_outputs", "get_outputs() called too quickly, bailing", "get_outputs()",
                       "get_outputs() raw:"};

void request(Request& request) {
  if (!request.limit.pass()) {
    log.Warn(request.refused);
    return;
  }
  log.Info(request.sent);
  std::string text = codec::encode(_command_msg{request.command});
  // Without a server the request is dropped; its time still counts for the limit.
  if (auto s = server()) {
    s->Send(text);
    log.Debug(request.raw, text);
  }
}

}  // namespace

namespace detail {

std::shared_ptr<uds::UdsServer> server() {
  std::lock_guard lock(udsServerLock);
  return udsServer;
}

void stopTimers() {
  keepAliveTimer.stop();
  delayedRequests.stop();
}

bool RateLimit::pass(const std::function<Clock::time_point()>& now) {
  std::lock_guard lock(mu_);
  auto instant = now();
  if (last_) {
    auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(instant - *last_);
    auto whole = std::chrono::duration_cast<std::chrono::seconds>(since);
    double seconds = static_cast<double>(whole.count()) + static_cast<double>((since - whole).count()) / 1e9;
    if (seconds < kRequestInterval) return false;
  }
  last_ = now();
  return true;
}

}  // namespace detail

void Start(const std::string& path) {
  log.Info("Start()");
  application::ShutdownSignal->Subscribe([](const typedsignal::Context&, const std::string&) {
    log.Info("received 'SHUTDOWN' signal...");
    shutdown();
  });
  std::shared_ptr<uds::UdsServer> made;
  {
    std::lock_guard lock(udsServerLock);
    udsServer = uds::NewServer(path, parser, connectionHandler);
    made = udsServer;
  }
  log.Debug("Roon socket server started...", made);
}

void shutdown() {
  log.Info("shutdown()");
  if (auto s = server()) s->Stop();
}

void parser(nlohmann::json msg) {
  log.Debug("parser() raw:", msg);
  for (const auto& [key, payload] : msg.items()) {
    if (key == "tolvane-roon-paired") {
      log.Info("parser() received 'tolvane-roon-paired' msg");
      parseRoonPaired(payload);
    } else if (key == "tolvane-roon-unpaired") {
      log.Info("parser() received 'tolvane-roon-unpaired' msg");
      clearCoreName();
    } else if (key == "tolvane-keep-alive") {
      log.Debug("parser() 'tolvane-keep-alive' msg");
      resetKeepAliveTimer();
    } else if (key == "zones") {
      log.Debug("parser() 'zones' msg");
      parseZones(payload);
      get_outputs();
    } else if (key == "outputs") {
      log.Debug("parser() 'outputs' msg");
      parseOutputs(payload);
    } else if (key == "zones_added") {
      log.Debug("parser() 'zones_added' msg");
      parseZones(payload);
      delayedRequests.add(kRequestDelay);
    } else if (key == "zones_removed") {
      log.Debug("parser() 'zones_removed' msg");
      parseZonesRemoved(payload);
      get_outputs();
    } else if (key == "zones_changed") {
      log.Debug("parser() 'zones_changed' msg");
      parseZones(payload);
      get_outputs();
    } else if (key == "zones_seek_changed") {
      log.Debug("parser() 'zones_seek_changed' msg");
      parseZonesSeekChanged(payload);
    } else {
      log.Error("parser() unknown message type:", key);
    }
  }
  updateMqtt();
}

void connectionHandler(bool connected) {
  log.Debug("connectionHandler() connected:", connected);
  if (connected) {
    startKeepAliveTimer();
    return;
  }
  stopKeepAliveTimer();
  clearCoreName();
  updateMqtt();
}

void startKeepAliveTimer() {
  keepAliveTimer.arm(kKeepAlivePeriod);
  log.Debug("startKeepAliveTimer()");
}

void stopKeepAliveTimer() {
  keepAliveTimer.disarm();
  log.Debug("stopKeepAliveTimer()");
}

void resetKeepAliveTimer() {
  log.Debug("resetKeepAliveTimer()");
  stopKeepAliveTimer();
  keepAliveTimer.arm(kKeepAlivePeriod);
}

void keepAliveTimerTimeout() {
  log.Warn("keepAliveTimerTimeout() extension timed out!");
  clearCoreName();
  updateMqtt();
  // Every peer goes, not only a silent one; each reader then reports its end.
  if (auto s = server()) s->CloseClientConnection();
}

void get_zones() { request(zonesRequest); }

void get_outputs() { request(outputsRequest); }

}  // namespace roon
