#include "common/logger/logger.h"

#include "common/logger/internal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <list>
#include <map>
#include <regex>
#include <thread>
#include <vector>
#include <unordered_map>

#include "support/log_capture.h"
#include "support/wait.h"

using namespace std::chrono_literals;

namespace {

struct Volume {
  std::string Type;
  double Value = 0;
  bool IsMuted = false;
  static constexpr auto fields() {
    return std::tuple{logger::Field{"type", &Volume::Type}, logger::Field{"value", &Volume::Value},
                      logger::Field{"is_muted", &Volume::IsMuted}};
  }
};

struct Output {
  std::string Id;
  std::vector<std::string> Groups;
  Volume Vol;
  const Volume* Ref = nullptr;
  static constexpr auto fields() {
    return std::tuple{logger::Field{"output_id", &Output::Id}, logger::Field{"groups", &Output::Groups},
                      logger::Field{"volume", &Output::Vol}, logger::Field{"ref", &Output::Ref}};
  }
};

struct Named {
  int n;
};
std::string logText(const Named& v) { return "named#" + std::to_string(v.n); }

// A handle whose record is private, as a server handle's is.
class Handle {
 public:
  explicit Handle(std::vector<int> peers) : peers_(std::move(peers)) {}
  friend std::string logRecord(const Handle& h) { return logger::recordText(h.name_, h.peers_, &h.name_); }
  const std::string* name() const { return &name_; }

 private:
  std::string name_ = "h";
  std::vector<int> peers_;
};

}  // namespace

TEST(LoggerElapsed, FieldIsTruncatedAndWidens) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* text;
  } cases[] = {
      {1500us, "     0.001500"},
      {12345678900ns, "    12.345678"},
      {1900ns, "     0.000001"},
      {2000000900ns, "     2.000000"},
      {999999999999900ns, "999999.999999"},
      {1000000999999900ns, "1000000.999999"},
      {1000000500000000ns, "1000000.500000"},
      {0ns, "     0.000000"},
  };
  for (const auto& c : cases) EXPECT_EQ(logger::formatElapsed(c.d), c.text) << c.d.count();
}

TEST(LoggerForms, Numbers) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {
      {50, "50"},           {-20.5, "-20.5"},          {0.0001, "0.0001"},    {0.00001, "1e-05"},
      {1234567, "1.234567e+06"}, {999999, "999999"},   {1e6, "1e+06"},        {0.1, "0.1"},
      {1e21, "1e+21"},      {1.5e-300, "1.5e-300"},    {0, "0"},              {123456.75, "123456.75"},
      {1e100, "1e+100"},    {-0.000012, "-1.2e-05"},
  };
  for (const auto& c : cases) EXPECT_EQ(logger::formatDouble(c.v), c.text);
}

TEST(LoggerForms, Durations) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* text;
  } cases[] = {
      {5s, "5s"},       {60s, "1m0s"},          {3600s, "1h0m0s"}, {3723500ms, "1h2m3.5s"},
      {200ms, "200ms"}, {1500ns, "1.5µs"},      {0ns, "0s"},       {30s, "30s"},
      {500ms, "500ms"}, {999ns, "999ns"},       {1ms, "1ms"},      {90061001ms, "25h1m1.001s"},
  };
  for (const auto& c : cases) EXPECT_EQ(logger::formatDuration(c.d), c.text);
}

