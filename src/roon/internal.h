#pragma once
// The roon package's state: one record, made anew by roon::init(). Internal to the
// package, as are model.h and bridge.h; roon.h is the package's public header.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "common/locks/locks.h"
#include "common/logger/logger.h"
#include "common/tasks/tasks.h"
#include "roon/model.h"
#include "uds/uds.h"

namespace roon::detail {

// The rate limit of one kind of request. The check and the update are one step, so
// that two tasks never both pass within the interval.
class RateLimit {
 public:
  using Clock = std::chrono::steady_clock;
  // True, with the instant recorded, when no request passed before or the last one
  // passed at least the interval ago; a refusal leaves the window as it is.
  bool pass(const std::function<Clock::time_point()>& now = Clock::now) EXCLUDES(mu_);

 private:
  locks::Mutex mu_;
  std::optional<Clock::time_point> last_ GUARDED_BY(mu_);
};

// A zone or output as the topic table's last run read it, with its entry of the list
// topic.
template <class Record>
struct Seen {
  Record record;
  std::string entry;
};
template <class Record>
using SeenMap = std::map<std::string, Seen<Record>>;

struct State {
  State();
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // The module logger "roon".
  logger::Logger log;

  // The topic table's lock: held by updateMqtt for its whole run, so that runs follow
  // one another whole; the model locks are taken inside it, one at a time.
  locks::Mutex updateLock;
  // The core name last announced in the log; it decides only the Info lines.
  std::string _publishedServerName GUARDED_BY(updateLock);
  // The model as the last run read it. Every value of a zone in seenZones was handed
  // to the gateway when the gateway's cache epoch was seenEpoch; while it still is,
  // the gateway holds them all and would drop each again, so an unchanged zone is
  // skipped whole. This keeps a run over an unchanged model (every keep-alive) cheap.
  SeenMap<RoonZone> seenZones GUARDED_BY(updateLock);
  SeenMap<RoonOutput> seenOutputs GUARDED_BY(updateLock);
  std::optional<uint64_t> seenEpoch GUARDED_BY(updateLock);

  // The model. zonesLock before outputsLock when both are needed; serverLock alone,
  // never with another. None is held while a value is handed to the gateway, except
  // by parseZonesRemoved, which empties the removed zone's topics under zonesLock.
  locks::Mutex zonesLock;
  // Zone id to zone.
  std::map<std::string, RoonZone> _roonZones GUARDED_BY(zonesLock);
  locks::Mutex outputsLock;
  // Output id to output.
  std::map<std::string, RoonOutput> _roonOutputs GUARDED_BY(outputsLock);
  locks::Mutex serverLock;
  RoonServer _roonServer GUARDED_BY(serverLock);

  // Set once by Start; held while the server is made, so that a peer's first request
  // already finds it. Null before Start and when the server could not be made.
  locks::Mutex udsServerLock;
  std::shared_ptr<uds::UdsServer> udsServer GUARDED_BY(udsServerLock);

  // The peers now connected. The extension's session ends (deadline disarmed, core
  // unpaired) only when the last of them leaves: the end of a connection that was
  // dropped must not undo what a newer one has set. Held while a connect arms the
  // deadline and while the last leave disarms it and unpairs, so that a leave never
  // acts after a connect that came in meanwhile.
  locks::Mutex peersLock;
  int connectedPeers GUARDED_BY(peersLock) = 0;

  // The rate limits of the two requests, independent of each other.
  RateLimit lastGetZones;
  RateLimit lastGetOutputs;

  // Last, so that they go first: their tasks use the state above.
  // One waiter for the keep-alive deadline, shared by every peer.
  tasks::Timer keepAliveTimer;
  // Every pending delayed request; none is ever cancelled.
  tasks::Timer delayedRequests;
};

// The package's state; roon::init() replaces it, before any task of the bridge runs.
State& state();

}  // namespace roon::detail
