#pragma once
// The service frame as a test needs it: debug lines on, then the packages every
// subsystem builds on, in the program's order, and the "SHUTDOWN" signal.
#include <stdlib.h>

#include "common/application/application.h"
#include "common/runtime/runtime.h"
#include "common/signals/signals.h"

namespace testsupport {

inline void initFrame() {
  ::setenv("GO_DEBUG", "debug", 1);
  runtime::init();
  signals::init();
  application::init();
  application::GetInstance();
}

}  // namespace testsupport
