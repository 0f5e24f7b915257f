#include "roon/roon.h"

#include "roon/bridge.h"
#include "roon/model.h"

namespace roon {

void init() {
  detail::log = logger::New("roon");
  {
    std::lock_guard zones(detail::zonesLock);
    detail::_roonZones.clear();
  }
  {
    std::lock_guard outputs(detail::outputsLock);
    detail::_roonOutputs.clear();
  }
  detail::log.Debug("init()");
  detail::listenForConnections();
}

}  // namespace roon
