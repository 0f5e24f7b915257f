#pragma once
// Named in-process signals with a text payload, on the typed-signal core.
#include <memory>
#include <string>

#include "common/typedsignal/typedsignal.h"

namespace signals {

class Signal {
 public:
  Signal(std::unique_ptr<typedsignal::Signal<std::string>> sig, std::string name)
      : sig_(std::move(sig)), name_(std::move(name)) {}

  // Returns when every listener has returned.
  void Emit(const std::string& payload);
  void Subscribe(typedsignal::SignalListener<std::string> listener);

  const std::string& name() const { return name_; }
  typedsignal::Signal<std::string>& core() { return *sig_; }

 private:
  std::unique_ptr<typedsignal::Signal<std::string>> sig_;
  std::string name_;
};

void init();
std::shared_ptr<Signal> New(const std::string& name);

}  // namespace signals
