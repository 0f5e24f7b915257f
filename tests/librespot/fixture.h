#pragma once
// The bridge with its debug lines on, its log captured and a socket path of its own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "common/application/application.h"
#include "common/logger/logger.h"
#include "common/runtime/runtime.h"
#include "common/signals/signals.h"
#include "librespot/internal.h"
#include "librespot/librespot.h"
#include "mqtt/internal.h"
#include "mqtt/mqtt.h"
#include "support/log_capture.h"
#include "support/unix_peer.h"
#include "support/wait.h"
#include "uds/uds.h"
#include "support/frame.h"

namespace testsupport {

class LibrespotTest : public ::testing::Test {
 protected:
  // brokerUri: where the gateway will connect once mqtt::Start() runs.
  void SetUp() override { setUpBridge(mqtt::kBroker); }

  void setUpBridge(const std::string& brokerUri) {
    // Debug lines carry most of what the bridge does.
    testsupport::initFrame();
    // The process's "SHUTDOWN" signal outlives a test: earlier tests' listeners go.
    application::ShutdownSignal->core().Reset();
    uds::init();
    mqtt::init(brokerUri);
    librespot::init();
  }

  // Stops the ticker before the package's state goes away.
  void TearDown() override { librespot::detail::shutdown(); }

  std::string socketPath() const { return dir_.file("librespot.sock"); }

  static void send(std::string_view text) { librespot::detail::parser(nlohmann::json::parse(text)); }
  static librespot::detail::PlayerStatus status() { return librespot::detail::snapshot(); }

  // Returns once every line logged before it has been captured.
  void sync() { ASSERT_TRUE(cap.sync()); }

  // The bridge's lines that read text; a text ending in "*" matches every line that
  // begins with the rest, such as a failure text followed by the decoder's.
  int countLines(std::string_view text) {
    const bool prefix = text.ends_with('*');
    if (prefix) text.remove_suffix(1);
    const std::string needle = "librespot] " + std::string(text);
    int n = 0;
    for (const auto& line : cap.lines()) {
      auto at = line.find(needle);
      if (at != std::string::npos && (prefix || at + needle.size() == line.size())) ++n;
    }
    return n;
  }
  int publishes() { return countLines("updateMqtt()"); }

  LogCapture cap;

 private:
  TempDir dir_;
};

}  // namespace testsupport
