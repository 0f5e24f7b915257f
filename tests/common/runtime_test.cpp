/*
 * Checks the runtime helpers: path normalization, the application path chosen from GO_ENV, the
 * monotonic run time measured from start, and wall-clock instants beyond 32-bit seconds. The tests
 * call runtime::init() again after each setenv, so init reads GO_ENV anew on every call rather
 * than once per process.
 */
#include "common/runtime/runtime.h"

#include "common/runtime/internal.h"
#include "common/runtime/time64.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

TEST(Runtime, DirectoryOf) {
  EXPECT_EQ(runtime::detail::directoryOf("/usr/bin/tolvane-controller"), "/usr/bin");
  EXPECT_EQ(runtime::detail::directoryOf("/tolvane-controller"), "/");
  // An empty path gives "."; in the last case the doubled slash and the ".." collapse first, so
  // "/a/c/x" loses its last part and gives "/a/c".
  EXPECT_EQ(runtime::detail::directoryOf(""), ".");
  EXPECT_EQ(runtime::detail::directoryOf("/a//b/../c/x"), "/a/c");
}

TEST(Runtime, ApplicationPathOnlyInProduction) {
  auto exeDir = std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
  // Different case, another word, a trailing space and an empty value all leave the path at ".",
  // so only an exact match counts.
  for (const char* env : {"Production", "staging", "production ", ""}) {
    ::setenv("GO_ENV", env, 1);
    runtime::init();
    EXPECT_EQ(runtime::appPath(), ".") << env;
  }
  ::unsetenv("GO_ENV");
  runtime::init();
  EXPECT_EQ(runtime::appPath(), ".");
  ::setenv("GO_ENV", "production", 1);
  runtime::init();
  EXPECT_EQ(runtime::appPath(), exeDir);
}

TEST(Runtime, RunTimeIsMonotonicFromStart) {
  // Read before init and compared after it: calling init again does not move the monotonic base.
  const auto programStart = runtime::monotonicBase();
  runtime::init();
  auto a = runtime::RunTime();
  auto b = runtime::RunTime();
  EXPECT_GE(a.count(), 0);
  EXPECT_GE(b, a);
  EXPECT_LE(programStart, runtime::startTime().mono);
  EXPECT_EQ(runtime::monotonicBase(), programStart);
}

// Clock readings beyond a 32-bit time_t (2038-01-19 03:14:07 UTC, 1901-12-13) keep
// their instant, to the nanosecond.
TEST(Runtime, WallClockReadingsBeyondA32BitTimeT) {
  struct Case {
    std::int64_t seconds;
    std::int64_t nanoseconds;
  };
  const Case cases[] = {{2147483647, 999999999}, {2147483648, 0},          {4294967296, 1},
                        {9223372035, 0},         {-2147483649, 500000000}, {0, 0}};
  for (const auto& c : cases) {
    auto t = runtime::detail::wallInstant(c.seconds, c.nanoseconds).time_since_epoch();
    // For {2147483648, 0} this expects 2147483648000000000 ns. The largest case, 9223372035 s,
    // still fits in a signed 64-bit nanosecond count.
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::nanoseconds>(t).count(), c.seconds * 1'000'000'000 + c.nanoseconds)
        << c.seconds;
  }
}

TEST(Runtime, WallClockReadsTheSystemClock) {
  const auto before = std::chrono::system_clock::now();
  const auto wall = runtime::wallClock();
  const auto after = std::chrono::system_clock::now();
  // The two may round differently; both stay within a millisecond of each other.
  EXPECT_GE(wall, before - std::chrono::milliseconds(1));
  EXPECT_LE(wall, after + std::chrono::milliseconds(1));
}
