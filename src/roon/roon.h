#pragma once
// The Roon bridge: what the Roon extension reports, published as retained MQTT topics.

namespace roon {

// Makes the module logger "roon" and the empty model; once, before any task of the
// bridge runs.
void init();

}  // namespace roon
