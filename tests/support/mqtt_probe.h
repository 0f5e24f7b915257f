#pragma once
// A plain MQTT client for tests: watches topics (retained values included) and
// publishes, the way a remote control would.
#include <mqtt/async_client.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

struct ProbeMessage {
  std::string topic;
  std::string payload;
  bool retained = false;
  // When the probe received it (for a message of a snapshot, unset).
  std::chrono::steady_clock::time_point arrived{};
};

class MqttProbe {
 public:
  // Connects and subscribes to filter ("#" by default) at QoS 1.
  explicit MqttProbe(const std::string& uri, const std::string& filter = "#");
  ~MqttProbe();

  // Every message received so far, in order of arrival.
  std::vector<ProbeMessage> messages();
  // Messages received on topic.
  std::vector<ProbeMessage> messagesOn(const std::string& topic);
  // The last payload received on topic, if any.
  std::optional<std::string> last(const std::string& topic);
  bool waitFor(const std::string& topic, const std::string& payload,
               std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Waits until at least n messages arrived on topic.
  bool waitForCount(const std::string& topic, std::size_t n,
                    std::chrono::milliseconds timeout = std::chrono::seconds(5));
  void clear();
  void publish(const std::string& topic, const std::string& payload, bool retained = false);

  // The retained values (topic to payload) under the probe's filter as a fresh
  // subscriber would get them now, known to be all of them: the filter is subscribed
  // again, which makes the broker send its retained values again, and then a retained
  // marker of the probe's own, which arrives after them. Costs a few round trips, never
  // a wait for something that does not come. Retained messages go to the snapshot while
  // it is taken, not to messages(): call it once those of the probe's own subscription
  // are in. Throws when the marker is not back within timeout.
  std::map<std::string, std::string> snapshot(std::chrono::milliseconds timeout = std::chrono::seconds(15));
  // The retained value of topic (under the filter) in a snapshot; nullopt when the
  // broker holds none for it.
  std::optional<std::string> retainedNow(const std::string& topic,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(15));

  // Proof that a remote control's commands on topic reach whoever receives them
  // (a subscription is in place only once the broker has granted it, which no log line
  // of the subscriber shows): publishes the harmless command {"command":"ready","seq":n}
  // for n = 1, 2, ... until received(that command's text, wait) sees the latest one
  // arrive. Messages on one path arrive in order, so every earlier one has then arrived
  // or is lost for good. False when none came through within timeout.
  bool commandsArrive(const std::string& topic,
                      const std::function<bool(const std::string& command, std::chrono::milliseconds wait)>& received,
                      std::chrono::milliseconds timeout = std::chrono::seconds(15));

  // The retained value of topic as a fresh subscriber sees it, from a snapshot of a
  // probe of its own; nullopt when the broker holds none for it. wait bounds the snapshot.
  static std::optional<std::string> retained(const std::string& uri, const std::string& topic,
                                             std::chrono::milliseconds wait = std::chrono::seconds(15));
  // Every retained message that a fresh subscriber to filter gets, known to be all of
  // them (a snapshot of a probe of its own), in topic order.
  static std::vector<ProbeMessage> retainedUnder(const std::string& uri, const std::string& filter);

 private:
  void receive(const mqtt::const_message_ptr& msg);

  const std::string filter_;
  // One snapshot at a time.
  std::mutex snapshotMu_;
  std::mutex mu_;
  std::vector<ProbeMessage> messages_;
  // While a snapshot is taken: the retained values received for it, and its marker.
  std::optional<std::map<std::string, std::string>> snapshot_;
  std::string marker_;
  bool markerBack_ = false;
  // Last, so that it goes first: its callback writes the members above.
  mqtt::async_client client_;
};

}  // namespace testsupport
