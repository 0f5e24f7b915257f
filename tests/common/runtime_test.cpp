#include "common/runtime/runtime.h"

#include "common/runtime/internal.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

TEST(Runtime, DirectoryOf) {
  EXPECT_EQ(runtime::detail::directoryOf("/usr/bin/tolvane-controller"), "/usr/bin");
  EXPECT_EQ(runtime::detail::directoryOf("/tolvane-controller"), "/");
  EXPECT_EQ(runtime::detail::directoryOf(""), ".");
  EXPECT_EQ(runtime::detail::directoryOf("/a//b/../c/x"), "/a/c");
}

TEST(Runtime, ApplicationPathOnlyInProduction) {
  auto exeDir = std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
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
  runtime::init();
  auto a = runtime::RunTime();
  auto b = runtime::RunTime();
  EXPECT_GE(a.count(), 0);
  EXPECT_GE(b, a);
  EXPECT_LE(runtime::monotonicBase(), runtime::startTime().mono);
}