TEST(LoggerForms, Values) {
  Volume vol{"db", -20.5, true};
  Output out{"o1", {"a", "b"}, vol, &vol};
  std::unordered_map<std::string, int> map{{"b", 2}, {"a", 1}, {"C", 3}};
  nlohmann::json j = nlohmann::json::parse(R"({"z":1,"a":[true,null,"x",1e-5],"m":{"k":2.5}})");
  std::vector<const Volume*> pointers{nullptr};
  std::error_code ec(2, std::generic_category());

  EXPECT_EQ(logger::join("text:", 3, -7, 4294967295u, true, false), "text: 3 -7 4294967295 true false");
  EXPECT_EQ(logger::join(std::vector<std::string>{"ID", "abc"}), "[ID abc]");
  EXPECT_EQ(logger::join(std::vector<std::string>{}), "[]");
  EXPECT_EQ(logger::join(map), "map[C:3 a:1 b:2]");
  EXPECT_EQ(logger::join(vol), "{db -20.5 true}");
  EXPECT_EQ(logger::join(&vol), "&{db -20.5 true}");
  EXPECT_EQ(logger::join(out), "{o1 [a b] {db -20.5 true} " + logger::formatAddress(&vol) + "}");
  EXPECT_EQ(logger::join(nullptr, static_cast<const Volume*>(nullptr), pointers), "<nil> <nil> [<nil>]");
  EXPECT_EQ(logger::join(j), "map[a:[true <nil> x 1e-05] m:map[k:2.5] z:1]");
  EXPECT_EQ(logger::join(nlohmann::json()), "<nil>");
  EXPECT_EQ(logger::join(ec), ec.message());
  EXPECT_EQ(logger::join(std::runtime_error("boom")), "boom");
  EXPECT_EQ(logger::join(Named{4}, 1.5s), "named#4 1.5s");
  EXPECT_EQ(logger::join(std::optional<int>{}), "<nil>");

  int x = 0;
  EXPECT_TRUE(std::regex_match(logger::join(&x), std::regex("0x[0-9a-f]+")));
}

TEST(LoggerForms, HandleWithAPrivateRecord) {
  Handle h({1, 2});
  const std::string record = "{h [1 2] " + logger::formatAddress(h.name()) + "}";
  EXPECT_EQ(logger::join(h), record);
  // A reference of its own is "&" and the record; inside a list, map or record an address.
  EXPECT_EQ(logger::join(&h), "&" + record);
  auto shared = std::make_shared<Handle>(std::vector<int>{});
  EXPECT_EQ(logger::join(shared), "&{h [] " + logger::formatAddress(shared->name()) + "}");
  EXPECT_EQ(logger::join(std::vector<const Handle*>{&h}), "[" + logger::formatAddress(&h) + "]");
  EXPECT_EQ(logger::join(std::shared_ptr<Handle>()), "<nil>");
}

TEST(LoggerForms, InstantInLocalZoneWithMonotonicPart) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  runtime::init();
  runtime::Instant t;
  t.wall = std::chrono::system_clock::time_point(std::chrono::seconds(1715934600)) + 500ms;
  t.mono = runtime::monotonicBase() + 4512301ns;
  EXPECT_EQ(logger::formatInstant(t), "2024-05-17 08:30:00.5 +0000 UTC m=+0.004512301");
  t.hasMono = false;
  t.wall -= 500ms;
  EXPECT_EQ(logger::formatInstant(t), "2024-05-17 08:30:00 +0000 UTC");

  ::setenv("TZ", "<+0530>-5:30", 1);
  ::tzset();
  EXPECT_EQ(logger::formatInstant(t), "2024-05-17 14:00:00 +0530 +0530");
}

