#include "mqtt/internal.h"
#include "mqtt/mqtt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "common/application/application.h"
#include "common/logger/logger.h"
#include "common/runtime/runtime.h"
#include "common/signals/signals.h"
#include "support/broker.h"
#include "support/delay_proxy.h"
#include "support/log_capture.h"
#include "support/mqtt_probe.h"
#include "support/wait.h"
#include "support/frame.h"

using namespace std::chrono_literals;
using testsupport::eventually;
using testsupport::MqttProbe;

namespace {

constexpr auto kLong = 20s;
// The shut-down must end within this whatever the broker does.
constexpr auto kShutdownLimit = 3s;

// Handlers may still run after a test's body has ended, until the process exits: what
// they touch lives as long.
std::atomic<int> connections{0};

std::string full(const std::string& topic) { return mqtt::kTopicPrefix + topic; }

std::chrono::milliseconds elapsedSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
}

class MqttGateway : public ::testing::Test {
 protected:
  // behindProxy: the gateway reaches the broker through a proxy that can delay, hold
  // back or cut the connection.
  explicit MqttGateway(bool brokerUp = true, bool behindProxy = false) : broker(0, brokerUp) {
    if (behindProxy) proxy = std::make_unique<testsupport::DelayProxy>(broker.port());
  }

  void SetUp() override {
    testsupport::initFrame();
    mqtt::init(proxy ? proxy->uri() : broker.uri());
    connections = 0;
    mqtt::MqttConnected->Subscribe([](const typedsignal::Context&, const std::string&) { ++connections; });
  }

  void start() { mqtt::Start(200ms); }
  void startConnected() {
    start();
    ASSERT_TRUE(eventually([&] { return connections == 1; }, kLong));
  }

  // The retained values (relative topic to text) that a new subscriber gets. A client
  // connecting beside the gateway's takes up to about 2 s with the client library, so
  // tests make few of them.
  std::map<std::string, std::string> retainedValues() {
    std::map<std::string, std::string> values;
    for (const auto& m : MqttProbe::retainedUnder(broker.uri(), full("#"))) {
      values[m.topic.substr(std::string(mqtt::kTopicPrefix).size())] = m.payload;
    }
    return values;
  }

  // Waits until the log shows a line written after everything logged so far.
  void settleLog() {
    static int n = 0;
    std::string marker = "log-marker-" + std::to_string(++n);
    logger::New("test").Info(marker);
    ASSERT_TRUE(cap.waitFor(marker));
  }

  // Emits "SHUTDOWN" and returns how long its listeners took.
  std::chrono::milliseconds shutDown() {
    auto t0 = std::chrono::steady_clock::now();
    application::ShutdownSignal->Emit("");
    return elapsedSince(t0);
  }

  testsupport::LogCapture cap;
  testsupport::Broker broker;
  std::unique_ptr<testsupport::DelayProxy> proxy;
};

class MqttGatewayBrokerDown : public MqttGateway {
 protected:
  MqttGatewayBrokerDown() : MqttGateway(false) {}
};

class MqttGatewayBehindProxy : public MqttGateway {
 protected:
  MqttGatewayBehindProxy() : MqttGateway(true, true) {}
};

TEST_F(MqttGateway, CacheSendsAValueOnlyWhenKindOrValueChanged) {
  startConnected();
  MqttProbe watch(broker.uri(), full("#"));
  mqtt::Publish("t/text", std::string("hello"));
  mqtt::Publish("t/text", std::string("hello"));
  // Sent alike, but each of another kind than the one before.
  mqtt::Publish("n", int32_t{5});
  mqtt::Publish("n", int64_t{5});
  mqtt::Publish("n", std::string("5"));
  mqtt::Publish("n", std::string("5"));
  mqtt::Publish("n", int32_t{5});
  mqtt::Publish("marker", true);
  ASSERT_TRUE(watch.waitFor(full("marker"), "true"));
  EXPECT_EQ(watch.messagesOn(full("t/text")).size(), 1u);
  auto n = watch.messagesOn(full("n"));
  ASSERT_EQ(n.size(), 4u);
  for (const auto& m : n) EXPECT_EQ(m.payload, "5");
  settleLog();
  EXPECT_EQ(cap.count("DEBUG mqtt] cacheTopic() update topic t/text"), 1);
  EXPECT_EQ(cap.count("DEBUG mqtt] Publish() t =  t/text , payload = hello"), 1);
}

