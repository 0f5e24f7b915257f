/*
 * Wraps the typed-signal core in named signals with a text payload, logging through the "signal"
 * logger as each signal is created, subscribed to and emitted; init sets that logger.
 */
#include "common/signals/signals.h"

#include "common/logger/logger.h"

namespace signals {
namespace {
logger::Logger log;
}

void init() { log = logger::New("signal"); }

std::shared_ptr<Signal> New(const std::string& name) {
  // A task refused for a listener is logged here; the core then runs that listener on the emitting
  // task.
  auto s = std::make_shared<Signal>(typedsignal::New<std::string>([](const std::system_error& err) {
                                      log.Error("Emit() cannot start a task for a listener:", err);
                                    }),
                                    name);
  log.Debug("signal created:", name);
  return s;
}

void Signal::Subscribe(typedsignal::SignalListener<std::string> listener) {
  sig_->AddListener(std::move(listener));
  log.Debug(name_ + "listener added");
}

void Signal::SubscribeLogged(const logger::Logger& to, std::function<void()> fn) {
  // The message is built once, at subscription, and the lambda keeps its own copy of `to`.
  Subscribe([to, received = "received '" + name_ + "' signal...", fn = std::move(fn)](const typedsignal::Context&,
                                                                                   const std::string&) {
    to.Info(received);
    fn();
  });
}

void Signal::Emit(const std::string& payload) {
  log.Debug("Emit() " + name_);
  sig_->Emit(typedsignal::Context{}, payload);
}

}  // namespace signals
