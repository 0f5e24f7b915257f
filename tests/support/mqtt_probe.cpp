/*
 * An MQTT client for tests. The constructor connects with a clean session and subscribes to the
 * filter. The client's callback thread feeds receive(), which, under mu_, either appends to
 * messages_ or, while snapshot() runs, puts retained messages into snapshot_ and notes when the
 * probe's own retained marker returns. Readers copy messages_ under the lock and poll with
 * eventually(). snapshot() runs one at a time under snapshotMu_, and the static helpers build a
 * probe of their own for each call.
 */
#include "support/mqtt_probe.h"

#include <atomic>
#include <stdexcept>

#include "support/wait.h"

namespace testsupport {
namespace {
// Marker topics share a root of their own, so that receive() can recognise and drop every marker,
// another probe's included.
const std::string kMarkerRoot = "tolvane-test-marker/";

std::string uniqueId() {
  // The counter is shared by all probes of the process and the pid differs between processes
  // running at once, so client ids and marker topics do not repeat.
  static std::atomic<int> n{0};
  return "tolvane-test-probe-" + std::to_string(::getpid()) + "-" + std::to_string(n++);
}
}  // namespace

MqttProbe::MqttProbe(const std::string& uri, const std::string& filter)
    : filter_(filter), client_(uri, uniqueId(), mqtt::create_options(MQTTVERSION_3_1_1)) {
  // Set before the subscription below, so a message the subscription brings always finds the
  // callback in place.
  client_.set_message_callback([this](mqtt::const_message_ptr msg) { receive(msg); });
  auto opts = mqtt::connect_options_builder().clean_session(true).finalize();
  client_.connect(opts)->wait();
  // Both waits block, so when the constructor returns the broker has granted the subscription.
  client_.subscribe(filter, 1)->wait();
}

void MqttProbe::receive(const mqtt::const_message_ptr& msg) {
  std::lock_guard lock(mu_);
  const std::string& topic = msg->get_topic();
  // Markers, this probe's or another's, are no value of anyone's.
  if (topic.starts_with(kMarkerRoot)) {
    // Only the retained copy of this snapshot's own marker counts: it was published retained
    // before being subscribed to, so when it comes back the filter's retained values have already
    // come.
    if (snapshot_ && msg->is_retained() && topic == marker_) markerBack_ = true;
    return;
  }
  // The broker flags a message retained only when a subscription made it send one, and
  // during a snapshot the only such subscription is the snapshot's.
  if (snapshot_ && msg->is_retained()) {
    (*snapshot_)[topic] = msg->to_string();
    return;
  }
  messages_.push_back({topic, msg->to_string(), msg->is_retained(), std::chrono::steady_clock::now()});
}

MqttProbe::~MqttProbe() {
  try {
    // A destructor must not throw, so failures are swallowed and the disconnect waits at most two
    // seconds.
    if (client_.is_connected()) client_.disconnect()->wait_for(std::chrono::seconds(2));
  } catch (...) {
  }
}

std::vector<ProbeMessage> MqttProbe::messages() {
  std::lock_guard lock(mu_);
  // A copy, so that callers can iterate while the callback keeps appending.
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
  // Only the latest payload counts: an earlier match that a later message replaced does not
  // satisfy this, and nothing received yet compares unequal.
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
  // QoS 1 with a wait, so the broker has acknowledged the message when this returns.
  client_.publish(topic, payload.data(), payload.size(), 1, retained)->wait();
}

std::map<std::string, std::string> MqttProbe::snapshot(std::chrono::milliseconds timeout) {
  std::lock_guard one(snapshotMu_);
  const std::string marker = kMarkerRoot + uniqueId();
  {
    std::lock_guard lock(mu_);
    // From here on, retained messages fill this empty map instead of messages_.
    snapshot_.emplace();
    marker_ = marker;
    markerBack_ = false;
  }
  // Ends the snapshot however this returns, so that later messages go to messages().
  struct End {
    MqttProbe& probe;
    ~End() {
      std::lock_guard lock(probe.mu_);
      // Runs on the throw below as well.
      probe.snapshot_.reset();
    }
  } end{*this};
  // The same filter again replaces the subscription, so nothing arrives twice; the
  // broker sends the retained values of a subscription in order on the one connection,
  // those of the filter before those of the marker subscribed after it.
  client_.subscribe(filter_, 1)->wait();
  client_.publish(marker, "end", 3, 1, true)->wait();
  client_.subscribe(marker, 1)->wait();
  const bool complete = eventually(
      [&] {
        std::lock_guard lock(mu_);
        return markerBack_;
      },
      timeout);
  // The retained marker is deleted with an empty retained payload even when it never came back, so
  // no later subscriber receives it.
  client_.unsubscribe(marker)->wait();
  client_.publish(marker, "", 0, 1, true)->wait();
  if (!complete) throw std::runtime_error("the retained marker did not come back");
  std::lock_guard lock(mu_);
  // lock is declared after end and is therefore destroyed first, so End's destructor can take mu_
  // after the map has been moved out.
  return std::move(*snapshot_);
}

bool MqttProbe::commandsArrive(
    const std::string& topic,
    const std::function<bool(const std::string& command, std::chrono::milliseconds wait)>& received,
    std::chrono::milliseconds timeout) {
  // Each attempt gives received() up to this long to see its command.
  constexpr auto kRetry = std::chrono::milliseconds(200);
  int seq = 0;
  return eventually(
      [&] {
        // Each attempt sends a distinct command, e.g. the second is {"command":"ready","seq":2}.
        const std::string command = R"({"command":"ready","seq":)" + std::to_string(++seq) + "}";
        publish(topic, command);
        return received(command, kRetry);
      },
      timeout, std::chrono::milliseconds(0));
}

std::optional<std::string> MqttProbe::retainedNow(const std::string& topic, std::chrono::milliseconds timeout) {
  // A topic outside filter_ is never in the snapshot, so it yields nullopt.
  auto values = snapshot(timeout);
  auto found = values.find(topic);
  if (found == values.end()) return std::nullopt;
  return found->second;
}

std::optional<std::string> MqttProbe::retained(const std::string& uri, const std::string& topic,
                                               std::chrono::milliseconds wait) {
  // The temporary probe subscribes to exactly topic and disconnects at the end of this statement.
  return MqttProbe(uri, topic).retainedNow(topic, wait);
}

std::vector<ProbeMessage> MqttProbe::retainedUnder(const std::string& uri, const std::string& filter) {
  MqttProbe probe(uri, filter);
  std::vector<ProbeMessage> out;
  // The map iterates in topic order; arrival times stay unset.
  for (auto& [topic, payload] : probe.snapshot()) out.push_back({topic, payload, true});
  return out;
}

}  // namespace testsupport