// Instants beyond a 32-bit time_t (2038-01-19 03:14:07 UTC and 1901-12-13) print their
// own date and the zone's offset at that date, in zones given as rules so that the
// expectations hold without a time-zone database.
TEST(LoggerForms, InstantsBeyondA32BitTimeT) {
  const char* savedTz = std::getenv("TZ");
  const std::string restoreTz = savedTz != nullptr ? savedTz : "";
  const char* cet = "CET-1CEST,M3.5.0,M10.5.0/3";
  const char* aest = "AEST-10AEDT,M10.1.0,M4.1.0/3";
  struct Case {
    const char* tz;
    long long seconds;
    std::chrono::nanoseconds fraction;
    const char* text;
  };
  const Case cases[] = {
      {"UTC", 2147483647, 0ns, "2038-01-19 03:14:07 +0000 UTC"},
      {"UTC", 2147483648, 0ns, "2038-01-19 03:14:08 +0000 UTC"},
      {"UTC", 2214131696, 789ms, "2040-02-29 12:34:56.789 +0000 UTC"},
      {"<+0530>-5:30", 2214131696, 1ns, "2040-02-29 18:04:56.000000001 +0530 +0530"},
      // Either side of the changes to and from summer time, in a leap year, in 2100
      // (no leap year) and at the far end of what a nanosecond count holds.
      {cet, 2216249999, 0ns, "2040-03-25 01:59:59 +0100 CET"},
      {cet, 2216250000, 0ns, "2040-03-25 03:00:00 +0200 CEST"},
      {cet, 4128627599, 0ns, "2100-10-31 02:59:59 +0200 CEST"},
      {cet, 4128627600, 0ns, "2100-10-31 02:00:00 +0100 CET"},
      {cet, 9223329600, 0ns, "2262-04-11 14:00:00 +0200 CEST"},
      // Summer time across the turn of the year, south of the equator.
      {aest, 2208974400, 0ns, "2040-01-01 07:00:00 +1100 AEDT"},
      {"UTC", -2208988800, 0ns, "1900-01-01 00:00:00 +0000 UTC"},
      {"UTC", -2208988801, 999999999ns, "1899-12-31 23:59:59.999999999 +0000 UTC"},
  };
  for (const auto& c : cases) {
    ::setenv("TZ", c.tz, 1);
    ::tzset();
    runtime::Instant t;
    t.wall = std::chrono::system_clock::time_point(std::chrono::seconds(c.seconds)) + c.fraction;
    t.hasMono = false;
    EXPECT_EQ(logger::formatInstant(t), c.text) << c.tz << " " << c.seconds;
  }
  if (savedTz != nullptr) {
    ::setenv("TZ", restoreTz.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

class LoggerLines : public ::testing::Test {
 protected:
  // Each test has a log of its own from the banner on, and leaves one running for
  // the tests after it in the same process, also when it shut its own down.
  void SetUp() override {
    runtime::init();
    logger::detail::restart();
  }
  void TearDown() override { logger::detail::restart(); }
  testsupport::LogCapture cap;
};

TEST_F(LoggerLines, LineFormatAndClosingLines) {
  ::unsetenv("GO_DEBUG");
  auto log = logger::New("main");
  log.Info("parseZones() number of zones:", 3);
  log.Info();
  log.Warn("w");
  log.Error("e");
  log.Debug("invisible");
  logger::Shutdown();
  log.Info("after shutdown");

  ASSERT_TRUE(cap.waitFor("--- SHUTTING DOWN ---"));
  auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 7u) << cap.text();
  EXPECT_EQ(lines[0], "--- STARTING UP ---");
  std::regex prefix(R"(\[ {5}0\.\d{6} )");
  EXPECT_TRUE(std::regex_search(lines[1], prefix)) << lines[1];
  EXPECT_EQ(lines[1].substr(15), "INFO  main] parseZones() number of zones: 3");
  EXPECT_EQ(lines[2].substr(15), "INFO  main] ");
  EXPECT_EQ(lines[3].substr(15), "WARN  main] w");
  EXPECT_EQ(lines[4].substr(15), "ERROR main] e");
  EXPECT_EQ(lines[5].substr(15), "INFO logger] Shutdown()");
  EXPECT_EQ(lines[6], "--- SHUTTING DOWN ---");
}

TEST_F(LoggerLines, DebugOnlyForExactlyDebug) {
  for (const char* value : {"DEBUG", "Debug", "debug ", "1", "true", ""}) {
    ::setenv("GO_DEBUG", value, 1);
    EXPECT_FALSE(logger::New("m").debug()) << '"' << value << '"';
  }
  ::unsetenv("GO_DEBUG");
  EXPECT_FALSE(logger::New("m").debug());
  ::setenv("GO_DEBUG", "debug", 1);
  auto log = logger::New("m");
  EXPECT_TRUE(log.debug());
  log.Debug("visible");
  EXPECT_TRUE(cap.waitFor("DEBUG m] visible"));
}

TEST_F(LoggerLines, ConcurrentLinesStayWholeAndWaitersEndAtShutdown) {
  auto log = logger::New("m");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) log.Info("thread", t, "line", i);
    });
  for (auto& t : threads) t.join();
  // Callers still logging while the log shuts down return without blocking.
  std::atomic<bool> stop{false};
  std::thread late([&] {
    while (!stop) log.Info("late");
  });
  logger::Shutdown();
  stop = true;
  late.join();

  ASSERT_TRUE(cap.waitFor("--- SHUTTING DOWN ---"));
  auto lines = cap.lines();
  EXPECT_EQ(lines.back(), "--- SHUTTING DOWN ---");
  int whole = 0;
  std::regex shape(R"(\[ +\d+\.\d{6} INFO  m\] (thread \d line \d+|late))");
  for (auto& l : lines)
    if (std::regex_match(l, shape)) ++whole;
  EXPECT_GE(whole, 1600);
  EXPECT_EQ(static_cast<int>(lines.size()), whole + 3);  // banner, Shutdown(), closing line
}

