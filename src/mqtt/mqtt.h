#pragma once
// The MQTT gateway: the process's one broker connection. Publishes retained QoS-1
// values under "Tolvane/Controller/", skipping values equal to the last one handed
// over for a topic. Shares the namespace of the Paho client library it wraps.
#include <mqtt/async_client.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "common/signals/signals.h"

namespace mqtt {

inline constexpr const char* kBroker = "tcp://localhost:1883";
inline constexpr const char* kClientId = "tolvane-controller";
inline constexpr const char* kTopicPrefix = "Tolvane/Controller/";
// Pause between two attempts of the first connection.
inline constexpr std::chrono::milliseconds kConnectRetryDelay{5000};

// Text, signed 32-bit, unsigned 32-bit, signed 64-bit or boolean; compared by kind
// and value.
using Payload = std::variant<std::string, int32_t, uint32_t, int64_t, bool>;

// A subscription's handler: the client and the received message. Never runs on the
// client library's own thread.
using MessageHandler = std::function<void(iasync_client& client, const_message_ptr message)>;

extern std::shared_ptr<signals::Signal> MqttConnected;
extern std::shared_ptr<signals::Signal> MqttDisconnected;

// Makes the logger, the two signals and the client for kBroker (not yet connected).
void init();
// Subscribes the "SHUTDOWN" listener and starts the first-connection loop, which
// pauses kConnectRetryDelay between two attempts.
void Start();

void Publish(const std::string& topic, const Payload& payload);
void PublishZero(const std::string& topic);
void InvalidateCacheLine(const std::string& prefix);
void InvalidateCache();
// Changes whenever InvalidateCacheLine or InvalidateCache forget a remembered topic: a
// caller that skips values it knows were handed over can tell when they may be gone.
uint64_t CacheEpoch();
void Subscribe(const std::string& topic, MessageHandler handler);

}  // namespace mqtt