TEST_F(MqttGateway, EachKindIsSentAsItsText) {
  startConnected();
  MqttProbe watch(broker.uri(), full("#"));
  const std::vector<std::pair<mqtt::Payload, std::string>> cases = {
      {std::string("abc"), "abc"},
      {int32_t{-7}, "-7"},
      {int32_t{0}, "0"},
      {uint32_t{4294967295u}, "4294967295"},
      {int64_t{-5000000000}, "-5000000000"},
      {int64_t{5000000000}, "5000000000"},
      {true, "true"},
      {false, "false"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) mqtt::Publish("kind/" + std::to_string(i), cases[i].first);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_TRUE(watch.waitFor(full("kind/" + std::to_string(i)), cases[i].second)) << "case " << i;
  }
  EXPECT_EQ(retainedValues().size(), cases.size());
}

TEST_F(MqttGateway, EmptyTextIsAZeroLengthRetainedMessage) {
  startConnected();
  MqttProbe watch(broker.uri(), full("#"));
  mqtt::Publish("e", std::string("x"));
  mqtt::Publish("e", std::string());
  mqtt::Publish("e", std::string());
  mqtt::Publish("marker", true);
  ASSERT_TRUE(watch.waitFor(full("marker"), "true"));
  auto sent = watch.messagesOn(full("e"));
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].payload, "");
  EXPECT_EQ(retainedValues(), (std::map<std::string, std::string>{{"marker", "true"}}));
}

TEST_F(MqttGateway, InvalidateCacheLineIsAPlainPrefixTest) {
  startConnected();
  MqttProbe watch(broker.uri(), full("#"));
  const std::string root = "remote_control/v4/roon/Zones/";
  for (const auto* t : {"ab/name", "abc/name", "b/name"}) mqtt::Publish(root + t, std::string(t));

  mqtt::InvalidateCacheLine(root + "ab");
  ASSERT_TRUE(watch.waitFor(full(root + "ab/name"), ""));
  ASSERT_TRUE(watch.waitFor(full(root + "abc/name"), ""));
  mqtt::InvalidateCacheLine(root + "nothing");
  settleLog();
  EXPECT_EQ(cap.count("INFO  mqtt] InvalidateCacheLine() " + root + "ab"), 2);
  EXPECT_EQ(cap.count("InvalidateCacheLine()"), 2);
  EXPECT_EQ(cap.count("PublishZero() to: " + root), 2);
  EXPECT_EQ(watch.last(full(root + "b/name")), "b/name");

  // A prefix equal to a topic; forgotten values are sent again.
  mqtt::InvalidateCacheLine(root + "b/name");
  ASSERT_TRUE(watch.waitFor(full(root + "b/name"), ""));
  mqtt::Publish(root + "ab/name", std::string("ab/name"));
  mqtt::Publish(root + "b/name", std::string("b/name"));
  EXPECT_TRUE(watch.waitFor(full(root + "ab/name"), "ab/name"));
  EXPECT_TRUE(watch.waitFor(full(root + "b/name"), "b/name"));
}

TEST_F(MqttGateway, SubscriptionHandlerGetsMessagesInOrder) {
  startConnected();
  struct Received {
    std::mutex mu;
    std::vector<std::string> got;
  };
  auto received = std::make_shared<Received>();
  auto& mu = received->mu;
  auto& got = received->got;
  mqtt::Subscribe("remote_control/v4/Control/command",
                  [received](mqtt::iasync_client&, mqtt::const_message_ptr message) {
                    std::lock_guard lock(received->mu);
                    received->got.push_back(message->to_string());
                  });
  EXPECT_TRUE(
      cap.waitFor("INFO  mqtt] Subscribing to topic Tolvane/Controller/remote_control/v4/Control/command"));
  MqttProbe probe(broker.uri(), "none");
  // The subscription is made asynchronously: repeat the first message until it arrives.
  ASSERT_TRUE(eventually(
      [&] {
        probe.publish(full("remote_control/v4/Control/command"), "first");
        std::lock_guard lock(mu);
        return !got.empty();
      },
      kLong, 100ms));
  for (int i = 0; i < 30; ++i) probe.publish(full("remote_control/v4/Control/command"), std::to_string(i));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return !got.empty() && got.back() == "29";
  }));
  std::lock_guard lock(mu);
  std::erase(got, "first");
  std::vector<std::string> want;
  for (int i = 0; i < 30; ++i) want.push_back(std::to_string(i));
  EXPECT_EQ(got, want);
}

