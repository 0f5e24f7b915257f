#pragma once
// Internal to the librespot package: its state record, made anew by init(), and the
// seams its tests use. librespot.h is the package's public header.
#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/locks/locks.h"
#include "common/logger/logger.h"
#include "common/tasks/tasks.h"
#include "librespot/librespot.h"
#include "uds/uds.h"

namespace librespot {

// The position ticker: a pause before counting starts, then a tick every period.
struct TickerTimings {
  std::chrono::milliseconds pause{200};
  std::chrono::milliseconds period{100};
  // Asked for the stack of each attempt to make a ticker's task (none: the system's
  // default); tests refuse the task with one no system can give.
  tasks::Timer::StackSizeFunc taskStack{};
};

// Start with other ticker timings.
void Start(const std::string& path, TickerTimings timings);

namespace detail {

// The player as librespot reported it.
struct PlayerStatus {
  std::string userName;
  std::string connectionId;
  int32_t volume = 0;
  std::string clientId;
  std::string clientName;
  bool autoPlay = false;
  bool filterExplicitContent = false;
  bool shuffle = false;
  bool repeat = false;
  std::string playerState;
  std::string trackId;
  std::string album;
  std::string artist;
  std::string song;
  uint32_t trackLength = 0;
  std::string imageUrl;
  int64_t trackPosition = 0;

  bool operator==(const PlayerStatus&) const = default;
};

// The outcome of converting one of librespot's texts: the value, or why not.
template <class T>
struct Conversion {
  std::optional<T> value;
  std::string error;
};

// An optional sign and decimal digits only, within the signed 32-bit range.
Conversion<int32_t> parseDecimal(std::string_view text);
// Exactly 1 t T TRUE true True, or 0 f F FALSE false False.
Conversion<bool> parseBoolean(std::string_view text);

struct Ticker;

struct State {
  State();
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State();
  // Stops a running ticker and waits for the tasks of all of them.
  void endTickers() EXCLUDES(statusLock);

  // The module logger "librespot".
  logger::Logger log;

  // Taken before the gateway's lock, never after it.
  locks::Mutex statusLock;
  PlayerStatus status GUARDED_BY(statusLock);
  // Set by shutdown(): from then on nothing is handed to the gateway and no ticker starts.
  bool shutDown GUARDED_BY(statusLock) = false;
  TickerTimings tickerTimings GUARDED_BY(statusLock);
  // The running ticker, if any: one whose task runs, or is tried again on its own.
  std::unique_ptr<Ticker> progressTicker GUARDED_BY(statusLock);
  // Wall-clock milliseconds of the ticker's start or of its last counted tick.
  int64_t lastTick GUARDED_BY(statusLock) = 0;
  // Milliseconds counted since the ticker's start or its last publish.
  int64_t sincePublish GUARDED_BY(statusLock) = 0;
  // Stopped tickers, whose tasks are ended later without statusLock: a stopped
  // ticker's action may itself be waiting for that lock.
  std::vector<std::unique_ptr<Ticker>> stoppedTickers GUARDED_BY(statusLock);

  // Written by Start, read by shutdown, which may run at the same time.
  locks::Mutex serverLock;
  std::shared_ptr<uds::UdsServer> udsServer GUARDED_BY(serverLock);
};

// The package's state; librespot::init() replaces it, before any task of the bridge runs.
State& state();

// With statusLock held: moves the state machine, starting or stopping the ticker.
void updateState(const std::string& newState) REQUIRES(state().statusLock);
// With statusLock held: hands the nine published values to the gateway.
void updateMqtt() REQUIRES(state().statusLock);
// With statusLock held: stops the running ticker, if any, without waiting for its task.
void stopProgressTimer() REQUIRES(state().statusLock);
// With statusLock held, on the ticker's task: one tick.
void progressTick() REQUIRES(state().statusLock);
// Without statusLock: ends the tasks of stopped tickers.
void joinStoppedTickers() EXCLUDES(state().statusLock);

// The socket server's callbacks and the listeners' work.
void parser(nlohmann::json object);
void connectionHandler(bool connected);
void shutdown();
void mqttConnected();

// A copy of the status, taken under its lock.
PlayerStatus snapshot();
// Whether a ticker is recorded as running.
bool tickerRunning();
// Ticker tasks that have not ended yet.
int tickerTasks();

}  // namespace detail

}  // namespace librespot
