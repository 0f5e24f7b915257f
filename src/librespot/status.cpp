// The player status, its state machine, the position ticker and the nine topics.
#include <atomic>
#include <condition_variable>
#include <thread>
#include <utility>
#include <vector>

#include "librespot/internal.h"
#include "mqtt/mqtt.h"

namespace librespot::detail {

std::mutex statusLock;
PlayerStatus status;
bool shutDown = false;
TickerTimings tickerTimings;

namespace {

constexpr int64_t kPublishAfterMs = 1000;

// A running ticker; its task waits on `wake` with statusLock.
struct Ticker {
  bool stopped = false;
  std::condition_variable wake;
  std::thread task;
};

// All guarded by statusLock.
std::shared_ptr<Ticker> progressTicker;
int64_t lastTick = 0;
int64_t sincePublish = 0;
// Tasks of stopped tickers, joined later without statusLock: a stopped ticker's task
// may itself be waiting for that lock.
std::vector<std::thread> stoppedTasks;

std::atomic<int> liveTickerTasks{0};

int64_t wallClockMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

using Clock = std::chrono::steady_clock;

// started: when updateState started the ticker, which is when its pause begins.
void startProgressTimer(const std::shared_ptr<Ticker>& ticker, TickerTimings timings, Clock::time_point started) {
  struct Ended {
    ~Ended() { --liveTickerTasks; }
  } ended;
  // Taking the lock waits until the object that started the ticker has been published,
  // however slow the broker; the pause runs meanwhile, from the ticker's start. Waiting
  // releases statusLock: the pause never holds it.
  std::unique_lock lock(statusLock);
  if (ticker->wake.wait_until(lock, started + timings.pause, [&] { return ticker->stopped; })) return;
  auto nextTick = Clock::now() + timings.period;
  lastTick = wallClockMillis();
  sincePublish = 0;
  for (;;) {
    if (ticker->wake.wait_until(lock, nextTick, [&] { return ticker->stopped; })) return;
    progressTick();
    // Ticks missed while the lock was busy are dropped; the clock reading in
    // progressTick makes up for them.
    const auto now = Clock::now();
    while (nextTick <= now) nextTick += timings.period;
  }
}

void startTicker() {
  auto ticker = std::make_shared<Ticker>();
  ++liveTickerTasks;
  ticker->task = std::thread([ticker, timings = tickerTimings, started = Clock::now()] {
    startProgressTimer(ticker, timings, started);
  });
  progressTicker = std::move(ticker);
}

// Owns the ticker tasks at the package's end: stops a running one and joins them all.
// Defined after the state it uses, so that it goes first.
struct TickerTeardown {
  ~TickerTeardown() {
    {
      std::lock_guard lock(statusLock);
      stopProgressTimer();
    }
    joinStoppedTickers();
  }
} tickerTeardown;

}  // namespace

void updateState(const std::string& state) {
  log.Debug("updateState()", state);
  if (status.playerState != "playing" && state == "playing" && !progressTicker && !shutDown) startTicker();
  if (state != "playing" && state != "seeked") stopProgressTimer();
  status.playerState = state;
}

void stopProgressTimer() {
  if (!progressTicker) return;
  progressTicker->stopped = true;
  progressTicker->wake.notify_all();
  stoppedTasks.push_back(std::move(progressTicker->task));
  progressTicker.reset();
}

void joinStoppedTickers() {
  std::vector<std::thread> tasks;
  {
    std::lock_guard lock(statusLock);
    tasks.swap(stoppedTasks);
  }
  for (auto& task : tasks) task.join();
}

void progressTick() {
  const int64_t now = wallClockMillis();
  if (status.playerState == "playing" || status.playerState == "seeked") {
    const int64_t elapsed = now - lastTick;
    status.trackPosition += elapsed;
    sincePublish += elapsed;
    log.Debug("progressTick() trackPosition:", status.trackPosition);
    lastTick = now;
  }
  if (sincePublish > kPublishAfterMs) {
    updateMqtt();
    sincePublish = 0;
  }
}

void updateMqtt() {
  // Once shut down the gateway has emptied, or is emptying, its topics: nothing new
  // may be retained behind its back.
  if (shutDown) return;
  log.Debug("updateMqtt()");
  const std::pair<const char*, mqtt::Payload> values[] = {
      {"remote_control/v4/spotify/state", status.playerState},
      {"remote_control/v4/spotify/clientId", status.clientId},
      {"remote_control/v4/spotify/clientName", status.clientName},
      {"remote_control/v4/spotify/nowPlaying/length", status.trackLength},
      {"remote_control/v4/spotify/nowPlaying/seekPosition", status.trackPosition},
      {"remote_control/v4/spotify/nowPlaying/song", status.song},
      {"remote_control/v4/spotify/nowPlaying/artist", status.artist},
      {"remote_control/v4/spotify/nowPlaying/album", status.album},
      {"remote_control/v4/spotify/nowPlaying/imageUrl", status.imageUrl},
  };
  for (const auto& [topic, value] : values) mqtt::Publish(topic, value);
}

PlayerStatus snapshot() {
  std::lock_guard lock(statusLock);
  return status;
}

bool tickerRunning() {
  std::lock_guard lock(statusLock);
  return progressTicker != nullptr;
}

int tickerTasks() { return liveTickerTasks; }

}  // namespace librespot::detail
