#pragma once
#include "common/logger/logger.h"

namespace helpers::detail {
extern logger::Logger log;
}
