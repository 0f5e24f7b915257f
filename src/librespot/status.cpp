// The player status, its state machine, the position ticker and the nine topics.
#include <atomic>
#include <utility>
#include <vector>

#include "common/runtime/time64.h"
#include "librespot/internal.h"
#include "mqtt/mqtt.h"

namespace librespot::detail {

namespace {

constexpr int64_t kPublishAfterMs = 1000;

using Clock = std::chrono::steady_clock;

std::atomic<int> liveTickerTasks{0};

int64_t wallClockMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(runtime::wallClock().time_since_epoch()).count();
}

void startProgressTimer(Ticker& ticker);

}  // namespace

// A ticker: its timer runs the pause's end and then every tick, each action taking
// statusLock. Its fields are guarded by statusLock, except the timer, which is safe
// from any task.
struct Ticker {
  explicit Ticker(TickerTimings t)
      : timings(std::move(t)), timer([this] { startProgressTimer(*this); }, failed, timings.taskStack) {
    ++liveTickerTasks;
  }
  // Ends the timer's task once a running action has returned; never with statusLock held.
  ~Ticker() {
    timer.stop();
    --liveTickerTasks;
  }

  static void failed(const std::system_error& err) {
    state().log.Error("startProgressTimer() cannot start a task:", err);
  }

  const TickerTimings timings;
  bool stopped = false;
  // False during the pause, true once counting has started.
  bool counting = false;
  Clock::time_point nextTick;
  tasks::Timer timer;
};

namespace {

// One action of the ticker's timer. The first comes at the pause's end: taking the
// lock waits until the object that started the ticker has been published, however
// slow the broker, so the pause runs from the ticker's start and never holds the
// lock. Every later one is a tick.
void startProgressTimer(Ticker& ticker) {
  locks::MutexLock lock(state().statusLock);
  if (ticker.stopped) return;
  if (!ticker.counting) {
    ticker.counting = true;
    ticker.nextTick = Clock::now() + ticker.timings.period;
    state().lastTick = wallClockMillis();
    state().sincePublish = 0;
  } else {
    progressTick();
    // Ticks missed while the lock was busy are dropped; the clock reading in
    // progressTick makes up for them.
    const auto now = Clock::now();
    while (ticker.nextTick <= now) ticker.nextTick += ticker.timings.period;
  }
  ticker.timer.add(ticker.nextTick - Clock::now());
}

void startTicker() REQUIRES(state().statusLock) {
  auto ticker = std::make_unique<Ticker>(state().tickerTimings);
  if (ticker->timer.arm(ticker->timings.pause)) {
    state().progressTicker = std::move(ticker);
    return;
  }
  // Its task can come neither now nor on its own: it would never tick, so it is not
  // recorded, and the next "playing" tries again.
  ticker->stopped = true;
  state().stoppedTickers.push_back(std::move(ticker));
}

}  // namespace

State::State() = default;

State::~State() { endTickers(); }

void State::endTickers() {
  std::vector<std::unique_ptr<Ticker>> tickers;
  {
    locks::MutexLock lock(statusLock);
    if (progressTicker) {
      progressTicker->stopped = true;
      progressTicker->timer.disarm();
      stoppedTickers.push_back(std::move(progressTicker));
    }
    tickers.swap(stoppedTickers);
  }
  // Each ticker's task ends as the ticker goes, without statusLock.
}

void updateState(const std::string& newState) {
  state().log.Debug("updateState()", newState);
  // While playing a ticker runs, unless none could be made: then this "playing" makes it.
  if (newState == "playing" && !state().progressTicker && !state().shutDown) startTicker();
  if (newState != "playing" && newState != "seeked") stopProgressTimer();
  state().status.playerState = newState;
}

void stopProgressTimer() {
  if (!state().progressTicker) return;
  state().progressTicker->stopped = true;
  state().progressTicker->timer.disarm();
  state().stoppedTickers.push_back(std::move(state().progressTicker));
}

void joinStoppedTickers() {
  std::vector<std::unique_ptr<Ticker>> tickers;
  {
    locks::MutexLock lock(state().statusLock);
    tickers.swap(state().stoppedTickers);
  }
  // Each ticker's task ends as the ticker goes.
}

void progressTick() {
  const int64_t now = wallClockMillis();
  if (state().status.playerState == "playing" || state().status.playerState == "seeked") {
    const int64_t elapsed = now - state().lastTick;
    state().status.trackPosition += elapsed;
    state().sincePublish += elapsed;
    state().log.Debug("progressTick() trackPosition:", state().status.trackPosition);
    state().lastTick = now;
  }
  if (state().sincePublish > kPublishAfterMs) {
    updateMqtt();
    state().sincePublish = 0;
  }
}

void updateMqtt() {
  // Once shut down the gateway has emptied, or is emptying, its topics: nothing new
  // may be retained behind its back.
  if (state().shutDown) return;
  state().log.Debug("updateMqtt()");
  const std::pair<const char*, mqtt::Payload> values[] = {
      {"remote_control/v4/spotify/state", state().status.playerState},
      {"remote_control/v4/spotify/clientId", state().status.clientId},
      {"remote_control/v4/spotify/clientName", state().status.clientName},
      {"remote_control/v4/spotify/nowPlaying/length", state().status.trackLength},
      {"remote_control/v4/spotify/nowPlaying/seekPosition", state().status.trackPosition},
      {"remote_control/v4/spotify/nowPlaying/song", state().status.song},
      {"remote_control/v4/spotify/nowPlaying/artist", state().status.artist},
      {"remote_control/v4/spotify/nowPlaying/album", state().status.album},
      {"remote_control/v4/spotify/nowPlaying/imageUrl", state().status.imageUrl},
  };
  for (const auto& [topic, value] : values) mqtt::Publish(topic, value);
}

PlayerStatus snapshot() {
  locks::MutexLock lock(state().statusLock);
  return state().status;
}

bool tickerRunning() {
  locks::MutexLock lock(state().statusLock);
  return state().progressTicker != nullptr;
}

int tickerTasks() { return liveTickerTasks; }

}  // namespace librespot::detail
