/*
 * Keeps the package logger and its State; init swaps in a fresh State, dropping the old one with
 * any watchdog, then names the logger.
 */
#include "helpers/helpers.h"

#include "helpers/internal.h"

namespace helpers {

namespace detail {
logger::Logger log;

namespace {
std::unique_ptr<State> current = std::make_unique<State>();
}

State& state() { return *current; }
}  // namespace detail

void init() {
  detail::current = std::make_unique<detail::State>();
  detail::log = logger::New("helpers");
  detail::log.Debug("Debug()");
}

}  // namespace helpers
