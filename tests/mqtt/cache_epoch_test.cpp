// The gateway's cache epoch: it changes exactly when a removal forgets a topic.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <functional>
#include <string>

#include "common/application/application.h"
#include "common/runtime/runtime.h"
#include "common/signals/signals.h"
#include "mqtt/internal.h"
#include "mqtt/mqtt.h"

namespace {

class MqttCacheEpoch : public testing::Test {
 protected:
  // GO_DEBUG is removed before the runtime, signals and application modules are initialised, and
  // the gateway is initialised last.
  void SetUp() override {
    ::unsetenv("GO_DEBUG");
    runtime::init();
    signals::init();
    application::init();
    application::GetInstance();
    // Never started: every publish fails at once, and is remembered all the same.
    mqtt::init("tcp://127.0.0.1:1");
  }
};

TEST_F(MqttCacheEpoch, ChangesOnlyWhenARemovalForgetsATopic) {
  struct Step {
    const char* what;
    std::function<void()> run;
    bool changes;
  };
  // The steps share one cache and run in order, each relying on what the earlier ones left: the
  // second "a/" removal finds nothing because the first already forgot "a/x", and the last full
  // removal finds the cache the one before it emptied.
  const Step steps[] = {
      {"removal from an empty cache", [] { mqtt::InvalidateCacheLine("a"); }, false},
      {"first value", [] { mqtt::Publish("a/x", mqtt::Payload(std::string("1"))); }, false},
      {"changed value", [] { mqtt::Publish("a/x", mqtt::Payload(int32_t{1})); }, false},
      {"prefix matching nothing", [] { mqtt::InvalidateCacheLine("b"); }, false},
      {"prefix matching a topic", [] { mqtt::InvalidateCacheLine("a/"); }, true},
      {"same prefix again", [] { mqtt::InvalidateCacheLine("a/"); }, false},
      {"value for a full removal", [] { mqtt::Publish("c", mqtt::Payload(true)); }, false},
      {"full removal", [] { mqtt::InvalidateCache(); }, true},
      {"full removal of an empty cache", [] { mqtt::InvalidateCache(); }, false},
  };
  for (const auto& step : steps) {
    uint64_t before = mqtt::CacheEpoch();
    step.run();
    // The check is only whether the epoch moved, not by how much.
    EXPECT_EQ(mqtt::CacheEpoch() != before, step.changes) << step.what;
  }
}

}  // namespace