namespace {

// Standard output replaced by a pipe that is full and that nobody reads until
// release(): every write to it blocks. release() reads the pipe empty and keeps what
// comes after the filling, to the end of the test's writes.
class BlockedStdout {
 public:
  BlockedStdout() {
    std::fflush(stdout);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
    readFd_ = fds[0];
    int flags = ::fcntl(fds[1], F_GETFL);
    ::fcntl(fds[1], F_SETFL, flags | O_NONBLOCK);
    const std::string filling(4096, '\n');
    while (::write(fds[1], filling.data(), filling.size()) > 0) {
    }
    ::fcntl(fds[1], F_SETFL, flags);
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[1]);
  }
  ~BlockedStdout() {
    if (!reader_.joinable()) release();
    restore();
    reader_.join();
    ::close(readFd_);
  }

  // Lets writes through from now on.
  void release() {
    reader_ = std::thread([this] {
      char buf[4096];
      for (ssize_t n; (n = ::read(readFd_, buf, sizeof buf)) > 0;) {
        std::lock_guard lock(mu_);
        text_.append(buf, static_cast<std::size_t>(n));
      }
    });
  }
  // The output as it was, and what was written here, without the filling's empty
  // lines. Call once the writers are done.
  std::vector<std::string> restore() {
    if (saved_ >= 0) {
      ::dup2(saved_, STDOUT_FILENO);  // the pipe's last write end: the reader sees its end
      ::close(saved_);
      saved_ = -1;
      if (reader_.joinable()) reader_.join();
    }
    std::vector<std::string> lines;
    std::lock_guard lock(mu_);
    for (auto& l : testsupport::splitLines(text_))
      if (!l.empty()) lines.push_back(l);
    return lines;
  }

 private:
  int readFd_ = -1;
  int saved_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::string text_;
};

// A log call on a task of its own; tells when it has returned.
class Caller {
 public:
  Caller(const logger::Logger& log, std::string text)
      : thread_([this, &log, text = std::move(text)] {
          log.Info(text);
          returned_ = true;
        }) {}
  ~Caller() { thread_.join(); }
  bool returned() const { return returned_; }

 private:
  std::atomic<bool> returned_{false};
  std::thread thread_;
};

// The body of each line, after its prefix.
std::vector<std::string> bodies(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (auto& l : lines) out.push_back(l.starts_with("[") ? l.substr(l.find(']') + 2) : l);
  return out;
}

}  // namespace

