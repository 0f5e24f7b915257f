#pragma once
// The WebSocket link to the appliance's local web API: greets it, answers its "ping"
// messages and records the appliance state that it reports. Enabled only in the
// production and staging environments.
#include <chrono>
#include <string>
#include <tuple>

#include "common/logger/record.h"

namespace ws {

// The appliance state as the web API reports it.
struct State {
  bool Init = false;
  bool Installation = false;
  bool RequireConfigure = false;
  bool RequireReboot = false;
  bool ConfigureRunning = false;
  bool UpdateAvailable = false;
  bool UpdateInstalling = false;
  bool WebifaceIsUp = false;
  std::string UpdateInfo;

  static constexpr auto fields() {
    return std::tuple{
        logger::Field{"tolvane_init", &State::Init},
        logger::Field{"tolvane_installation", &State::Installation},
        logger::Field{"require_configure", &State::RequireConfigure},
        logger::Field{"require_reboot", &State::RequireReboot},
        logger::Field{"configure_running", &State::ConfigureRunning},
        logger::Field{"update_available", &State::UpdateAvailable},
        logger::Field{"update_installing", &State::UpdateInstalling},
        logger::Field{"webiface_is_up", &State::WebifaceIsUp},
        logger::Field{"update_info", &State::UpdateInfo},
    };
  }
  bool operator==(const State&) const = default;
};

// One message from the web API.
struct msg {
  std::string Type;
  State St;

  static constexpr auto fields() {
    return std::tuple{logger::Field{"type", &msg::Type}, logger::Field{"state", &msg::St}};
  }
};

// ws://localhost:8081/ws
inline constexpr const char* kApiHost = "localhost";
inline constexpr const char* kApiPort = "8081";
inline constexpr const char* kApiTarget = "/ws";
inline constexpr std::chrono::milliseconds kFirstDelay = std::chrono::seconds(5);
inline constexpr std::chrono::milliseconds kRetryDelay = std::chrono::seconds(2);

void init();

// Starts the link to kApiHost:kApiPort on a task of its own when GO_ENV is
// "production" or "staging"; returns at once. The link runs for the life of the process.
void Connect();

}  // namespace ws
