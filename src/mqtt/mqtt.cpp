// The MQTT gateway.
//
// The client library runs every callback (connected, connection lost, message arrived,
// acknowledgements) on its one receive thread while it holds its global lock. A callback
// that waited for mqttLock, held by a publisher that waits for an acknowledgement only
// that thread can process, would deadlock the process. So no handler of ours runs on the
// library's thread: its callbacks only hand events over, the connection is made and
// re-made on the gateway's own connector thread, each connection's handler runs on a new
// thread, and incoming messages reach their handlers on one delivery thread, one at a
// time, in order of arrival.
#include "mqtt/mqtt.h"

#include "mqtt/internal.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <list>
#include <map>
#include <mqtt/thread_queue.h>

#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "common/application/application.h"
#include "common/locks/locks.h"
#include "common/logger/logger.h"
#include "common/tasks/tasks.h"

namespace mqtt {

std::shared_ptr<signals::Signal> MqttConnected;
std::shared_ptr<signals::Signal> MqttDisconnected;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kQos = 1;
constexpr auto kKeepAlive = std::chrono::seconds(30);
constexpr auto kConnectTimeout = std::chrono::seconds(30);
// The library fails an attempt that outlasts kConnectTimeout, looking every 3 s; one it
// has not answered well after that it never will, and is given up.
constexpr auto kConnectAttemptBound = kConnectTimeout + std::chrono::seconds(10);
// After a loss: an attempt at once, then 1 s later, doubling up to 10 minutes.
constexpr milliseconds kReconnectFirstDelay = std::chrono::seconds(1);
constexpr milliseconds kReconnectMaxDelay = std::chrono::minutes(10);
// The library's cap on queued messages (100 by default) also counts the ones in flight
// while connected; the gateway queues few, but must never have one refused for it.
constexpr int kMaxBufferedMessages = 10000;
constexpr auto kQuiesce = milliseconds(50);
// The shut-down empties every topic for as long as the broker answers, however slowly;
// it gives up on the rest once the broker has acknowledged nothing for kSilenceBound.
// So the "SHUTDOWN" listener returns within about 2 s of the broker falling silent:
// kSilenceBound, then at most kDisconnectBound for the disconnect.
constexpr auto kSilenceBound = milliseconds(1500);
constexpr auto kDisconnectBound = milliseconds(500);
// Empty messages handed to the library at once at shut-down: enough to cover a slow
// round trip, well below kMaxBufferedMessages.
constexpr std::size_t kRemovalWindow = 1000;
// How often a thread waiting on the library looks whether the shut-down has begun.
constexpr auto kPollInterval = milliseconds(20);
constexpr const char* kNoConnectAnswerText = "no answer to the connection request";

logger::Logger log;

std::string disconnectedText() { return exception(MQTTASYNC_DISCONNECTED).what(); }

// Why a message is given up at shut-down while the connection still stands: our bound
// ran out; the broker reported no failure.
std::string givenUpText(milliseconds silenceBound) {
  return "given up: the shut-down's bound ran out, no acknowledgement for " +
         std::to_string(silenceBound.count()) + " ms";
}

std::string payloadText(const Payload& payload) {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<V, bool>) {
          return v ? "true" : "false";
        } else {
          return std::to_string(v);
        }
      },
      payload);
}

// MQTT topic filter matching: "+" stands for one level, a final "#" for any number.
bool topicMatches(std::string_view filter, std::string_view topic) {
  for (;;) {
    auto filterEnd = filter.find('/');
    auto level = filter.substr(0, filterEnd);
    if (level == "#") return true;
    auto topicEnd = topic.find('/');
    if (level != "+" && level != topic.substr(0, topicEnd)) return false;
    if (topicEnd == std::string_view::npos) {
      return filterEnd == std::string_view::npos || filter.substr(filterEnd + 1) == "#";
    }
    if (filterEnd == std::string_view::npos) return false;
    filter.remove_prefix(filterEnd + 1);
    topic.remove_prefix(topicEnd + 1);
  }
}