TEST_F(LoggerLines, BlockedOutputBlocksEveryCallerWhoThenWriteInTurn) {
  auto log = logger::New("m");
  std::vector<std::string> lines;
  bool allBlocked = true;
  {
    BlockedStdout out;
    std::vector<std::unique_ptr<Caller>> callers;
    // The first caller writes into the full pipe; each one after it waits, and is
    // started only once the one before is in, which fixes their order.
    for (std::size_t i = 0; i <= 5; ++i) {
      callers.push_back(std::make_unique<Caller>(log, i == 0 ? "first" : "waiter " + std::to_string(i)));
      allBlocked = allBlocked && testsupport::eventually([&] { return logger::detail::callers() == i + 1; });
    }
    // Nobody has returned: no line was taken anywhere while the output blocked.
    for (auto& c : callers) allBlocked = allBlocked && !c->returned();
    out.release();
    callers.clear();
    lines = out.restore();
  }
  EXPECT_TRUE(allBlocked);
  EXPECT_EQ(bodies(lines),
            (std::vector<std::string>{"first", "waiter 1", "waiter 2", "waiter 3", "waiter 4", "waiter 5"}));
}

TEST_F(LoggerLines, EachLineWakesTheNextWaiterOnly) {
  auto log = logger::New("m");
  constexpr std::size_t kWaiters = 32;
  bool queued = true;
  uint64_t before = 0;
  {
    BlockedStdout out;
    std::vector<std::unique_ptr<Caller>> callers;
    for (std::size_t i = 0; i <= kWaiters; ++i) {
      callers.push_back(std::make_unique<Caller>(log, "caller"));
      queued = queued && testsupport::eventually([&] { return logger::detail::callers() == i + 1; });
    }
    before = logger::detail::wakeUps();
    out.release();
    callers.clear();
    EXPECT_EQ(out.restore().size(), kWaiters + 1);
  }
  EXPECT_TRUE(queued);
  // One wake-up per waiter, give or take a spurious one; waking every waiter at every
  // line would take about kWaiters * kWaiters / 2.
  EXPECT_LT(logger::detail::wakeUps() - before, 2 * kWaiters);
}

TEST_F(LoggerLines, ShutdownComesAfterTheWaitingLinesAndCallsAfterItWriteNothing) {
  auto log = logger::New("m");
  std::vector<std::string> lines;
  bool ordered = true;
  bool lateReturned = false;
  {
    BlockedStdout out;
    auto first = std::make_unique<Caller>(log, "first");
    ordered = ordered && testsupport::eventually([] { return logger::detail::callers() == 1; });
    auto second = std::make_unique<Caller>(log, "second");
    ordered = ordered && testsupport::eventually([] { return logger::detail::callers() == 2; });
    std::thread shutdown([] { logger::Shutdown(); });
    ordered = ordered && testsupport::eventually([] { return logger::detail::callers() == 3; });
    // Behind the shut-down: it gives its line up when the log stops.
    auto late = std::make_unique<Caller>(log, "late");
    ordered = ordered && testsupport::eventually([] { return logger::detail::callers() == 4; });
    out.release();
    shutdown.join();
    lateReturned = testsupport::eventually([&] { return late->returned(); });
    first.reset();
    second.reset();
    late.reset();
    lines = out.restore();
  }
  EXPECT_TRUE(ordered);
  EXPECT_TRUE(lateReturned);
  EXPECT_EQ(bodies(lines), (std::vector<std::string>{"first", "second", "Shutdown()", "--- SHUTTING DOWN ---"}));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[2].find(" INFO logger] Shutdown()"), std::string::npos);
}

TEST_F(LoggerLines, CallAfterShutdownReturnsAtOnceWithoutWriting) {
  auto log = logger::New("m");
  logger::Shutdown();
  BlockedStdout out;
  // A write would block on the full pipe: the call could not return.
  Caller after(log, "after shutdown");
  bool returned = testsupport::eventually([&] { return after.returned(); });
  out.release();
  auto lines = out.restore();
  EXPECT_TRUE(returned);
  EXPECT_TRUE(lines.empty());
}
