// Command forwarding: commands published on the command topic reach the fake
// extension, completed from the zone table.
#include <future>
#include <thread>

#include "bridge_fixture.h"
#include "roon/model.h"

namespace {

using namespace roontest;
using nlohmann::json;

const std::string kCommandTopic = full("remote_control/v4/Control/command");
const std::string kSentinel = R"({"command":"sentinel"})";

class RoonCommand : public BridgeTest {
 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    if (HasFatalFailure()) return;
    roon::parseZones(json::parse(R"([
      {"zone_id":"z1","display_name":"Kitchen","outputs":[
        {"output_id":"o1","display_name":"Amp","volume":{"type":"number","value":20,"is_muted":false}},
        {"output_id":"o2","display_name":"Sub","volume":{"type":"number","is_muted":true}}]},
      {"zone_id":"z2","display_name":"Hall","outputs":[
        {"output_id":"o3","display_name":"Speakers","volume":{"type":"db","is_muted":true}}]},
      {"zone_id":"empty","display_name":"Nothing"}])"));
    extension = &connect();
    extension->repeat(kKeepAlive, 500ms);
    ASSERT_TRUE(commandsReachTheExtension());
  }

  // The gateway logs its subscription before the broker has granted it: only a command
  // that came through shows that the next one will.
  bool commandsReachTheExtension() {
    return probe->commandsArrive(
        kCommandTopic, [&](const std::string& command, auto wait) { return extension->waitForLine(command, wait); });
  }

  // Publishes payload as a remote control would, then a sentinel; returns every line
  // that reached the extension before the sentinel.
  std::vector<std::string> forwarded(const std::string& payload) {
    size_t before = extension->lines().size();
    int sentinels = countLine(*extension, kSentinel) + 1;
    probe->publish(kCommandTopic, payload);
    probe->publish(kCommandTopic, kSentinel);
    EXPECT_TRUE(extension->waitForLine(kSentinel, 5s, sentinels));
    auto lines = extension->lines();
    std::vector<std::string> out;
    for (size_t i = before; i < lines.size() && lines[i] != kSentinel; ++i) out.push_back(lines[i]);
    return out;
  }

  testsupport::SocketPeer* extension = nullptr;
};

struct Forwarded {
  const char* name;
  std::string payload;
  std::string sent;
};

