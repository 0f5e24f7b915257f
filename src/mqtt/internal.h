#pragma once
// What the tests reach besides the package's public header.
#include <chrono>
#include <string>

#include "mqtt/mqtt.h"

namespace mqtt {

// init() with the broker's address.
void init(const std::string& broker);
// Start() with the pause between two attempts of the first connection.
void Start(std::chrono::milliseconds connectRetryDelay);

}  // namespace mqtt
