#include "support/mqtt_probe.h"

#include <atomic>
#include <stdexcept>

#include "support/wait.h"

namespace testsupport {
namespace {
std::string uniqueId() {
  static std::atomic<int> n{0};
  return "tolvane-test-probe-" + std::to_string(::getpid()) + "-" + std::to_string(n++);
}
}  // namespace

MqttProbe::MqttProbe(const std::string& uri, const std::string& filter)
    : client_(uri, uniqueId(), mqtt::create_options(MQTTVERSION_3_1_1)) {
  client_.set_message_callback([this](mqtt::const_message_ptr msg) {
    std::lock_guard lock(mu_);
    messages_.push_back({msg->get_topic(), msg->to_string(), msg->is_retained()});
  });
  auto opts = mqtt::connect_options_builder().clean_session(true).finalize();
  client_.connect(opts)->wait();
  client_.subscribe(filter, 1)->wait();
}

MqttProbe::~MqttProbe() {
  try {
    if (client_.is_connected()) client_.disconnect()->wait_for(std::chrono::seconds(2));
  } catch (...) {
  }
}

std::vector<ProbeMessage> MqttProbe::messages() {
  std::lock_guard lock(mu_);
  return messages_;
}

std::vector<ProbeMessage> MqttProbe::messagesOn(const std::string& topic) {
  std::vector<ProbeMessage> out;
  for (auto& m : messages())
    if (m.topic == topic) out.push_back(m);
  return out;
}

std::optional<std::string> MqttProbe::last(const std::string& topic) {
  auto on = messagesOn(topic);
  if (on.empty()) return std::nullopt;
  return on.back().payload;
}

bool MqttProbe::waitFor(const std::string& topic, const std::string& payload,
                        std::chrono::milliseconds timeout) {
  return eventually([&] { return last(topic) == payload; }, timeout);
}

bool MqttProbe::waitForCount(const std::string& topic, std::size_t n, std::chrono::milliseconds timeout) {
  return eventually([&] { return messagesOn(topic).size() >= n; }, timeout);
}

void MqttProbe::clear() {
  std::lock_guard lock(mu_);
  messages_.clear();
}

void MqttProbe::publish(const std::string& topic, const std::string& payload, bool retained) {
  client_.publish(topic, payload.data(), payload.size(), 1, retained)->wait();
}

std::optional<std::string> MqttProbe::retained(const std::string& uri, const std::string& topic,
                                               std::chrono::milliseconds wait) {
  MqttProbe probe(uri, topic);
  // The broker sends a retained value right after the subscription is granted.
  eventually([&] { return !probe.messagesOn(topic).empty(); }, wait);
  for (auto& m : probe.messagesOn(topic))
    if (m.retained) return m.payload;
  return std::nullopt;
}

std::vector<ProbeMessage> MqttProbe::retainedUnder(const std::string& uri, const std::string& filter) {
  MqttProbe probe(uri, filter);
  // The broker sends the retained messages of a subscription in order on the one
  // connection, so those of filter come before the marker's.
  const std::string marker = "tolvane-test-marker/" + uniqueId();
  probe.publish(marker, "end", true);
  probe.client_.subscribe(marker, 1)->wait();
  bool complete = eventually([&] { return !probe.messagesOn(marker).empty(); });
  probe.publish(marker, "", true);
  if (!complete) throw std::runtime_error("the retained marker did not come back");
  std::vector<ProbeMessage> out;
  for (auto& m : probe.messages())
    if (m.retained && m.topic != marker) out.push_back(m);
  return out;
}

}  // namespace testsupport
