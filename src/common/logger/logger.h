#pragma once
// Per-module loggers writing to standard output one whole line at a time.
#include <cstddef>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/logger/format.h"

namespace logger {

namespace detail {
// Writes a finished line to standard output in one write, once the callers that
// began to wait before it have written theirs. Returns at once, discarding the line,
// when no log runs or after Shutdown; a caller still waiting when Shutdown comes
// gives its line up.
void writeLine(std::string_view line);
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

  // A line that cannot be built for want of memory is lost: logging never ends the
  // caller's task.
  template <class... V>
  void write(std::string_view level, const V&... values) const noexcept {
    if (module_.empty()) return;
    try {
      std::string line = baseLine(level);
      line += join(values...);
      line += '\n';
      detail::writeLine(line);
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
  }

  std::string module_;
  bool debug_ = false;
};

// Reads GO_DEBUG; the first call of the process writes "--- STARTING UP ---".
Logger New(std::string module);
// Writes the log's own closing line and "--- SHUTTING DOWN ---"; every log call after
// it, and every one still waiting, writes nothing.
void Shutdown();

}  // namespace logger