TEST_F(MqttGateway, WildcardSubscriptionsReachTheirHandlers) {
  startConnected();
  struct Seen {
    std::mutex mu;
    std::set<std::string> entries;
    bool has(const std::string& e) {
      std::lock_guard lock(mu);
      return entries.count(e) > 0;
    }
  };
  auto seen = std::make_shared<Seen>();
  auto recorder = [seen](std::string name) {
    return [seen, name](mqtt::iasync_client&, mqtt::const_message_ptr message) {
      std::lock_guard lock(seen->mu);
      seen->entries.insert(name + ":" + message->get_topic().substr(std::string(mqtt::kTopicPrefix).size()));
    };
  };
  mqtt::Subscribe("w/+/x", recorder("A"));
  mqtt::Subscribe("h/#", recorder("B"));
  MqttProbe probe(broker.uri(), "none");
  // The subscriptions are made asynchronously.
  ASSERT_TRUE(eventually(
      [&] {
        probe.publish(full("w/warm/x"), "1");
        probe.publish(full("h/warm"), "1");
        return seen->has("A:w/warm/x") && seen->has("B:h/warm");
      },
      kLong, 100ms));
  for (const auto* topic : {"w/b/x", "h", "h/1/2"}) probe.publish(full(topic), "1");
  EXPECT_TRUE(eventually([&] { return seen->has("A:w/b/x") && seen->has("B:h") && seen->has("B:h/1/2"); }));
  std::lock_guard lock(seen->mu);
  EXPECT_EQ(seen->entries, (std::set<std::string>{"A:w/warm/x", "B:h/warm", "A:w/b/x", "B:h", "B:h/1/2"}));
}

TEST_F(MqttGateway, ShutdownEmptiesEveryRetainedTopic) {
  startConnected();
  MqttProbe watch(broker.uri(), full("#"));
  for (int i = 0; i < 20; ++i) mqtt::Publish("s/" + std::to_string(i), int32_t{i});
  ASSERT_TRUE(watch.waitFor(full("s/19"), "19"));

  EXPECT_LT(shutDown(), kShutdownLimit);
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(watch.waitFor(full("s/" + std::to_string(i)), "")) << i;

  // A value that comes in late is refused and leaves nothing behind.
  mqtt::Publish("s/late", std::string("late"));
  ASSERT_TRUE(cap.waitFor("ERROR mqtt] Publish() failed:"));
  // One listener per mqtt::Start, so a process that runs several tests has several;
  // the gateway shuts down once.
  EXPECT_GE(cap.count("INFO  mqtt] received 'SHUTDOWN' signal..."), 1);
  for (const auto* text : {"INFO  mqtt] shutdown()", "INFO  mqtt] InvalidateCache()"}) {
    EXPECT_EQ(cap.count(text), 1) << text;
  }
  EXPECT_EQ(cap.count("PublishZero() to:"), 20);
  EXPECT_EQ(cap.count("PublishZero() failed:"), 0);
  EXPECT_EQ(retainedValues(), (std::map<std::string, std::string>{}));
}

TEST_F(MqttGatewayBrokerDown, ValueHandedOverBeforeTheBrokerIsUpReachesIt) {
  start();
  auto t0 = std::chrono::steady_clock::now();
  mqtt::Publish("early", std::string("v1"));
  EXPECT_LT(elapsedSince(t0), 1s);
  ASSERT_TRUE(cap.waitFor("ERROR mqtt] Publish() failed:"));
  ASSERT_TRUE(cap.waitFor("ERROR mqtt] connect() something went wrong:", kLong, 2));
  EXPECT_GE(cap.count("INFO  mqtt] connect() sleep before retry..."), 1);

  broker.start();
  ASSERT_TRUE(eventually([&] { return connections == 1; }, kLong));
  MqttProbe watch(broker.uri(), full("#"));
  ASSERT_TRUE(watch.waitFor(full("early"), "v1"));
  EXPECT_TRUE(watch.messagesOn(full("early"))[0].retained);
  mqtt::Publish("early", std::string("v1"));
  mqtt::Publish("early", std::string("v2"));
  ASSERT_TRUE(watch.waitFor(full("early"), "v2"));
  EXPECT_EQ(watch.messagesOn(full("early")).size(), 2u);

  // The loop made no further attempt once connected.
  settleLog();
  int attempts = cap.count("connect() something went wrong:");
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(cap.count("connect() something went wrong:"), attempts);
  EXPECT_EQ(cap.count("connectHandler() connected!"), 1);
}

