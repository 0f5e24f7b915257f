// The real binary with a real broker: one value at the reader's limit on the Roon
// socket, of any shape, raises the controller's peak memory by a bounded amount, the
// records it decodes into, the model it leaves and the topics that model publishes
// included. A value beyond the model's limits is refused whole, and the model and its
// topics stay as they were; the largest real model loads within the same bound.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "common/codec/codec.h"
#include "support/controller.h"
#include "support/measure.h"
#include "support/roon_model.h"
#include "support/socket_peer.h"
#include "support/wait.h"

using namespace std::chrono_literals;
using namespace testsupport::controller;
using testsupport::eventually;
using testsupport::statusField;
namespace model = testsupport::roonmodel;
using Clock = std::chrono::steady_clock;

namespace {

// The bound over the peak before the value, whatever it holds.
constexpr long kPeakBoundKb = 64 * 1024;
const std::string kKeepAlive = R"({"tolvane-keep-alive":{}})";
const std::string kZones = kRoot + "roon/Zones/";
constexpr int kRealZonesOfOneValue = 850;

std::string fullValue(const std::string& key, const std::function<std::string(int)>& element,
                      const std::string& open = "", const std::string& close = "") {
  return model::filledList(key, element, codec::kMaxValueBytes, open, close);
}

std::string empty(int) { return "{}"; }

// A 128-byte zone id, and a zone of it whose output has a volume: 29 topics, each
// named with the id.
std::string longId(int i) {
  std::string id = "zone-" + std::to_string(i) + "-";
  id.resize(128, 'x');
  return id;
}
std::string longIdZone(int i) {
  return R"({"zone_id":")" + longId(i) + R"(","display_name":"Z","outputs":[{"output_id":"o","volume":{"type":"number"}}]})";
}

// One value to send, the log line once its message is handled, and, for a value that
// loads zones or outputs, a list topic and an id that it names once the value's
// publishing pass has ended (a list is the last topic the pass hands over).
struct Value {
  std::string text;
  std::string handled;
  std::string list;
  std::string lastId;
  bool decodeError = false;  // refused by the reader, which ends the connection
};

struct Shape {
  const char* name;
  std::function<Value()> value;
};

void PrintTo(const Shape& s, std::ostream* os) { *os << s.name; }

Value refused(std::string text, const char* handled) { return {std::move(text), handled, "", ""}; }

// Empty records build into about 32 bytes per byte of text: the reader refuses such a
// value before any record is decoded, as it refuses any value that would build too much.
Value tooLargeBuilt(std::string text) {
  return {std::move(text), "handleConnection() decode error: value builds into more than", "", "", true};
}

// The zone list and the last of the zones of a value, which all load.
Value loading(const std::vector<std::string>& zones, const std::string& lastId, std::size_t zonesAfter) {
  std::string text = R"({"zones_changed":[)";
  for (std::size_t i = 0; i < zones.size(); ++i) text += (i ? "," : "") + zones[i];
  return {text + "]}", "parseZones() number of zones: " + std::to_string(zonesAfter), kZones + "available", lastId};
}

const Shape kShapes[] = {
    {"EmptyZones", [] { return tooLargeBuilt(fullValue("zones", empty)); }},
    {"ZonesOfDistinctIds",
     [] {
       return refused(fullValue("zones_added", [](int i) { return R"({"zone_id":"z)" + std::to_string(i) + "\"}"; }),
                      "parseZones() unmarshalling json failed:");
     }},
    {"EmptyOutputs", [] { return tooLargeBuilt(fullValue("outputs", empty)); }},
    {"OneZonesEmptyOutputs",
     [] { return tooLargeBuilt(fullValue("zones_changed", empty, R"([{"zone_id":"kept","outputs":)", "}]")); }},
    {"EmptySeekEntries", [] { return tooLargeBuilt(fullValue("zones_seek_changed", empty)); }},
    {"EmptyRemovals", [] { return tooLargeBuilt(fullValue("zones_removed", empty)); }},
    {"PairingWithEmptyRecords",
     [] { return tooLargeBuilt(fullValue("tolvane-roon-paired", empty, R"({"display_name":"Core","extra":)", "}")); }},
    // The most topics the table allows, each named with the longest id.
    {"MostZonesOfLongestIds",
     [] {
       std::vector<std::string> zones;
       for (int i = 0; i < 1023; ++i) zones.push_back(longIdZone(i));
       return loading(zones, longId(1022), 1024);
     }},
    // About as many real zones, each with an output, as one value holds.
    {"RealZonesOfOneValue",
     [] {
       std::vector<std::string> zones;
       for (int i = 0; i < kRealZonesOfOneValue; ++i) zones.push_back(model::zone(i, {}));
       return loading(zones, model::zoneId(kRealZonesOfOneValue - 1), kRealZonesOfOneValue + 1);
     }},
};

