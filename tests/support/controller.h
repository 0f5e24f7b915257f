#pragma once
// The controller as the appliance runs it: the real binary on its fixed socket paths,
// talking to a broker on port 1883. Only *_serial_test.cpp files may use it.
#include <sys/types.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/broker.h"
#include "support/mqtt_probe.h"
#include "support/process.h"

namespace testsupport::controller {

inline constexpr const char* kSocketDir = "/tmp/.tolvane/controller";
inline constexpr const char* kRoonSocket = "/tmp/.tolvane/controller/roon.sock";
inline constexpr const char* kLibrespotSocket = "/tmp/.tolvane/controller/librespot.sock";
inline constexpr const char* kBrokerUri = "tcp://127.0.0.1:1883";
inline const std::string kRoot = "Tolvane/Controller/remote_control/v4/";
inline const std::string kCommandTopic = "Tolvane/Controller/remote_control/v4/Control/command";

using Env = std::map<std::string, std::optional<std::string>>;

// A broker started on port 1883, or null when one listens there already; the values
// an earlier run left retained at that one under the controller's prefix are emptied.
std::unique_ptr<Broker> ensureBroker();

// Empties every value retained under "Tolvane/Controller/".
void clearRetained();

// What a new subscriber to "Tolvane/Controller/#" receives: the values still retained.
std::vector<ProbeMessage> retainedLeft();

// Starts the binary with debug lines on, without the web-API link and without a
// service manager; env is applied on top of that, and openFiles limits its open
// descriptors. Sockets of an earlier run go first.
std::unique_ptr<Process> launch(const Env& env = {}, std::optional<unsigned long> openFiles = std::nullopt);

// True once the controller has logged its subscription to the command topic and made
// both sockets. The broker may not have granted that subscription yet: a test that
// publishes commands proves it first with MqttProbe::commandsArrive.
bool waitReady(Process& controller);

// True when the process runs under an emulator (the armhf build under qemu), whose own
// memory counts with the program's.
bool emulated(pid_t pid);

}  // namespace testsupport::controller