TEST_F(MqttGatewayBrokerDown, ShutdownBeforeTheFirstConnectionForgetsEveryTopic) {
  start();
  mqtt::Publish("a", std::string("1"));
  mqtt::Publish("b", int32_t{2});
  EXPECT_LT(shutDown(), kShutdownLimit);
  ASSERT_TRUE(cap.waitFor("ERROR mqtt] PublishZero() failed: MQTT error [-3]: Disconnected", 5s, 2));
  EXPECT_EQ(cap.count("INFO  mqtt] PublishZero() to:"), 2);
}

// A broker restarted without persistence: the connection comes back, the handlers see
// a second "MqttConnected", the retained values are back, and a subscription handler
// that waits for a lock held by a publisher does not stop the acknowledgements.
TEST_F(MqttGateway, BrokerRestartReconnectsAndRestoresRetainedValues) {
  struct Bridge {
    std::mutex lock;
    std::atomic<int> handled{0};
  };
  auto shared = std::make_shared<Bridge>();
  auto& bridgeLock = shared->lock;
  auto& handled = shared->handled;
  mqtt::MqttConnected->Subscribe([shared](const typedsignal::Context&, const std::string&) {
    mqtt::Subscribe("cmd", [shared](mqtt::iasync_client&, mqtt::const_message_ptr) {
      std::lock_guard lock(shared->lock);
      ++shared->handled;
    });
  });
  startConnected();
  mqtt::Publish("a", std::string("1"));
  mqtt::Publish("b", uint32_t{2});

  std::atomic<bool> stop{false};
  std::atomic<int64_t> position{0};
  std::thread bridge([&] {
    while (!stop) {
      {
        std::lock_guard lock(bridgeLock);
        mqtt::Publish("position", int64_t{position + 1});
        ++position;
      }
      std::this_thread::sleep_for(2ms);
    }
  });

  broker.stop();
  ASSERT_TRUE(cap.waitFor("WARN  mqtt] connectionLostHandler() disconnected!", kLong));
  // A value handed over during the outage waits for the reconnection.
  auto held = std::async(std::launch::async, [] { mqtt::Publish("held", std::string("h")); });
  EXPECT_EQ(held.wait_for(300ms), std::future_status::timeout);

  auto restarted = std::chrono::steady_clock::now();
  broker.start();
  ASSERT_TRUE(eventually([&] { return connections == 2; }, kLong));
  std::cerr << "reconnected " << elapsedSince(restarted).count() << " ms after the broker came back\n";
  EXPECT_EQ(held.wait_for(kLong), std::future_status::ready);
  std::cerr << "held publish returned " << elapsedSince(restarted).count() << " ms after the broker came back\n";
  EXPECT_EQ(cap.count("INFO  mqtt] connectHandler() connected!"), 2);

  auto values = retainedValues();
  EXPECT_EQ(values["a"], "1");
  EXPECT_EQ(values["b"], "2");
  EXPECT_EQ(values["held"], "h");

  MqttProbe probe(broker.uri(), full("position"));
  auto before = position.load();
  ASSERT_TRUE(eventually(
      [&] {
        probe.publish(full("cmd"), "volume");
        return handled >= 20;
      },
      kLong, 20ms));
  EXPECT_TRUE(eventually([&] { return position > before + 20; }, kLong));
  stop = true;
  bridge.join();
  EXPECT_TRUE(probe.waitFor(full("position"), std::to_string(position.load()), kLong));
}

