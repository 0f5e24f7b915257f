#include "roon/roon.h"

#include <memory>

#include "roon/bridge.h"
#include "roon/internal.h"

namespace roon {

namespace detail {
namespace {

// Made at start-up, so that the package's functions find a state (with an inert
// logger) before init; replaced by every init.
std::unique_ptr<State> current = std::make_unique<State>();

}  // namespace

State& state() { return *current; }

}  // namespace detail

void init() {
  // The old timers end while their state is still the one their actions find.
  detail::stopTimers();
  auto made = std::make_unique<detail::State>();
  made->log = logger::New("roon");
  std::swap(made, detail::current);
  made.reset();
  detail::state().log.Debug("init()");
  detail::listenForConnections();
}

}  // namespace roon
