#include "common/logger/logger.h"

#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

namespace logger {
namespace {

void writeAll(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a failed write loses the line; the writer goes on
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The unbuffered hand-over between log calls and the writer. Callers are served in
// the order they began to wait (tickets); each returns once the writer took its line.
class Writer {
 public:
  void start() {
    std::lock_guard lock(mu_);
    stopped_ = false;
    writeAll("--- STARTING UP ---\n");
    running_ = true;
    thread_ = std::thread([this] { run(); });
  }

  void handOver(std::string line, bool ignoreStop) {
    std::unique_lock lock(mu_);
    if (!running_ || (stopped_ && !ignoreStop)) return;
    const uint64_t ticket = nextTicket_++;
    cv_.wait(lock, [&] { return (stopped_ && !ignoreStop) || (!slot_ && served_ == ticket); });
    if (stopped_ && !ignoreStop) {
      // Give the turn up so that the callers behind keep their order.
      skipped_.push_back(ticket);
      advancePast();
      cv_.notify_all();
      return;
    }
    slot_ = std::move(line);
    cv_.notify_all();
    cv_.wait(lock, [&] { return served_ > ticket; });
  }

  void shutdown(std::string line) {
    handOver(std::move(line), true);
    {
      std::unique_lock lock(mu_);
      if (!running_) return;
      stopped_ = true;
      stopRequested_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return acknowledged_; });
      running_ = false;
    }
    thread_.join();
  }

 private:
  void run() {
    for (;;) {
      std::string line;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return slot_.has_value() || stopRequested_; });
        if (!slot_) {
          writeAll("--- SHUTTING DOWN ---\n");
          acknowledged_ = true;
          cv_.notify_all();
          return;
        }
        line = std::move(*slot_);
        slot_.reset();
        ++served_;
        advancePast();
        cv_.notify_all();
      }
      writeAll(line);
    }
  }

  // Tickets given up by stopped callers are passed over.
  void advancePast() {
    for (bool moved = true; moved;) {
      moved = false;
      for (auto it = skipped_.begin(); it != skipped_.end(); ++it) {
        if (*it == served_) {
          ++served_;
          skipped_.erase(it);
          moved = true;
          break;
        }
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> slot_;
  std::vector<uint64_t> skipped_;
  uint64_t nextTicket_ = 0;
  uint64_t served_ = 0;
  bool running_ = false;
  bool stopped_ = false;
  bool stopRequested_ = false;
  bool acknowledged_ = false;
  std::thread thread_;
};

// Never destroyed: any thread may log until the very end of the process.
Writer& writer() {
  static Writer* w = new Writer;
  return *w;
}

std::once_flag readerOnce;

void createGlobalReader() { writer().start(); }

bool debugFromEnvironment() {
  const char* v = std::getenv("GO_DEBUG");
  return v != nullptr && std::string_view(v) == "debug";
}

}  // namespace

namespace detail {
void handOver(std::string line) { writer().handOver(std::move(line), false); }
}  // namespace detail

std::string formatElapsed(std::chrono::nanoseconds d) {
  long long ns = d.count() < 0 ? 0 : d.count();
  char buf[48];
  std::snprintf(buf, sizeof buf, "%6lld.%06lld", ns / 1'000'000'000LL, (ns % 1'000'000'000LL) / 1000);
  return buf;
}

std::string elapsed() { return formatElapsed(runtime::RunTime()); }

std::string Logger::baseLine(std::string_view level) const {
  std::string prefix = "[" + elapsed() + " ";
  prefix += level;
  prefix += " ";
  prefix += module_;
  prefix += "] ";
  return prefix;
}

Logger New(std::string module) {
  bool debug = debugFromEnvironment();
  std::call_once(readerOnce, createGlobalReader);
  return Logger(std::move(module), debug);
}

void Shutdown() {
  char line[96];
  std::snprintf(line, sizeof line, "[%s %s %s] Shutdown()\n", elapsed().c_str(), "INFO", "logger");
  writer().shutdown(line);
}

}  // namespace logger