// Connection losses one after the other while a bridge publishes all the time: the
// broker stopped for no time at all, briefly, longer, or until just after a reconnection
// attempt began; and a connection taken over while the broker stays up, the case where
// the client library would reconnect on its own. The gateway reconnects every time, and
// a value handed over during each outage reaches the broker.
TEST_F(MqttGateway, ReconnectsAfterEveryLossWhilePublishing) {
  mqtt::MqttConnected->Subscribe([](const typedsignal::Context&, const std::string&) {
    mqtt::Subscribe("cmd", [](mqtt::iasync_client&, mqtt::const_message_ptr) {});
  });
  startConnected();
  std::vector<std::future<void>> held;
  // Publishes all the time; after a failed assertion the shut-down ends a publish that
  // still waits for a connection.
  struct Bridge {
    std::atomic<bool> stop{false};
    std::atomic<int64_t> position{0};
    std::thread thread{[this] {
      while (!stop) {
        mqtt::Publish("position", int64_t{position + 1});
        ++position;
        std::this_thread::sleep_for(1ms);
      }
    }};
    void end() {
      stop = true;
      thread.join();
    }
    ~Bridge() {
      if (!thread.joinable()) return;
      stop = true;
      application::ShutdownSignal->Emit("");
      thread.join();
    }
  } bridge;
  auto& position = bridge.position;

  const std::vector<std::optional<std::chrono::milliseconds>> outages = {0ms, 30ms, std::nullopt, 300ms,
                                                                          1050ms, std::nullopt};
  for (std::size_t i = 0; i < outages.size(); ++i) {
    const int before = connections;
    const int losses = cap.count("connectionLostHandler() disconnected!");
    auto t0 = std::chrono::steady_clock::now();
    if (outages[i]) {
      broker.stop();
      ASSERT_TRUE(cap.waitFor("connectionLostHandler() disconnected!", kLong, losses + 1)) << i;
      held.push_back(std::async(std::launch::async, [i] { mqtt::Publish("held/" + std::to_string(i), true); }));
      std::this_thread::sleep_for(*outages[i]);
      t0 = std::chrono::steady_clock::now();
      broker.start();
    } else {
      // A client with the gateway's identity takes the connection over.
      mqtt::async_client intruder(broker.uri(), mqtt::kClientId);
      intruder.connect()->wait();
      ASSERT_TRUE(cap.waitFor("connectionLostHandler() disconnected!", kLong, losses + 1)) << i;
    }
    ASSERT_TRUE(eventually([&] { return connections > before; }, kLong)) << "no reconnection after loss " << i;
    std::cerr << "loss " << i << ": reconnected after " << elapsedSince(t0).count() << " ms\n";
    // The bridge goes on publishing on the new connection.
    auto now = position.load();
    ASSERT_TRUE(eventually([&] { return position > now + 5; }, kLong)) << i;
  }
  for (auto& h : held) EXPECT_EQ(h.wait_for(kLong), std::future_status::ready);
  bridge.end();

  auto values = retainedValues();
  EXPECT_EQ(values["position"], std::to_string(position.load()));
  for (std::size_t i = 0; i < outages.size(); ++i) {
    if (outages[i]) {
      EXPECT_EQ(values["held/" + std::to_string(i)], "true") << i;
    }
  }
  EXPECT_EQ(cap.count("connectHandler() connected!"), static_cast<int>(outages.size()) + 1);
}

// The shut-down ends in time whatever the broker does, with a publisher stuck waiting.
class MqttGatewayBrokerFault : public MqttGateway, public ::testing::WithParamInterface<bool> {};

TEST_P(MqttGatewayBrokerFault, ShutdownEndsInTime) {
  const bool frozen = GetParam();
  startConnected();
  mqtt::Publish("a", std::string("1"));
  if (frozen) {
    broker.freeze();
  } else {
    broker.stop();
    ASSERT_TRUE(cap.waitFor("connectionLostHandler() disconnected!", kLong));
  }
  auto stuck = std::async(std::launch::async, [] { mqtt::Publish("b", std::string("2")); });
  EXPECT_EQ(stuck.wait_for(300ms), std::future_status::timeout);

  auto took = shutDown();
  std::cerr << "shut-down took " << took.count() << " ms\n";
  EXPECT_LT(took, kShutdownLimit);
  EXPECT_EQ(stuck.wait_for(1s), std::future_status::ready);
  ASSERT_TRUE(cap.waitFor("PublishZero() failed:", 5s, 2));
  EXPECT_EQ(cap.count("PublishZero() to:"), 2);
}