class Shapes : public ::testing::Test {
 protected:
  void SetUp() override {
    broker_ = ensureBroker();
    probe_ = std::make_unique<testsupport::MqttProbe>(kBrokerUri, kRoot + "roon/#");
    controller_ = launch();
    ASSERT_TRUE(waitReady(*controller_)) << controller_->output();
    connectRoon();
    // The model before: one zone with an output, and the outputs.
    ASSERT_TRUE(roon_->send(
        R"({"zones":[{"zone_id":"kept","display_name":"Kept","outputs":[{"output_id":"o1","display_name":"Out",)"
        R"("volume":{"type":"number","value":20}}]}],"outputs":[{"output_id":"o1","display_name":"Out"}]})"));
    // The zone list is the pass's last topic.
    available_ = R"([{"name":"Kept","id":"kept"}])";
    ASSERT_TRUE(probe_->waitFor(kZones + "available", *available_, 10s));
  }

  void TearDown() override {
    roon_.reset();
    controller_->signal(SIGTERM);
    auto status = controller_->waitExit(60s);
    EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << (status ? *status : -1);
    if (HasFailure()) {
      for (const auto& line : controller_->lines()) std::fprintf(stderr, "%s\n", line.substr(0, 300).c_str());
    }
  }

  // Sends each value once the one before has been handled and its publishing pass has
  // ended; returns the rise of the peak over the one before the first value, in kB.
  // A pass over hundreds of new zones outlasts the keep-alive period, after which the
  // extension's connection is dropped: the next value goes on a new one.
  long sendAndMeasure(const char* name, const std::vector<Value>& values) {
    const long idleKb = statusField(controller_->pid(), "VmHWM");
    const auto start = Clock::now();
    std::size_t bytes = 0;
    for (const auto& value : values) {
      EXPECT_LE(value.text.size(), codec::kMaxValueBytes);
      if (roon_->closedByServer()) connectRoon();
      const int handledBefore = count(value.handled);
      EXPECT_TRUE(roon_->send(value.text));
      bytes += value.text.size();
      EXPECT_TRUE(eventually([&] { return count(value.handled) > handledBefore; }, 120s)) << value.handled;
      if (!value.list.empty()) {
        // A probe of the list alone: the broker retains thousands of the model's
        // topics, which a probe of them all would be sent again at every look.
        EXPECT_TRUE(eventually(
            [&] {
              auto list = testsupport::MqttProbe::retained(kBrokerUri, value.list, 15s);
              return list && list->find(value.lastId) != std::string::npos;
            },
            120s, 100ms))
            << value.lastId;
      }
      // Objects of one peer are handled in order, each with its pass: a pairing sent
      // after the value reaches its topic once the value's pass has ended.
      const std::string mark = "Mark " + std::to_string(++marks_);
      testsupport::SocketPeer marker(kRoonSocket);
      EXPECT_TRUE(marker.send(R"({"tolvane-roon-paired":{"display_name":")" + mark + "\"}}"));
      EXPECT_TRUE(probe_->waitFor(kRoot + "roon/Roon/serverName", mark, 120s));
    }
    const long peakKb = statusField(controller_->pid(), "VmHWM");
    std::printf("%s: %zu values, %zu bytes, handled in %.1f s; VmHWM %ld kB before, %ld kB after (+%ld kB); "
                "VmRSS %ld kB after\n",
                name, values.size(), bytes, std::chrono::duration<double>(Clock::now() - start).count(), idleKb,
                peakKb, peakKb - idleKb, statusField(controller_->pid(), "VmRSS"));
    return peakKb - idleKb;
  }

  void connectRoon() {
    roon_ = std::make_unique<testsupport::SocketPeer>(kRoonSocket);
    roon_->repeat(kKeepAlive, 500ms);
  }

  int count(const std::string& needle) {
    const std::string out = controller_->output();
    int n = 0;
    for (auto at = out.find(needle); at != std::string::npos; at = out.find(needle, at + needle.size())) ++n;
    return n;
  }

  void expectWithinBound(long riseKb) {
#if !defined(__SANITIZE_ADDRESS__)
    // The sanitizer's allocator keeps freed memory apart for a while, and an emulator's
    // own memory counts with the program's: then the peak says little.
    if (!emulated(controller_->pid())) {
      EXPECT_LT(riseKb, kPeakBoundKb);
    }
#else
    (void)riseKb;
#endif
  }

  std::unique_ptr<testsupport::Broker> broker_;
  std::unique_ptr<testsupport::MqttProbe> probe_;
  std::unique_ptr<testsupport::Process> controller_;
  std::unique_ptr<testsupport::SocketPeer> roon_;
  std::optional<std::string> available_;
  int marks_ = 0;
};

}  // namespace

