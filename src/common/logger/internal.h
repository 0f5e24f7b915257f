#pragma once
// What the tests reach besides the package's public header.
#include <cstddef>
#include <cstdint>

#include "common/logger/logger.h"

namespace logger::detail {

// For tests, which run many logs in one process; only while nothing else logs.
// Begins the log afresh as the process's first logger::New does: the stop flag
// cleared and "--- STARTING UP ---" written.
void restart();
// Callers that have the turn or wait for it now.
std::size_t callers();
// How often a waiting caller has woken up so far.
uint64_t wakeUps();

}  // namespace logger::detail
