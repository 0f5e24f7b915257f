#pragma once
// The Spotify Connect bridge: turns librespot's player events into a player status,
// advances the track position while playing and publishes nine values of the status
// under "remote_control/v4/spotify/". The package's public header; its internals are
// in internal.h.
#include <string>

namespace librespot {

inline constexpr const char* kSocketPath = "/tmp/.tolvane/controller/librespot.sock";

// Makes the module logger "librespot" and a fresh status; once, before any task of
// the bridge runs.
void init();

// Subscribes the "SHUTDOWN" and "MqttConnected" listeners and makes the socket server
// on path. Needs mqtt::init() and application::GetInstance() first.
void Start(const std::string& path = kSocketPath);

}  // namespace librespot
