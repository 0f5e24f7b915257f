/*
 * Helpers for serial tests that run the real controller binary against a broker on port 1883.
 * ensureBroker() either starts a broker or reuses one already listening after emptying its
 * retained values. launch() removes old sockets and starts the binary with a prepared environment.
 * waitReady() waits for the subscription log line and both sockets. clearRetained() and
 * retainedLeft() share the one topic filter.
 */
#include "support/controller.h"

#include <filesystem>

#include "support/wait.h"

namespace testsupport::controller {

using namespace std::chrono_literals;

namespace {
const std::string kPrefixFilter = "Tolvane/Controller/#";
}  // namespace

// A non-null result owns the broker, and destroying it stops that broker.
std::unique_ptr<Broker> ensureBroker() {
  if (!portOpen(1883)) return std::make_unique<Broker>(1883);
  clearRetained();  // a broker of someone else's may hold values of an earlier run
  return nullptr;
}

void clearRetained() {
  MqttProbe probe(kBrokerUri, kPrefixFilter);
  // In MQTT, publishing an empty retained payload deletes a topic's retained value, so each topic
  // in the snapshot is emptied.
  for (const auto& [topic, payload] : probe.snapshot()) probe.publish(topic, "", true);
}

std::vector<ProbeMessage> retainedLeft() { return MqttProbe::retainedUnder(kBrokerUri, kPrefixFilter); }

std::unique_ptr<Process> launch(const Env& env, std::optional<unsigned long> openFiles) {
  // Old sockets are removed so that waitReady only sees sockets made by this run.
  std::filesystem::create_directories(kSocketDir);
  std::filesystem::remove(kRoonSocket);
  std::filesystem::remove(kLibrespotSocket);
  Env all{{"GO_DEBUG", "debug"}, {"GO_ENV", std::nullopt}, {"NOTIFY_SOCKET", std::nullopt}};
  // Entries in env replace defaults of the same name; for example {"GO_DEBUG", "info"} overrides
  // "debug".
  for (const auto& [name, value] : env) all[name] = value;
  return std::make_unique<Process>(TOLVANE_CONTROLLER_BIN, all, openFiles);
}

bool waitReady(Process& controller) {
  return controller.waitFor("Subscribing to topic " + kCommandTopic, 15s) && eventually([] {
           return std::filesystem::exists(kRoonSocket) && std::filesystem::exists(kLibrespotSocket);
         });
}

bool emulated(pid_t pid) {
  std::error_code ec;
  // The error_code overload does not throw. If the link cannot be read, exe is empty and the
  // result is false.
  const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  return exe.filename().string().find("qemu") != std::string::npos;
}

}  // namespace testsupport::controller
