// The bridge frame: the extension's socket, the dispatcher, the keep-alive and the
// zone and output requests.
#include "roon/bridge.h"

#include "common/application/application.h"
#include "common/codec/codec.h"
#include "roon/internal.h"
#include "roon/model.h"
#include "roon/roon.h"

namespace roon {

using namespace detail;
using nlohmann::json;

namespace {

// Empties only the display name; the rest of the server record stays. Runs on an unpair message,
// when the last peer leaves and when the keep-alive deadline passes.
void clearCoreName() {
  State& s = state();
  locks::MutexLock lock(s.serverLock);
  s._roonServer.DisplayName.clear();
}

// The keep-alive timer's callback: the deadline passed with no keep-alive since it was last armed.
void keepAliveExpired() {
  state().log.Warn("startKeepAliveTimer() time out!");
  keepAliveTimerTimeout();
}

// The delayed requests' callback. Each request goes through its own rate limit, so one whose kind
// passed less than kRequestInterval ago is refused and only logged.
void delayedRequest() {
  get_zones();
  get_outputs();
}

// One kind of request: the command sent, its three log texts and, as a member pointer, the
// RateLimit in State that guards it.
struct Request {
  const char* command;
  const char* refused;
  const char* sent;
  const char* raw;
  RateLimit State::*limit;
};

constexpr Request kZonesRequest{"get_zones", "get_zones() called too quickly, bailing", "get_zones()",
                                "get_zones() raw:", &State::lastGetZones};
constexpr Request kOutputsRequest{"get_outputs", "get_outputs() called too quickly, bailing", "get_outputs()",
                                  "get_outputs() raw:", &State::lastGetOutputs};

void request(const Request& request) {
  State& s = state();
  // A refusal returns before anything is encoded or sent.
  if (!(s.*request.limit).pass()) {
    s.log.Warn(request.refused);
    return;
  }
  s.log.Info(request.sent);
  std::string text = codec::encode(_command_msg{request.command});
  // Without a server the request is dropped; its time still counts for the limit.
  if (auto server = detail::server()) {
    server->Send(text);
    s.log.Debug(request.raw, text);
  }
}

// The message table. Rows 1 and 2 are logged at Info level, the rest at Debug.
struct Route {
  std::string_view key;
  std::string_view received;
  bool info;
  void (*handler)(const json& payload);
};

// Compared in this order, byte for byte.
constexpr Route kRoutes[] = {
    {"tolvane-roon-paired", "parser() received 'tolvane-roon-paired' msg", true, parseRoonPaired},
    {"tolvane-roon-unpaired", "parser() received 'tolvane-roon-unpaired' msg", true,
     [](const json&) { clearCoreName(); }},
    {"tolvane-keep-alive", "parser() 'tolvane-keep-alive' msg", false, [](const json&) { resetKeepAliveTimer(); }},
    {"zones", "parser() 'zones' msg", false,
     [](const json& payload) {
       // Every zone list leads to a fresh output request, subject to the outputs' rate limit.
       parseZones(payload);
       get_outputs();
     }},
    {"outputs", "parser() 'outputs' msg", false, parseOutputs},
    {"zones_added", "parser() 'zones_added' msg", false,
     [](const json& payload) {
       parseZones(payload);
       // Not asked at once: after kRequestDelay the delayed-request task asks for both zones and
       // outputs. Each such message adds its own pending request.
       state().delayedRequests.add(kRequestDelay);
     }},
    {"zones_removed", "parser() 'zones_removed' msg", false,
     [](const json& payload) {
       parseZonesRemoved(payload);
       get_outputs();
     }},
    {"zones_changed", "parser() 'zones_changed' msg", false,
     [](const json& payload) {
       parseZones(payload);
       get_outputs();
     }},
    {"zones_seek_changed", "parser() 'zones_seek_changed' msg", false, parseZonesSeekChanged},
};

// A linear search where the first match wins; an unknown key is logged as an error and its payload
// is ignored.
void dispatch(const logger::Logger& log, const std::string& key, const json& payload) {
  for (const auto& route : kRoutes) {
    if (key == route.key) {
      if (route.info) {
        log.Info(route.received);
      } else {
        log.Debug(route.received);
      }
      route.handler(payload);
      return;
    }
  }
  log.Error("parser() unknown message type:", key);
}

}  // namespace

namespace detail {

// Each timer gets its expiry callback and a handler that logs when it cannot start its task.
State::State()
    : keepAliveTimer(keepAliveExpired,
                     [this](const std::system_error& err) {
                       log.Error("startKeepAliveTimer() cannot start a task:", err);
                     }),
      delayedRequests(delayedRequest, [this](const std::system_error& err) {
        log.Error("parser() cannot start a task:", err);
      }) {}

// Returns a copy of the pointer taken under the lock, so a caller keeps the server alive while
// using it without holding udsServerLock.
std::shared_ptr<uds::UdsServer> server() {
  State& s = state();
  locks::MutexLock lock(s.udsServerLock);
  return s.udsServer;
}

void stopTimers() {
  State& s = state();
  s.keepAliveTimer.stop();
  s.delayedRequests.stop();
}

// Example: a pass 1.5 s ago gives since = 1,500,000,000 ns, whole = 1 s and seconds = 1 + 0.5 =
// 1.5, below 2.0, so it is refused and last_ is kept; at 2.0 s or more it passes.
bool RateLimit::pass(const std::function<Clock::time_point()>& now) {
  locks::MutexLock lock(mu_);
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

// Shutdown is subscribed first. The server is made under udsServerLock, so a peer's first request,
// which goes through server(), waits for it.
void Start(const std::string& path) {
  State& s = state();
  s.log.Info("Start()");
  application::ShutdownSignal->SubscribeLogged(s.log, shutdown);
  std::shared_ptr<uds::UdsServer> made;
  {
    locks::MutexLock lock(s.udsServerLock);
    s.udsServer = uds::NewServer(path, parser, connectionHandler);
    made = s.udsServer;
  }
  s.log.Debug("Roon socket server started...", made);
}

void shutdown() {
  state().log.Info("shutdown()");
  if (auto s = server()) s->Stop();
}

// Each top-level key is dispatched in turn; nlohmann::json keeps object keys sorted, so the order
// is not arrival order. One publishing pass then runs for the whole message.
void parser(nlohmann::json msg) {
  const logger::Logger& log = state().log;
  log.Debug("parser() raw:", msg);
  for (const auto& [key, payload] : msg.items()) dispatch(log, key, payload);
  updateMqtt();
}

// A connect re-arms the shared deadline and returns without publishing; only the last leave
// publishes, after the lock is released.
void connectionHandler(bool connected) {
  State& s = state();
  s.log.Debug("connectionHandler() connected:", connected);
  {
    locks::MutexLock lock(s.peersLock);
    if (connected) {
      ++s.connectedPeers;
      startKeepAliveTimer();
      return;
    }
    // A newer connection is still there: its deadline and its pairing stand.
    if (--s.connectedPeers > 0) return;
    stopKeepAliveTimer();
    clearCoreName();
  }
  updateMqtt();
}

void startKeepAliveTimer() {
  State& s = state();
  s.keepAliveTimer.arm(kKeepAlivePeriod);
  s.log.Debug("startKeepAliveTimer()");
}

void stopKeepAliveTimer() {
  State& s = state();
  s.keepAliveTimer.disarm();
  s.log.Debug("stopKeepAliveTimer()");
}

// Disarms, then re-arms, so the deadline counts kKeepAlivePeriod from this keep-alive.
void resetKeepAliveTimer() {
  State& s = state();
  s.log.Debug("resetKeepAliveTimer()");
  stopKeepAliveTimer();
  s.keepAliveTimer.arm(kKeepAlivePeriod);
}

// Runs on the keep-alive waiter: it clears the core name and publishes before the peers are
// closed.
void keepAliveTimerTimeout() {
  state().log.Warn("keepAliveTimerTimeout() extension timed out!");
  clearCoreName();
  updateMqtt();
  // Every peer goes, not only a silent one; each reader then reports its end.
  if (auto s = server()) s->CloseClientConnection();
}

// Both requests share request(); they differ only in the table row they pass.
void get_zones() { request(kZonesRequest); }

void get_outputs() { request(kOutputsRequest); }

}  // namespace roon