class Gateway {
 public:
  explicit Gateway(const std::string& broker)
      // The version is fixed: left open, the library takes the loss of a connection for
      // a failed 3.1.1 attempt and reconnects by itself with 3.1, answering an earlier
      // request. When that wins the race with the gateway's own request, the library
      // finds itself connected and drops the gateway's request without an answer.
      : connectOptions_(connect_options_builder()
                            .mqtt_version(MQTTVERSION_3_1_1)
                            .clean_session(true)
                            .keep_alive_interval(kKeepAlive)
                            .connect_timeout(kConnectTimeout)
                            .automatic_reconnect(false)
                            .finalize()),
        // Publishes made while the connection is being re-made wait in the library
        // and go out after the reconnection.
        client_(std::make_unique<async_client>(broker, kClientId,
                                               create_options_builder()
                                                   .send_while_disconnected(true, false)
                                                   .max_buffered_messages(kMaxBufferedMessages)
                                                   .finalize())) {
    client_->set_connection_lost_handler([this](const std::string&) {
      locks::MutexLock lock(stateLock_);
      ++losses_;
      lostPending_ = true;
      stateChanged_.notify_all();
    });
    client_->set_message_callback([this](const_message_ptr message) { inbox_.put(std::move(message)); });
    if (auto err = tasks::Thread::Start(deliverer_, [this] { deliveryTask(); })) {
      log.Error("init() cannot start the delivery task:", *err);
    }
  }

  // Reached when a process ends through exit() (the service itself ends with _Exit).
  // The gateway's own waits give up once closing is set; a handler still running is
  // waited for.
  ~Gateway() {
    beginClosing(milliseconds(0));
    delivering_ = false;
    // Wakes the delivery task, which then leaves whatever is still queued.
    inbox_.put(nullptr);
    deliverer_.join();
    connector_.join();
    onConnectTasks_.JoinAll();
    // No callback runs after this, so none can reach a member being destroyed.
    client_.reset();
  }

  void Start(milliseconds connectRetryDelay) {
    connectRetryDelay_ = connectRetryDelay;
    if (auto err = tasks::Thread::Start(connector_, [this] { connectionTask(); })) {
      log.Error("Start() cannot start the connector task:", *err);
    }
  }

  void Publish(const std::string& topic, const Payload& payload) {
    locks::MutexLock lock(mqttLock_);
    if (!cacheTopic(topic, payload)) return;
    std::visit([&](const auto& v) { log.Debug("Publish() t = ", topic, ", payload =", v); }, payload);
    // A value that comes in once the shut-down has begun must not outlive the emptying
    // of the topics at the broker.
    if (isClosing()) {
      log.Error("Publish() failed:", disconnectedText());
      return;
    }
    publish(topic, payload);
  }

  void PublishZero(const std::string& topic) {
    locks::MutexLock lock(mqttLock_);
    if (publishZero(topic)) pendingRemovals_.erase(topic);
  }

  // Costs a search and the topics it removes, whatever else is remembered: the Roon
  // bridge calls it once per removed zone id, holding its zone table.
  void InvalidateCacheLine(const std::string& prefix) {
    locks::MutexLock lock(mqttLock_);
    // In the ordered cache the topics that begin with prefix stand together, starting
    // at the first one not less than it.
    auto it = topicCache_.lower_bound(prefix);
    if (it == topicCache_.end() || !it->first.starts_with(prefix)) return;
    ++cacheEpoch_;
    while (it != topicCache_.end() && it->first.starts_with(prefix)) {
      log.Info("InvalidateCacheLine()", prefix);
      auto forgotten = topicCache_.extract(it++);
      removeTopic(std::move(forgotten.key()));
    }
  }

