#pragma once
// The Roon bridge: what the Roon extension reports, published as retained MQTT topics.
// The package's public header; its internals are in internal.h, model.h and bridge.h.

#include <string>

namespace roon {

// Where the Roon extension connects.
inline constexpr const char* kSocketPath = "/tmp/.tolvane/controller/roon.sock";

// Makes the module logger "roon" and the empty model; once, before any task of the
// bridge runs. It also subscribes the "MqttConnected" listener, so it runs after
// mqtt::init and before the gateway can connect.
void init();

// Subscribes the bridge's "SHUTDOWN" listener and makes the socket server for the
// Roon extension; returns once the server listens (or could not be made). Once, on a
// task of its own. The path is a seam for tests.
void Start(const std::string& path = kSocketPath);

}  // namespace roon
