// Command forwarding: remote controls publish command objects on one topic; the three
// zone commands are completed from the zone table and every command goes to the
// extension.
#include "common/codec/codec.h"
#include "roon/bridge.h"
#include "roon/internal.h"
#include "roon/model.h"

namespace roon {

using namespace detail;

namespace {

bool isZoneCommand(const nlohmann::json& command) {
  return command == "set_volume" || command == "mute_volume" || command == "toggle_standby";
}

void forward(State& s, const std::string& payload) REQUIRES(s.zonesLock, s.outputsLock) {
  const logger::Logger& log = s.log;
  nlohmann::json object;
  if (auto err = codec::read(payload, object)) {
    log.Error("commandHandler() unmarshalling json failed:", *err);
    return;
  }
  if (object.is_null()) object = nlohmann::json::object();
  if (!object.is_object()) {
    log.Error("commandHandler() unmarshalling json failed:", "cannot decode " + std::string(object.type_name()) +
                                                                 " into an object of commands");
    return;
  }

  auto command = object.find("command");
  if (command == object.end()) {
    log.Error("commandHandler() message does not contain a command");
    return;
  }
  log.Debug("commandHandler() received command", *command);

  if (isZoneCommand(*command)) {
    bool mute = *command == "mute_volume";
    auto zoneId = object.find("zone_id");
    if (zoneId == object.end()) {
      log.Warn("commandHandler() message is missing zone_id");
      return;
    }
    auto zone = zoneId->is_string() ? s._roonZones.find(zoneId->get_ref<const std::string&>()) : s._roonZones.end();
    if (zone == s._roonZones.end()) {
      log.Warn("commandHandler() cannot find zone", *zoneId);
      return;
    }
    if (zone->second.Outputs.empty()) {
      log.Warn("commandHandler() zone has no output:", *zoneId);
      return;
    }
    const RoonZoneOutput& output = zone->second.Outputs.front();
    object["output"] = output.OutputId;
    if (mute) object["is_muted"] = output.Volume.IsMuted;
  }

  // The writer cannot fail: a parsed value holds no number that it cannot write.
  std::string text = codec::encode(object);
  auto udsServer = server();
  if (!udsServer) return;
  udsServer->Send(text);
  log.Debug("commandHandler() raw:", text);
}

}  // namespace

namespace detail {

void listenForConnections() {
  // A process without the gateway has no connections to answer.
  if (!mqtt::MqttConnected) return;
  mqtt::MqttConnected->SubscribeLogged(state().log, mqttConnected);
}

}  // namespace detail

void mqttConnected() {
  state().log.Info("mqttConnected()");
  mqtt::Subscribe(kCommandTopic, commandHandler);
}

void commandHandler(mqtt::iasync_client&, mqtt::const_message_ptr message) {
  State& s = state();
  locks::UniqueLock zones(s.zonesLock);
  locks::UniqueLock outputs(s.outputsLock);
  forward(s, message->get_payload_str());
  zones.unlock();
  outputs.unlock();
}

}  // namespace roon
