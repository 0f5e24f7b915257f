#pragma once
// The Spotify Connect bridge: turns librespot's player events into a player status,
// advances the track position while playing and publishes nine values of the status
// under "remote_control/v4/spotify/".
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace librespot {

inline constexpr const char* kSocketPath = "/tmp/.tolvane/controller/librespot.sock";

// The position ticker: a pause before counting starts, then a tick every period.
struct TickerTimings {
  std::chrono::milliseconds pause{200};
  std::chrono::milliseconds period{100};
};

void init();

// Subscribes the "SHUTDOWN" and "MqttConnected" listeners and makes the socket server
// on path. Needs mqtt::init() and application::GetInstance() first.
void Start(const std::string& path = kSocketPath, TickerTimings timings = {});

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