  // Its one caller is the shut-down, so it does not wait for each acknowledgement
  // before the next message: the emptying takes about one round trip per
  // kRemovalWindow topics, however many there are.
  void InvalidateCache() {
    log.Info("InvalidateCache()");
    locks::MutexLock lock(mqttLock_);
    if (!topicCache_.empty()) ++cacheEpoch_;
    for (auto& [topic, payload] : topicCache_) pendingRemovals_.insert(topic);
    topicCache_.clear();
    sendPendingRemovals();
    // No later connection will carry what is still owed: the failures are logged.
    if (isClosing()) pendingRemovals_.clear();
  }

  uint64_t CacheEpoch() {
    locks::MutexLock lock(mqttLock_);
    return cacheEpoch_;
  }

  void Subscribe(const std::string& topic, MessageHandler handler) {
    locks::MutexLock lock(mqttLock_);
    std::string full = kTopicPrefix + topic;
    log.Info("Subscribing to topic", full);
    {
      // In place before the broker can send anything on the topic; a second
      // subscription to the same topic replaces the handler.
      locks::MutexLock routesLock(routesLock_);
      auto it = std::find_if(routes_.begin(), routes_.end(), [&](const Route& r) { return r.filter == full; });
      if (it == routes_.end()) {
        routes_.push_back({full, std::move(handler)});
      } else {
        it->handler = std::move(handler);
      }
    }
    // The token is not waited on: a refused subscription goes unnoticed.
    try {
      client_->subscribe(full, kQos);
    } catch (const exception& e) {
      log.Error("Subscribe() failed:", e.what());
    }
  }

  // Runs once; a caller that comes while it runs returns when it has ended.
  void shutdown() {
    std::call_once(shutdownOnce_, [this] {
      log.Info("shutdown()");
      beginClosing(kSilenceBound);
      InvalidateCache();
      try {
        client_->disconnect(kQuiesce)->wait_for(kDisconnectBound);
      } catch (const exception&) {
        // Not connected: there is nothing to close.
      }
    });
  }

 private:
  struct Route {
    std::string filter;
    MessageHandler handler;
  };

  // With mqttLock held. One search, and no allocation, for an unchanged value.
  bool cacheTopic(const std::string& topic, const Payload& payload) REQUIRES(mqttLock_) {
    auto [it, added] = topicCache_.try_emplace(topic, payload);
    if (!added) {
      if (it->second == payload) return false;
      it->second = payload;
    } else if (!pendingRemovals_.empty()) {
      // The new value replaces the empty message still owed to the broker.
      pendingRemovals_.erase(topic);
    }
    log.Debug("cacheTopic() update topic", topic);
    return true;
  }

  // With mqttLock held.
  void publish(const std::string& topic, const Payload& payload) REQUIRES(mqttLock_) {
    if (auto error = send(topic, payloadText(payload))) log.Error("Publish() failed:", *error);
  }

  // With mqttLock held. True when the broker acknowledged the empty message.
  bool publishZero(const std::string& topic) REQUIRES(mqttLock_) {
    log.Info("PublishZero() to:", topic);
    auto error = send(topic, "");
    if (error) removalFailed(topic, *error);
    return !error;
  }

  // Batched removals fail apart from their "PublishZero() to:" lines, so each failure
  // names its topic: the log then tells which topics stayed retained.
  static void removalFailed(const std::string& topic, const std::string& error) {
    log.Error("PublishZero() failed:", error, "topic:", topic);
  }

  // With mqttLock held, for a topic just forgotten. Its empty message is owed to the
  // broker until acknowledged: a message lost with the connection is sent again by the
  // next connection's handler, or by the shut-down's emptying.
  void removeTopic(std::string topic) REQUIRES(mqttLock_) {
    auto pending = pendingRemovals_.insert(std::move(topic)).first;
    if (publishZero(*pending)) pendingRemovals_.erase(pending);
  }

