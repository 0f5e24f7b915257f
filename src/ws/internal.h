#pragma once
// What the tests reach besides the package's public header.
#include <chrono>
#include <string>

#include "ws/ws.h"

namespace ws {

// Connect() with the web API's address and the delays before the first and every later
// attempt.
void Connect(const std::string& host, const std::string& port, std::chrono::milliseconds firstDelay,
             std::chrono::milliseconds retryDelay);

namespace detail {
// The last state received (all false and empty before the first).
State lastState();
// Ends the link's task: closes its connection and waits for the task to end. The
// program itself never stops the link.
void stop();
}  // namespace detail

}  // namespace ws
