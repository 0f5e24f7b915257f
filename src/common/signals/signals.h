#pragma once
// Named in-process signals with a text payload, on the typed-signal core.
#include <functional>
#include <memory>
#include <string>

#include "common/logger/logger.h"
#include "common/typedsignal/typedsignal.h"

namespace signals {

class Signal {
 public:
  Signal(std::unique_ptr<typedsignal::Signal<std::string>> sig, std::string name)
      : sig_(std::move(sig)), name_(std::move(name)) {}

  // Returns when every listener has returned.
  void Emit(const std::string& payload);
  void Subscribe(typedsignal::SignalListener<std::string> listener);
  // A listener that logs Info "received '<name>' signal..." through `to`, then runs
  // fn; the context and the payload are not looked at.
  void SubscribeLogged(const logger::Logger& to, std::function<void()> fn);

  const std::string& name() const { return name_; }
  typedsignal::Signal<std::string>& core() { return *sig_; }

 private:
  std::unique_ptr<typedsignal::Signal<std::string>> sig_;
  std::string name_;
};

void init();
std::shared_ptr<Signal> New(const std::string& name);

}  // namespace signals