  // With mqttLock held. Sends the empty message of every pending removal, up to
  // kRemovalWindow of them in flight, and forgets each one the broker acknowledges.
  // Gives up on the rest only when the shut-down's bound on the broker's silence ran
  // out or the connection is gone.
  void sendPendingRemovals() REQUIRES(mqttLock_) {
    struct InFlight {
      std::set<std::string>::iterator topic;
      delivery_token_ptr token;
    };
    std::deque<InFlight> window;
    std::optional<std::string> givenUp;
    // True when the message's outcome is known.
    auto settled = [&](const InFlight& message, bool wait) REQUIRES(mqttLock_) {
      try {
        if (wait ? !message.token->wait_for(kPollInterval) : !message.token->try_wait()) return false;
        noteAnswer();
        pendingRemovals_.erase(message.topic);
      } catch (const exception& e) {
        removalFailed(*message.topic, e.what());
      }
      return true;
    };
    auto next = pendingRemovals_.begin();
    while (next != pendingRemovals_.end() || !window.empty()) {
      while (next != pendingRemovals_.end() && window.size() < kRemovalWindow) {
        auto topic = next++;
        log.Info("PublishZero() to:", *topic);
        if (!givenUp) givenUp = refusal();
        if (givenUp) {
          removalFailed(*topic, *givenUp);
          continue;
        }
        try {
          window.push_back({topic, client_->publish(kTopicPrefix + *topic, "", 0, kQos, true)});
        } catch (const exception& e) {
          removalFailed(*topic, e.what());
        }
      }
      if (window.empty()) continue;
      // The broker acknowledges in order: wait for the oldest, look at the rest only
      // when it is late.
      if (settled(window.front(), true)) {
        window.pop_front();
        continue;
      }
      std::erase_if(window, [&](const InFlight& message) REQUIRES(mqttLock_) { return settled(message, false); });
      if (!givenUp) givenUp = shutdownRefusal();
      if (givenUp) {
        for (const auto& message : window) removalFailed(*message.topic, *givenUp);
        window.clear();
      }
    }
  }

  // Publishes retained at QoS 1 and waits for the acknowledgement; with mqttLock held.
  // The error, unless the broker acknowledged. Until the first connection every publish fails
  // at once. While running, the wait has no bound: during an outage the message waits
  // in the library for the reconnection. Once the shut-down has begun it ends when the
  // connection is gone or the broker stayed silent for the shut-down's bound.
  std::optional<std::string> send(const std::string& topic, const std::string& text) REQUIRES(mqttLock_) {
    auto error = refusal();
    if (!error) {
      try {
        auto token = client_->publish(kTopicPrefix + topic, text.data(), text.size(), kQos, true);
        while (!token->wait_for(kPollInterval)) {
          if ((error = shutdownRefusal())) break;
        }
        if (!error) noteAnswer();
      } catch (const exception& e) {
        error = e.what();
      }
    }
    return error;
  }

  // Why no message may be handed to the library now.
  std::optional<std::string> refusal() {
    if (!hasConnected()) return disconnectedText();
    return shutdownRefusal();
  }

  // Why nothing more may be handed to the library, or waited for, once the shut-down
  // has begun.
  std::optional<std::string> shutdownRefusal() {
    Clock::time_point giveUpAt;
    milliseconds silenceBound;
    {
      locks::MutexLock lock(stateLock_);
      if (!closing_) return std::nullopt;
      silenceBound = silenceBound_;
      giveUpAt = lastAnswer_ + silenceBound;
    }
    if (!client_->is_connected()) return disconnectedText();
    if (Clock::now() >= giveUpAt) return givenUpText(silenceBound);
    return std::nullopt;
  }

  // The broker acknowledged a message: the shut-down's bound on its silence starts again.
  void noteAnswer() {
    locks::MutexLock lock(stateLock_);
    lastAnswer_ = Clock::now();
  }

  void beginClosing(milliseconds silenceBound) {
    locks::MutexLock lock(stateLock_);
    if (!closing_) {
      closing_ = true;
      lastAnswer_ = Clock::now();
      silenceBound_ = silenceBound;
    } else {
      silenceBound_ = std::min(silenceBound_, silenceBound);
    }
    stateChanged_.notify_all();
  }

  bool isClosing() {
    locks::MutexLock lock(stateLock_);
    return closing_;
  }

