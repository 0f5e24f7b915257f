#pragma once
// Roon models as a real extension reports them: zones with plausible names, ids, now
// playing texts and image keys, each with its outputs, and the outputs message.
#include <cstddef>
#include <functional>
#include <string>

namespace testsupport::roonmodel {

struct Shape {
  int zones = 400;
  int outputsPerZone = 1;
};

// The zone id, and the id of the zone's k-th output.
std::string zoneId(int zone);
std::string outputId(int zone, int k);

// The zone's k-th output, as the outputs message and the zone's own list report it.
std::string output(int zone, int k, const Shape& shape);
// One zone object, with its outputs.
std::string zone(int index, const Shape& shape);
// The JSON array of all zones, and of all their outputs.
std::string zones(const Shape& shape);
std::string outputs(const Shape& shape);

// {"<key>":<open>[element(0),element(1),...]<close>} with as many elements as fit in
// maxBytes.
std::string filledList(const std::string& key, const std::function<std::string(int)>& element,
                       std::size_t maxBytes, const std::string& open = "", const std::string& close = "");

}  // namespace testsupport::roonmodel
