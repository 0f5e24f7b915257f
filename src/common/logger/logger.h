#pragma once
// Per-module loggers writing through the process's one log writer.
#include <string>
#include <string_view>

#include "common/logger/format.h"

namespace logger {

namespace detail {
// Hands a finished line to the writer and waits until it has taken it. Returns at
// once, discarding the line, when no writer runs or after Shutdown.
void handOver(std::string line);
}  // namespace detail

// "[", the elapsed seconds right-aligned in six columns, ".", six digits of microseconds.
std::string elapsed();
std::string formatElapsed(std::chrono::nanoseconds d);

class Logger {
 public:
  // Inert until replaced by New(): a package's logger before its init() writes nothing.
  Logger() = default;

  template <class... V>
  void Debug(const V&... values) const {
    if (debug_) write("DEBUG", values...);
  }
  template <class... V>
  void Error(const V&... values) const {
    write("ERROR", values...);
  }
  template <class... V>
  void Info(const V&... values) const {
    write("INFO ", values...);
  }
  template <class... V>
  void Warn(const V&... values) const {
    write("WARN ", values...);
  }

  const std::string& module() const { return module_; }
  bool debug() const { return debug_; }

 private:
  friend Logger New(std::string module);
  Logger(std::string module, bool debug) : module_(std::move(module)), debug_(debug) {}

  std::string baseLine(std::string_view level) const;

  template <class... V>
  void write(std::string_view level, const V&... values) const {
    if (module_.empty()) return;
    std::string line = baseLine(level);
    line += join(values...);
    line += '\n';
    detail::handOver(std::move(line));
  }

  std::string module_;
  bool debug_ = false;
};

// Reads GO_DEBUG; the first call of the process starts the log writer.
Logger New(std::string module);
// Writes the writer's own closing line and "--- SHUTTING DOWN ---", then ends the writer.
void Shutdown();

}  // namespace logger