TEST_F(RoonCommand, ForwardsCommandsCompletedFromTheZoneTable) {
  const std::vector<Forwarded> cases = {
      {"set_volume gets the first output, keys sorted",
       R"({"zone_id":"z1","command":"set_volume","how":"absolute","value":50.0})",
       R"({"command":"set_volume","how":"absolute","output":"o1","value":50,"zone_id":"z1"})"},
      {"mute_volume gets the model's mute state, not the sender's",
       R"({"command":"mute_volume","zone_id":"z1","is_muted":true})",
       R"({"command":"mute_volume","is_muted":false,"output":"o1","zone_id":"z1"})"},
      {"mute_volume of a muted output", R"({"command":"mute_volume","zone_id":"z2"})",
       R"({"command":"mute_volume","is_muted":true,"output":"o3","zone_id":"z2"})"},
      {"toggle_standby replaces the sender's output", R"({"command":"toggle_standby","zone_id":"z2","output":"x"})",
       R"({"command":"toggle_standby","output":"o3","zone_id":"z2"})"},
      {"other letter case is a foreign command", R"({"command":"Set_Volume","zone_id":"nowhere"})",
       R"({"command":"Set_Volume","zone_id":"nowhere"})"},
      {"a number as command", R"({"command":5})", R"({"command":5})"},
      {"a foreign command for an unknown zone", R"({"command":"play","zone_id":"nowhere","output":"x"})",
       R"({"command":"play","output":"x","zone_id":"nowhere"})"},
      {"nested objects sorted too", R"({"command":"x","b":{"z":1,"a":[true,null,{"y":2,"c":3}]},"a":"é"})",
       R"({"a":"é","b":{"a":[true,null,{"c":3,"y":2}],"z":1},"command":"x"})"},
      {"numbers as ECMAScript writes them", R"({"command":"x","a":0.0000001,"b":1e23,"c":1E2,"d":-0.5,"e":123456789012})",
       R"({"a":1e-7,"b":1e+23,"c":100,"command":"x","d":-0.5,"e":123456789012})"},
      {"escapes", "{\"command\":\"x\",\"t\":\"<a & b>\\\"\\\\\\n\\t\\u0001\\u2028\"}",
       "{\"command\":\"x\",\"t\":\"\\u003ca \\u0026 b\\u003e\\\"\\\\\\n\\t\\u0001\\u2028\"}"},
      {"bytes that are not UTF-8", "{\"command\":\"x\",\"t\":\"a\xff" "b\"}",
       "{\"command\":\"x\",\"t\":\"a\xEF\xBF\xBD" "b\"}"},
      {"the later of two equal keys", R"({"command":"x","v":1,"v":2})", R"({"command":"x","v":2})"},
      {"blanks around the object", " \n {\"command\":\"x\"} \n", R"({"command":"x"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(forwarded(c.payload), std::vector<std::string>{c.sent}) << c.name;
    EXPECT_TRUE(cap.waitFor("DEBUG roon] commandHandler() raw: " + c.sent)) << c.name;
  }
  EXPECT_TRUE(cap.waitFor("DEBUG roon] commandHandler() received command set_volume"));
}

struct Refused {
  const char* name;
  std::string payload;
  std::string log;
};

TEST_F(RoonCommand, RefusesWhatItCannotForward) {
  const std::vector<Refused> cases = {
      {"zone command without zone_id", R"({"command":"set_volume","value":3})",
       "WARN  roon] commandHandler() message is missing zone_id"},
      {"unknown zone", R"({"command":"set_volume","zone_id":"nowhere"})",
       "WARN  roon] commandHandler() cannot find zone nowhere"},
      {"zone id that is a number", R"({"command":"toggle_standby","zone_id":7})",
       "WARN  roon] commandHandler() cannot find zone 7"},
      {"zone id that is null", R"({"command":"toggle_standby","zone_id":null})",
       "WARN  roon] commandHandler() cannot find zone <nil>"},
      {"zone without outputs", R"({"command":"mute_volume","zone_id":"empty"})",
       "WARN  roon] commandHandler() zone has no output: empty"},
      {"an array", R"([{"command":"x"}])", "ERROR roon] commandHandler() unmarshalling json failed: cannot decode array"},
      {"plain text", "hello", "ERROR roon] commandHandler() unmarshalling json failed: [json.exception.parse_error"},
      {"two values", R"({"command":"x"} {"command":"y"})",
       "ERROR roon] commandHandler() unmarshalling json failed: [json.exception.parse_error"},
      {"empty payload", "", "ERROR roon] commandHandler() unmarshalling json failed: [json.exception.parse_error"},
      {"a number beyond the double range", R"({"command":1e400})",
       "ERROR roon] commandHandler() unmarshalling json failed: [json.exception.out_of_range"},
      {"null", "null", "ERROR roon] commandHandler() message does not contain a command"},
      {"no command", R"({"zone_id":"z1"})", "ERROR roon] commandHandler() message does not contain a command"},
      // Nesting that once overflowed the stack of the writer and of the log's text form.
      {"30000 levels", "{\"command\":" + std::string(30000, '[') + std::string(30000, ']') + "}",
       "ERROR roon] commandHandler() unmarshalling json failed: exceeded max depth of 10000"},
      {"zone id 9999 levels deep", R"({"command":"set_volume","zone_id":)" + std::string(9999, '[') + std::string(9999, ']') + "}",
       "WARN  roon] commandHandler() cannot find zone " + std::string(9999, '[') + std::string(9999, ']')},
      {"byte-order mark", "\xEF\xBB\xBF{\"command\":\"x\"}",
       "ERROR roon] commandHandler() unmarshalling json failed: [json.exception.parse_error.101] parse error at line 1, "
       "column 1: syntax error while parsing value - unexpected byte-order mark"},
  };
  for (const auto& c : cases) {
    int before = cap.count(c.log);
    EXPECT_EQ(forwarded(c.payload), std::vector<std::string>{}) << c.name;
    // The log reaches the capture on a task of its own: wait for the line.
    EXPECT_TRUE(cap.waitFor(c.log, 5s, before + 1)) << c.name;
    EXPECT_EQ(cap.count(c.log), before + 1) << c.name;
  }
  EXPECT_TRUE(cap.waitFor("DEBUG roon] commandHandler() received command toggle_standby"));
}

TEST_F(RoonCommand, ReadsTheZoneAsTheLastZoneMessageReportedIt) {
  extension->send(R"({"zones_changed":[{"zone_id":"z1","display_name":"Kitchen","outputs":[
      {"output_id":"o9","volume":{"is_muted":true}}]}]})");
  ASSERT_TRUE(cap.waitFor("DEBUG roon] parser() 'zones_changed' msg"));
  // The output table plays no part.
  extension->send(R"({"outputs":[{"output_id":"o1","zone_id":"z1","volume":{"is_muted":false}}]})");
  ASSERT_TRUE(cap.waitFor("INFO  roon] parseOutputs() number of outputs: 1"));
  EXPECT_EQ(forwarded(R"({"command":"mute_volume","zone_id":"z1"})"),
            std::vector<std::string>{R"({"command":"mute_volume","is_muted":true,"output":"o9","zone_id":"z1"})"});
}

