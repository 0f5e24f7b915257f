// The real binary: start-up lines, and the orderly shut-down on each of its signals.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <regex>

#include "support/process.h"

using namespace std::chrono_literals;

namespace {

// Starts the controller binary with GO_DEBUG set and with GO_ENV and NOTIFY_SOCKET given no value;
// beforeExec is passed on to the process helper as the wait before the program itself is executed.
std::unique_ptr<testsupport::Process> startController(std::chrono::milliseconds beforeExec = 0ms) {
  auto p = std::make_unique<testsupport::Process>(
      TOLVANE_CONTROLLER_BIN,
      std::map<std::string, std::optional<std::string>>{
          {"GO_DEBUG", "debug"}, {"GO_ENV", std::nullopt}, {"NOTIFY_SOCKET", std::nullopt}},
      std::nullopt, beforeExec);
  // EXPECT rather than ASSERT, since an ASSERT cannot return from a function that returns a value:
  // if the line never comes, the test goes on and fails later.
  EXPECT_TRUE(p->waitFor("DEBUG application] MainLoop()"));
  // The handlers are registered right after that line.
  std::this_thread::sleep_for(200ms);
  return p;
}

// Gives the process up to 15 s to end; a missing status or a death by signal fails with the
// captured output attached, and the exit code must be 0.
void expectCleanExit(testsupport::Process& p) {
  auto status = p.waitExit(15s);
  ASSERT_TRUE(status.has_value()) << p.output();
  EXPECT_TRUE(WIFEXITED(*status)) << p.output();
  EXPECT_EQ(WEXITSTATUS(*status), 0);
}

// Index of the first line containing needle, or -1.
int indexOf(const std::vector<std::string>& lines, const std::string& needle) {
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (lines[i].find(needle) != std::string::npos) return static_cast<int>(i);
  return -1;
}

// Reads the seconds field of a log line such as "[    0.200000 DEBUG ...": the substring runs from
// index 1 to the first space at or after index 7, past the padding, and stod skips the leading
// blanks, giving 0.2.
double secondsOf(const std::string& line) { return std::stod(line.substr(1, line.find(' ', 7) - 1)); }

}  // namespace

TEST(Controller, StartUpLinesInOrder) {
  auto p = startController();
  p->signal(SIGTERM);
  expectCleanExit(*p);
  auto lines = p->lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "--- STARTING UP ---");
  int version = indexOf(lines, "INFO  main] version:");
  ASSERT_GE(version, 0);
  EXPECT_TRUE(std::regex_search(lines[version], std::regex("version: [0-9a-f]{40}$"))) << lines[version];
  std::vector<std::string> order = {"INFO  main] version:", "INFO  main] running on:",
                                    "INFO  main] init() start time:", "INFO  main] init() application path: .",
                                    "INFO  main] Let's GO!!!", "WARN  helpers] SystemManagerReady() informing systemd failed"};
  // Each line must come after the one before it; a missing line gives -1, which fails the
  // comparison with the previous index, starting from -1.
  int last = -1;
  for (auto& text : order) {
    int at = indexOf(lines, text);
    EXPECT_GT(at, last) << text;
    last = at;
  }
  // The start time has an optional fraction of a second, a numeric offset, a zone name, and an m=+
  // reading with nine decimals.
  EXPECT_TRUE(std::regex_search(lines[indexOf(lines, "init() start time:")],
                                std::regex(R"(start time: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d+)? [+-]\d{4} \S+ m=\+\d+\.\d{9}$)")));
}

// The m= reading counts from the program's own start, not from the birth of its
// process: a start script that works for a while and then execs the program adds nothing.
TEST(Controller, StartTimeCountsFromTheProgramsOwnStart) {
  constexpr auto kBeforeExec = 2s;
  auto p = startController(kBeforeExec);
  p->signal(SIGTERM);
  expectCleanExit(*p);
  auto lines = p->lines();
  int at = indexOf(lines, "init() start time:");
  ASSERT_GE(at, 0) << p->output();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(lines[at], m, std::regex(R"( m=\+(\d+\.\d{9})$)"))) << lines[at];
  // With a 2 s wait before exec, a reading counted from the process's birth would be at least 2.0.
  EXPECT_LT(std::stod(m[1]), std::chrono::duration<double>(kBeforeExec).count()) << lines[at];
}

TEST(Controller, SigtermShutsDownInOrder) {
  auto p = startController();
  p->signal(SIGTERM);
  expectCleanExit(*p);
  auto lines = p->lines();
  ASSERT_GE(lines.size(), 4u);
  int received = indexOf(lines, "INFO  application] MainLoop() received signal: terminated");
  int emit = indexOf(lines, "DEBUG signal] Emit() SHUTDOWN");
  int done = indexOf(lines, "INFO  application] We're DONE!!!");
  ASSERT_GE(received, 0);
  EXPECT_GT(emit, received);
  EXPECT_GT(done, emit);
  // Going by the logged timestamps, the shut-down takes at least 0.2 s from the emit line to the
  // last application line.
  EXPECT_GE(secondsOf(lines[done]) - secondsOf(lines[emit]), 0.2);
  // Only the logger's Shutdown() line and the closing marker may follow.
  EXPECT_EQ(done, static_cast<int>(lines.size()) - 3);
  EXPECT_TRUE(std::regex_match(lines[lines.size() - 2], std::regex(R"(\[ +\d+\.\d{6} INFO logger\] Shutdown\(\))")));
  EXPECT_EQ(lines.back(), "--- SHUTTING DOWN ---");
  // Unlike SIGUSR1, SIGTERM writes no task dump.
  EXPECT_EQ(indexOf(lines, "number of running tasks"), -1);
}

TEST(Controller, Sigusr1DumpsTasksThenShutsDown) {
  auto p = startController();
  p->signal(SIGUSR1);
  expectCleanExit(*p);
  auto lines = p->lines();
  int received = indexOf(lines, "MainLoop() received signal: user defined signal 1");
  int dump = indexOf(lines, "number of running tasks: ");
  int emit = indexOf(lines, "Emit() SHUTDOWN");
  ASSERT_GE(received, 0);
  EXPECT_GT(dump, received);
  EXPECT_GT(emit, dump);
  // The main thread's stack names the main loop, with its source file where the build has it.
  EXPECT_GE(indexOf(lines, "application::App::MainLoop()"), 0) << p->output();
  EXPECT_GE(indexOf(lines, "application.cpp:"), 0);
  EXPECT_EQ(lines.back(), "--- SHUTTING DOWN ---");
}

TEST(Controller, SecondSignalDuringShutdownChangesNothing) {
  auto p = startController();
  p->signal(SIGINT);
  // Waiting for this line makes sure the later signals arrive while the shut-down is already
  // running.
  ASSERT_TRUE(p->waitFor("MainLoop() received signal: interrupt"));
  p->signal(SIGINT);
  p->signal(SIGUSR1);
  expectCleanExit(*p);
  auto lines = p->lines();
  EXPECT_EQ(indexOf(lines, "number of running tasks"), -1);
  EXPECT_EQ(lines.back(), "--- SHUTTING DOWN ---");
  int received = 0;
  for (auto& l : lines) received += l.find("received signal") != std::string::npos;
  EXPECT_EQ(received, 1);
}
