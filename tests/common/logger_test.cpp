#include <gtest/gtest.h>

#include "common/logger/logger.h"
#include "support/log_capture.h"

TEST(Logger, Smoke) {
  testsupport::LogCapture cap;
  runtime::init();
  auto log = logger::New("main");
  log.Info("hello", 3);
  EXPECT_TRUE(cap.waitFor("INFO  main] hello 3"));
}