TEST_F(RoonCommand, ReachesEveryPeerAndIsLostWithoutOne) {
  auto& second = connect();
  second.repeat(kKeepAlive, 500ms);
  EXPECT_EQ(forwarded(R"({"command":"next"})"), std::vector<std::string>{R"({"command":"next"})"});
  EXPECT_TRUE(second.waitForLine(R"({"command":"next"})"));

  second.close();
  extension->close();
  ASSERT_TRUE(cap.waitFor("connectionHandler() connected: false", 5s, 2));
  probe->publish(kCommandTopic, R"({"command":"lost"})");
  EXPECT_TRUE(cap.waitFor(R"(DEBUG roon] commandHandler() raw: {"command":"lost"})"));
}

// The listener is subscribed before the gateway's first connection, which here
// completes before Start: its commands are forwarded all the same.
TEST_F(RoonCommand, FirstConnectionBeforeStartSubscribesTheCommandTopic) {
  ASSERT_TRUE(cap.waitFor("INFO  roon] Start()"));
  ASSERT_TRUE(cap.waitFor("INFO  roon] mqttConnected()"));
  auto lines = cap.lines();
  auto at = [&](const std::string& text) {
    return std::find_if(lines.begin(), lines.end(), [&](const auto& l) { return l.find(text) != std::string::npos; });
  };
  EXPECT_LT(at("INFO  roon] received 'MqttConnected' signal..."), at("INFO  roon] Start()"));
  EXPECT_LT(at("INFO  roon] mqttConnected()"), at("INFO  roon] Start()"));
  EXPECT_TRUE(cap.waitFor("Subscribing to topic Tolvane/Controller/remote_control/v4/Control/command"));
  EXPECT_EQ(forwarded(R"({"command":"play"})"), std::vector<std::string>{R"({"command":"play"})"});
}

