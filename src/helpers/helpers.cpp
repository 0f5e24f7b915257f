#include "helpers/helpers.h"

#include "helpers/internal.h"

namespace helpers {

namespace detail {
logger::Logger log;
}

void init() {
  detail::log = logger::New("helpers");
  detail::log.Debug("Debug()");
}

}  // namespace helpers