  bool hasConnected() {
    locks::MutexLock lock(stateLock_);
    return everConnected_;
  }

  // True when closing began during the pause.
  bool sleepUnlessClosing(milliseconds pause) {
    locks::UniqueLock lock(stateLock_);
    return stateChanged_.wait_for(lock, pause, [&]() REQUIRES(stateLock_) { return closing_; });
  }

  // The connector thread: the first-connection loop, then a reconnection after each loss.
  void connectionTask() {
    if (!connect()) return;
    for (;;) {
      {
        locks::UniqueLock lock(stateLock_);
        stateChanged_.wait(lock, [&]() REQUIRES(stateLock_) { return lostPending_ || closing_; });
        if (closing_) return;
        lostPending_ = false;
      }
      connectionLostHandler();
      if (!reconnect()) return;
    }
  }

  // The first-connection loop; false when the shut-down ended it.
  bool connect() {
    log.Info("connect()");
    for (;;) {
      auto error = attemptConnection();
      if (isClosing()) return false;
      if (!error) break;
      log.Error("connect() something went wrong:", *error);
      log.Info("connect() sleep before retry...");
      if (sleepUnlessClosing(connectRetryDelay_)) return false;
    }
    connected();
    return true;
  }

  bool reconnect() {
    milliseconds pause(0);
    for (;;) {
      if (sleepUnlessClosing(pause)) return false;
      bool ok = !attemptConnection();
      if (isClosing()) return false;
      if (ok) break;
      pause = pause == milliseconds(0) ? kReconnectFirstDelay : std::min(pause * 2, kReconnectMaxDelay);
    }
    connected();
    return true;
  }

  // The error text of a failed attempt; nothing on success. An attempt still open when
  // the shut-down begins is left to the library. One the library has not answered
  // within kConnectAttemptBound is given up: a connection it made meanwhile is taken,
  // otherwise the attempt failed.
  std::optional<std::string> attemptConnection() {
    try {
      auto token = client_->connect(connectOptions_);
      auto giveUp = Clock::now() + kConnectAttemptBound;
      while (!token->wait_for(kPollInterval)) {
        if (isClosing()) return "closing";
        if (Clock::now() >= giveUp) {
          if (client_->is_connected()) return std::nullopt;
          return kNoConnectAnswerText;
        }
      }
      return std::nullopt;
    } catch (const exception& e) {
      return e.what();
    }
  }

  void connected() {
    uint64_t connection = 0;
    {
      locks::MutexLock lock(stateLock_);
      everConnected_ = true;
      connection = losses_;
    }
    if (auto err = onConnectTasks_.Start([this, connection] { connectHandler(connection); })) {
      // The connector thread answers the connection itself, later than it would.
      log.Error("connected() cannot start a task:", *err);
      connectHandler(connection);
    }
  }

  // The broker may hold nothing of ours (a value handed over before the first
  // connection, a message lost in flight, a broker restarted without persistence), or
  // still hold a value whose removal was lost in flight, so every connection starts by
  // sending every owed removal and every remembered value again.
  void connectHandler(uint64_t connection) {
    log.Info("connectHandler() connected!");
    {
      locks::MutexLock lock(mqttLock_);
      log.Debug("connectHandler() republish", topicCache_.size());
      // A later connection sends them all again.
      for (auto it = pendingRemovals_.begin(); it != pendingRemovals_.end() && isCurrent(connection);) {
        auto topic = it++;
        if (publishZero(*topic)) pendingRemovals_.erase(topic);
      }
      for (const auto& [topic, payload] : topicCache_) {
        if (!isCurrent(connection)) break;
        publish(topic, payload);
      }
    }
    MqttConnected->Emit("");
  }

  bool isCurrent(uint64_t connection) {
    locks::MutexLock lock(stateLock_);
    return !closing_ && losses_ == connection;
  }

  void connectionLostHandler() {
    log.Warn("connectionLostHandler() disconnected!");
    MqttDisconnected->Emit("");
  }

