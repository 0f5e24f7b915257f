#pragma once
// Roon models as a real extension reports them: zones with plausible names, ids, now
// playing texts and image keys, each with its outputs, and the outputs message.
#include <string>

namespace testsupport::roonmodel {

struct Shape {
  int zones = 400;
  int outputsPerZone = 1;
};

// The zone id, and the id of the zone's k-th output.
std::string zoneId(int zone);
std::string outputId(int zone, int k);

// One zone object, with its outputs.
std::string zone(int index, const Shape& shape);
// The JSON array of all zones, and of all their outputs.
std::string zones(const Shape& shape);
std::string outputs(const Shape& shape);

}  // namespace testsupport::roonmodel
