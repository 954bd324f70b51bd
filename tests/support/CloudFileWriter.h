// Hand-made point-cloud files for the tests of the cloud view: the 56-byte
// header of fourteen little-endian 32-bit fields (origin x, y, z in 1/10000
// units, the divisor, the group index, the plan width and height in cells,
// the cells in z, the cell and height resolutions, two camera fields, the
// point count and the data size) and the nine byte planes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

struct CloudFilePoint {
  uint16_t x = 0, y = 0, z = 0;
  uint8_t blue = 0, green = 0, red = 0;
};

struct CloudFileContents {
  int32_t originX = 0, originY = 0, originZ = 0;
  uint32_t divisor = 10;
  int32_t group = 0;
  uint32_t planWidth = 10, planHeight = 10;
  int32_t cellsZ = 3;
  uint32_t cellResolution = 5, heightResolution = 3;
  int32_t footRadius = 17, floorZ = 6;
  std::vector<CloudFilePoint> points;
  // Overrides of the two size fields and extra bytes at the end, for the
  // broken forms.
  bool setCount = false, setDataSize = false;
  uint32_t count = 0, dataSize = 0;
  size_t trailing = 0;
};

// The file's bytes: header, then the planes X low, X high, Y low, Y high,
// Z low, Z high, blue, green, red, n bytes each.
std::vector<uint8_t> CloudFileBytes(const CloudFileContents& cloud);
// Writes them to path; false when the file cannot be written.
bool WriteCloudFile(const std::string& path, const CloudFileContents& cloud);

}  // namespace testsupport
