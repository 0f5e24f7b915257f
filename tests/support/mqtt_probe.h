#pragma once
// A plain MQTT client for tests: watches topics (retained values included) and
// publishes, the way a remote control would.
#include <mqtt/async_client.h>

#include <chrono>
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

  // The retained value of topic as a fresh subscriber sees it; nullopt when the
  // broker holds none for it.
  static std::optional<std::string> retained(const std::string& uri, const std::string& topic,
                                             std::chrono::milliseconds wait = std::chrono::milliseconds(500));
  // Every retained message that a fresh subscriber to filter gets, known to be all of
  // them: a retained marker of the probe's own, subscribed after filter, arrives last.
  static std::vector<ProbeMessage> retainedUnder(const std::string& uri, const std::string& filter);

 private:
  std::mutex mu_;
  std::vector<ProbeMessage> messages_;
  // Last, so that it goes first: its callback writes the members above.
  mqtt::async_client client_;
};

}  // namespace testsupport