INSTANTIATE_TEST_SUITE_P(StoppedOrFrozen, MqttGatewayBrokerFault, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Frozen" : "Stopped"; });

// An empty message in flight when the connection drops is sent again on the next
// connection, before "MqttConnected": a removed topic never stays at the broker.
TEST_F(MqttGatewayBehindProxy, InFlightRemovalIsSentAgainOnTheNextConnection) {
  struct AtConnect {
    std::mutex mu;
    std::vector<std::optional<std::string>> retained;
    std::size_t size() {
      std::lock_guard lock(mu);
      return retained.size();
    }
  };
  auto atConnect = std::make_shared<AtConnect>();
  mqtt::MqttConnected->Subscribe([atConnect, uri = broker.uri()](const typedsignal::Context&, const std::string&) {
    auto value = MqttProbe::retained(uri, full("gone/a"));
    std::lock_guard lock(atConnect->mu);
    atConnect->retained.push_back(value);
  });
  startConnected();
  ASSERT_TRUE(eventually([&] { return atConnect->size() == 1; }));
  MqttProbe watch(broker.uri(), full("#"));
  mqtt::Publish("gone/a", std::string("1"));
  mqtt::Publish("gone/b", std::string("2"));
  mqtt::Publish("keep", std::string("k"));
  ASSERT_TRUE(watch.waitFor(full("keep"), "k"));

  proxy->hold();
  const std::size_t sentBefore = proxy->upstreamBytes();
  auto removal = std::async(std::launch::async, [] { mqtt::InvalidateCacheLine("gone/"); });
  ASSERT_TRUE(cap.waitFor("PublishZero() to: gone/a"));
  // In flight, not waiting in the library, when the connection goes.
  ASSERT_TRUE(eventually([&] { return proxy->upstreamBytes() > sentBefore; }, kLong));
  proxy->cutConnections();
  proxy->resume();
  ASSERT_TRUE(cap.waitFor("connectionLostHandler() disconnected!", kLong));
  ASSERT_TRUE(eventually([&] { return connections == 2; }, kLong));
  EXPECT_EQ(removal.wait_for(kLong), std::future_status::ready);
  ASSERT_TRUE(eventually([&] { return atConnect->size() == 2; }, kLong));
  {
    std::lock_guard lock(atConnect->mu);
    EXPECT_EQ(atConnect->retained[1], std::nullopt) << "still retained when \"MqttConnected\" came";
  }
  EXPECT_EQ(retainedValues(), (std::map<std::string, std::string>{{"keep", "k"}}));
}

// A value handed over while the removal of its topic is still owed replaces the
// removal: no empty message follows the value.
TEST_F(MqttGatewayBehindProxy, ValueHandedOverAfterALostRemovalReplacesIt) {
  startConnected();
  MqttProbe watch(broker.uri(), full("#"));
  mqtt::Publish("back", std::string("old"));
  ASSERT_TRUE(watch.waitFor(full("back"), "old"));

  proxy->hold();
  const std::size_t sentBefore = proxy->upstreamBytes();
  auto again = std::async(std::launch::async, [] {
    mqtt::InvalidateCacheLine("back");
    mqtt::Publish("back", std::string("new"));
  });
  ASSERT_TRUE(cap.waitFor("PublishZero() to: back"));
  // The empty message must be in flight, not yet waiting in the library, when the
  // connection goes: only then is it lost with it.
  ASSERT_TRUE(eventually([&] { return proxy->upstreamBytes() > sentBefore; }, kLong));
  // The proxy still holds: the next connection waits until the value was handed over.
  proxy->cutConnections();
  ASSERT_TRUE(cap.waitFor("cacheTopic() update topic back", kLong, 2));
  proxy->resume();
  ASSERT_TRUE(eventually([&] { return connections == 2; }, kLong));
  EXPECT_EQ(again.wait_for(kLong), std::future_status::ready);

  mqtt::Publish("mark", true);
  ASSERT_TRUE(watch.waitFor(full("mark"), "true"));
  std::vector<std::string> sent;
  for (const auto& m : watch.messagesOn(full("back"))) sent.push_back(m.payload);
  auto firstNew = std::find(sent.begin(), sent.end(), "new");
  ASSERT_NE(firstNew, sent.end());
  EXPECT_EQ(std::count(firstNew, sent.end(), ""), 0) << testing::PrintToString(sent);
  EXPECT_EQ(MqttProbe::retained(broker.uri(), full("back")), "new");
}

// 50 Roon zones and the Spotify Connect values.
constexpr int kManyTopics = 1464;
const std::string kGivenUp = "PublishZero() failed: given up: the shut-down's bound ran out";

// The shut-down empties every topic however slow the broker's round trip: its bound
// is on the broker's silence, not on the number of topics.
TEST_F(MqttGatewayBehindProxy, ShutdownEmptiesEveryTopicBehindASlowPath) {
  startConnected();
  for (int i = 0; i < kManyTopics; ++i) mqtt::Publish("many/" + std::to_string(i), int32_t{i});
  ASSERT_EQ(retainedValues().size(), std::size_t{kManyTopics});

  proxy->setDelay(1ms);
  auto took = shutDown();
  std::cerr << "shut-down with " << kManyTopics << " topics behind a path delaying 1 ms each way took "
            << took.count() << " ms\n";
  EXPECT_LT(took, kShutdownLimit);
  settleLog();
  EXPECT_EQ(cap.count("PublishZero() to:"), kManyTopics);
  EXPECT_EQ(cap.count("PublishZero() failed:"), 0);
  EXPECT_EQ(retainedValues(), (std::map<std::string, std::string>{}));
}

// A broker that stops answering part way through the shut-down: the listener still
// returns in time, and each topic left behind is logged as given up by our bound.
TEST_F(MqttGatewayBehindProxy, ShutdownEndsInTimeWhenTheBrokerFallsSilentPartWay) {
  startConnected();
  for (int i = 0; i < kManyTopics; ++i) mqtt::Publish("many/" + std::to_string(i), int32_t{i});
  ASSERT_EQ(retainedValues().size(), std::size_t{kManyTopics});

  proxy->setDelay(1ms);
  // Some hundreds of the empty messages reach the broker, the rest wait.
  proxy->holdAfter(10000);
  auto took = shutDown();
  std::cerr << "shut-down with the broker silent part way took " << took.count() << " ms\n";
  EXPECT_LT(took, kShutdownLimit);
  settleLog();
  const int givenUp = cap.count(kGivenUp);
  EXPECT_GT(givenUp, 0);
  EXPECT_LT(givenUp, kManyTopics);
  EXPECT_EQ(cap.count("PublishZero() failed:"), givenUp);
  EXPECT_EQ(cap.count("PublishZero() to:"), kManyTopics);
  // Exactly the topics given up stay, each named by its failure line: every other one
  // the broker acknowledged.
  std::set<std::string> named;
  for (const auto& line : cap.linesWith(kGivenUp)) named.insert(line.substr(line.rfind(" topic: ") + 8));
  std::set<std::string> left;
  for (const auto& [topic, value] : retainedValues()) left.insert(topic);
  EXPECT_EQ(named.size(), static_cast<std::size_t>(givenUp));
  EXPECT_EQ(named, left);
}

// A zone removed while the shut-down runs or after it: its topic is still emptied, or
// its failure logged, one topic at a time, never forgotten silently.
TEST_F(MqttGateway, RemovalAfterTheShutDownBeganIsStillLoggedPerTopic) {
  startConnected();
  mqtt::Publish("zone/a/name", std::string("A"));
  EXPECT_LT(shutDown(), kShutdownLimit);
  // A value that comes in afterwards is refused, but remembered until removed.
  mqtt::Publish("zone/b/name", std::string("B"));
  mqtt::InvalidateCacheLine("zone/b/");
  settleLog();
  EXPECT_EQ(cap.count("INFO  mqtt] InvalidateCacheLine() zone/b/"), 1);
  EXPECT_EQ(cap.count("INFO  mqtt] PublishZero() to: zone/b/name"), 1);
  EXPECT_EQ(cap.count("ERROR mqtt] PublishZero() failed: MQTT error [-3]: Disconnected topic: zone/b/name"), 1);
}

}  // namespace