class EveryShape : public Shapes, public ::testing::WithParamInterface<Shape> {};

TEST_P(EveryShape, OneValueRaisesThePeakWithinTheBound) {
  const Shape& shape = GetParam();
  const Value value = shape.value();
  expectWithinBound(sendAndMeasure(shape.name, {value}));
  // The zone loaded before keeps its topics; a refused value leaves the zone list and
  // the connection as they were.
  EXPECT_EQ(probe_->retainedNow(kZones + "kept/name"), "Kept");
  EXPECT_EQ(probe_->retainedNow(kZones + "kept/volume/value"), "20.0");
  if (value.list.empty()) {
    EXPECT_EQ(roon_->closedByServer(), value.decodeError);
    EXPECT_EQ(controller_->output().find("handleConnection() decode error:") != std::string::npos, value.decodeError);
    EXPECT_EQ(probe_->retainedNow(kZones + "available"), available_);
  }
}

INSTANTIATE_TEST_SUITE_P(Roon, EveryShape, testing::ValuesIn(kShapes), [](const auto& info) { return info.param.name; });

// The largest real model: the table's most zones, each with three outputs, sent as
// values of the reader's limit, and as many outputs as one value holds.
TEST_F(Shapes, LargestRealModelLoadsWithinTheBound) {
  const model::Shape shape{1023, 3};
  std::vector<Value> values;
  std::vector<std::string> zones;
  std::size_t bytes = 0;
  for (int i = 0; i < shape.zones; ++i) {
    std::string zone = model::zone(i, shape);
    if (bytes + zone.size() + 24 > codec::kMaxValueBytes) {
      values.push_back(loading(zones, model::zoneId(i - 1), static_cast<std::size_t>(i) + 1));
      zones.clear();
      bytes = 0;
    }
    bytes += zone.size() + 1;
    zones.push_back(std::move(zone));
  }
  values.push_back(loading(zones, model::zoneId(shape.zones - 1), static_cast<std::size_t>(shape.zones) + 1));
  std::string text = fullValue("outputs", [&](int i) { return model::output(i / 3, i % 3, shape); });
  int outputs = 0;
  for (auto at = text.find("\"output_id\""); at != std::string::npos; at = text.find("\"output_id\"", at + 1)) {
    ++outputs;
  }
  values.push_back({text, "parseOutputs() number of outputs: " + std::to_string(outputs),
                    kRoot + "roon/Outputs/available", model::outputId((outputs - 1) / 3, (outputs - 1) % 3)});
  expectWithinBound(sendAndMeasure("LargestRealModel", values));
  EXPECT_EQ(controller_->output().find("ERROR roon]"), std::string::npos);
  EXPECT_EQ(probe_->retainedNow(kZones + "kept/name"), "Kept");
}