  void deliveryTask() {
    for (;;) {
      const_message_ptr message;
      inbox_.get(&message);
      if (!delivering_ || !message) return;
      std::vector<MessageHandler> handlers;
      {
        locks::MutexLock lock(routesLock_);
        for (const auto& route : routes_) {
          if (topicMatches(route.filter, message->get_topic())) handlers.push_back(route.handler);
        }
      }
      if (handlers.empty()) messagePubHandler(message);
      for (const auto& handler : handlers) handler(*client_, message);
    }
  }

  static void messagePubHandler(const const_message_ptr& message) {
    log.Debug("messagePubHandler()", message->get_topic(), message->to_string());
  }

  // Serialises publishing, topic removal and subscribing; held only around the client
  // library and the logger.
  locks::Mutex mqttLock_ ACQUIRED_BEFORE(stateLock_, routesLock_);
  // Ordered, so that the topics below a prefix are found without a walk over all.
  std::map<std::string, Payload> topicCache_ GUARDED_BY(mqttLock_);
  // Forgotten topics whose empty message the broker has not acknowledged yet; never
  // also in topicCache_.
  std::set<std::string> pendingRemovals_ GUARDED_BY(mqttLock_);
  // Counts the removals that forgot at least one topic.
  uint64_t cacheEpoch_ GUARDED_BY(mqttLock_) = 0;

  // Connection state. Never held while calling into the library.
  locks::Mutex stateLock_;
  locks::CondVar stateChanged_;
  bool everConnected_ GUARDED_BY(stateLock_) = false;
  bool lostPending_ GUARDED_BY(stateLock_) = false;
  uint64_t losses_ GUARDED_BY(stateLock_) = 0;
  bool closing_ GUARDED_BY(stateLock_) = false;
  // Once closing: when the broker last acknowledged a message (or the shut-down began),
  // and how long its silence is borne.
  Clock::time_point lastAnswer_ GUARDED_BY(stateLock_);
  milliseconds silenceBound_ GUARDED_BY(stateLock_){0};

  locks::Mutex routesLock_;
  std::vector<Route> routes_ GUARDED_BY(routesLock_);

  // Filled by the library's thread, emptied by the delivery task; unbounded, so that
  // the library's thread never waits for a handler.
  thread_queue<const_message_ptr> inbox_;
  std::atomic<bool> delivering_{true};

  std::once_flag shutdownOnce_;
  milliseconds connectRetryDelay_ = kConnectRetryDelay;
  connect_options connectOptions_;
  std::unique_ptr<async_client> client_;
  tasks::Thread connector_;
  tasks::Thread deliverer_;
  tasks::Group onConnectTasks_;
};

// Defined after the logger and the signals, so destroyed before them.
std::unique_ptr<Gateway> gateway;

}  // namespace

void init(const std::string& broker) {
  log = logger::New("mqtt");
  log.Debug("init()");
  MqttConnected = signals::New("MqttConnected");
  MqttDisconnected = signals::New("MqttDisconnected");
  gateway = std::make_unique<Gateway>(broker);
}

void Start(std::chrono::milliseconds connectRetryDelay) {
  log.Info("Start()");
  application::ShutdownSignal->SubscribeLogged(log, [] { gateway->shutdown(); });
  gateway->Start(connectRetryDelay);
}

void init() { init(kBroker); }
void Start() { Start(kConnectRetryDelay); }

void Publish(const std::string& topic, const Payload& payload) { gateway->Publish(topic, payload); }
void PublishZero(const std::string& topic) { gateway->PublishZero(topic); }
void InvalidateCacheLine(const std::string& prefix) { gateway->InvalidateCacheLine(prefix); }
void InvalidateCache() { gateway->InvalidateCache(); }
uint64_t CacheEpoch() { return gateway->CacheEpoch(); }
void Subscribe(const std::string& topic, MessageHandler handler) {
  gateway->Subscribe(topic, std::move(handler));
}

}  // namespace mqtt