TEST_F(RoonCommand, ForwardsOnceAfterThreeConnections) {
  // While the broker is away a publishing pass waits for it, and the extension's
  // keep-alives behind it: an extension connected meanwhile would be timed out.
  extension->close();
  ASSERT_TRUE(cap.waitFor("connectionHandler() connected: false"));
  // Nothing is published while the broker is away: every publishing pass has ended.
  ASSERT_TRUE(probe->waitFor(full("remote_control/v4/roon/Zones/available"),
                             R"([{"name":"Nothing","id":"empty"}, {"name":"Kitchen","id":"z1"}, )"
                             R"({"name":"Hall","id":"z2"}])"));
  ASSERT_TRUE(testsupport::eventually([&] {
    return countExact("DEBUG roon] updateMqtt()") == cap.count("DEBUG roon] updateMqtt() available zones:");
  }));
  for (int connection = 2; connection <= 3; ++connection) {
    broker.stop();
    ASSERT_TRUE(cap.waitFor("connectionLostHandler() disconnected!", 10s, connection - 1));
    broker.start();
    // A reconnection attempt that reached the stopping broker waits out the client's
    // 30 s connect time-out before the next one.
    ASSERT_TRUE(cap.waitFor("INFO  roon] mqttConnected()", 45s, connection));
  }
  extension = &connect();
  extension->repeat(kKeepAlive, 500ms);
  // The subscription travels to the broker after the signal; a command published
  // before it arrives would be lost.
  probe = std::make_unique<testsupport::MqttProbe>(broker.uri(), full("remote_control/v4/roon/#"));
  ASSERT_TRUE(commandsReachTheExtension());
  EXPECT_EQ(forwarded(R"({"command":"once"})"), std::vector<std::string>{R"({"command":"once"})"});
  EXPECT_EQ(cap.count("INFO  roon] mqttConnected()"), 3);
}

// A zone removal empties its topics at the broker while it holds the zone table; a
// command that arrives meanwhile waits for the table without holding up the
// acknowledgements the removal waits for.
TEST_F(RoonCommand, CommandDuringAZoneRemovalWaitsWithoutDeadlock) {
  // The zones are handed over while no extension is there: where the controller runs
  // many times slower, that outlasts the keep-alive deadline of one that is.
  extension->close();
  ASSERT_TRUE(cap.waitFor("connectionHandler() connected: false"));
  json zones = json::array();
  for (int i = 0; i < 40; ++i) {
    zones.push_back({{"zone_id", "gone" + std::to_string(i)}, {"display_name", "Zone " + std::to_string(i)}});
  }
  roon::parseZones(zones);
  roon::updateMqtt();
  ASSERT_TRUE(probe->waitFor(full("remote_control/v4/roon/Zones/gone39/name"), "Zone 39", 20s));
  extension = &connect();
  extension->repeat(kKeepAlive, 500ms);
  ASSERT_TRUE(commandsReachTheExtension());

  // Frozen, the broker acknowledges nothing: the removal waits with the zone table
  // held, and the command waits in the remote control's socket until the thaw. The
  // removal's prefix matches every zone above, so hundreds of acknowledgements are
  // still to come when the command arrives.
  broker.freeze();
  auto removal = std::async(std::launch::async, [] { roon::parseZonesRemoved(json::parse(R"(["gone"])")); });
  ASSERT_TRUE(cap.waitFor("INFO  roon] parseZonesRemoved() removing gone"));
  ASSERT_TRUE(cap.waitFor("INFO  mqtt] InvalidateCacheLine() remote_control/v4/roon/Zones/gone"));
  auto command = std::async(std::launch::async, [&] {
    probe->publish(kCommandTopic, R"({"command":"set_volume","zone_id":"z1","value":1})");
  });
  std::this_thread::sleep_for(300ms);
  broker.thaw();

  // The broker has taken the command, and sends it on at once, while the removal
  // still has most of its acknowledgements to wait for.
  ASSERT_EQ(command.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(removal.wait_for(0s), std::future_status::timeout);
  ASSERT_EQ(removal.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(cap.waitFor("INFO  roon] parseZonesRemoved() number of zones: 43"));
  EXPECT_TRUE(extension->waitForLine(R"({"command":"set_volume","output":"o1","value":1,"zone_id":"z1"})", 10s));
  EXPECT_EQ(retained("remote_control/v4/roon/Zones/gone7/name"), std::nullopt);
}

}  // namespace
