#pragma once
// The bridge frame and command forwarding: the extension's socket, the dispatcher,
// the keep-alive, the requests and the command topic. Internal to the roon package,
// whose state is in internal.h.
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <tuple>

#include "common/logger/record.h"
#include "mqtt/mqtt.h"
#include "uds/uds.h"

namespace roon {

// The extension sends its keep-alive at least this often, from its connect on.
inline constexpr std::chrono::seconds kKeepAlivePeriod{2};
// From a "zones_added" message to the zone and output requests it leads to.
inline constexpr std::chrono::seconds kRequestDelay{2};
// The least time, in seconds, between two requests of one kind.
inline constexpr double kRequestInterval = 2.0;
// Relative to the gateway's prefix.
inline constexpr const char* kCommandTopic = "remote_control/v4/Control/command";

// A request to the extension.
struct _command_msg {
  std::string Command;
  static constexpr auto fields() { return std::tuple{logger::Field{"command", &_command_msg::Command}}; }
};

// The socket server's callbacks, on the reader task of the peer concerned.
void parser(nlohmann::json msg);
void connectionHandler(bool connected);
// Run by the "SHUTDOWN" listener: stops the socket server.
void shutdown();

// The keep-alive: one deadline shared by every peer.
void startKeepAliveTimer();
void stopKeepAliveTimer();
void resetKeepAliveTimer();
void keepAliveTimerTimeout();

// Each sends one request to every peer unless one of its kind passed less than
// kRequestInterval ago.
void get_zones();
void get_outputs();

// Run after every broker connection: subscribes the command topic.
void mqttConnected();
// The command topic's handler, on the gateway's delivery task.
void commandHandler(mqtt::iasync_client& client, mqtt::const_message_ptr message);

namespace detail {

// The bridge's socket server; null before roon::Start and when it could not be made.
std::shared_ptr<uds::UdsServer> server();

// Subscribes the "MqttConnected" listener; run by roon::init, before the gateway can
// connect, so that no connection goes unanswered.
void listenForConnections();

// Ends the keep-alive waiter and the delayed requests' task, after a running action.
void stopTimers();

}  // namespace detail

}  // namespace roon
