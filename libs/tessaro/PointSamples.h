// Point samples of a lidar panorama: every depth record of the point-cloud
// tiles becomes one coloured sample, its colour taken from the level-12
// picture tile under it.
#pragma once

#include <cstdint>
#include <vector>

namespace tessaro {

// One sample: 16 bytes. x counts 1/16384 turns of longitude from -pi, y
// steps of pi/8192 from the zenith, depth 2 mm units.
struct CloudPoint {
  int32_t next = -1;  // next sample of the same voxel chain; -1 ends it
  uint16_t x = 0;
  uint16_t y = 0;
  uint16_t depth = 0;
  uint8_t blue = 0, green = 0, red = 0;
  uint8_t unused = 0;
};
static_assert(sizeof(CloudPoint) == 16, "cloud point records are 16 bytes");

// Picture level the sample colours come from and the point-cloud tiles read
// (rows 0 to 14 of the 32 columns).
constexpr int kCloudColourLevel = 12;
constexpr int kCloudDecodedRows = 15;

inline double CloudPointLongitude(const CloudPoint& p) { return p.x * (3.14159265358979323846 / 8192) - 3.14159265358979323846; }
inline double CloudPointPolar(const CloudPoint& p) { return p.y * (3.14159265358979323846 / 8192); }

// x, y, z of a sample turned by a node's rotation matrix (row by row) and
// moved by its position.
void CloudPointToFrame(const CloudPoint& point, const double rotation[9], const double position[3], double out[3]);

// Appends the samples of one point-cloud tile (tile row `row`, column
// `column`) whose colour is not black. colour[0..3] are the blue-green-red
// pixels (256 x 768 bytes each) of the picture tiles at (2 column, 2 row),
// (2 column + 1, 2 row), (2 column, 2 row + 1), (2 column + 1, 2 row + 1).
void DecodeCloudTile(const uint8_t* bytes, int64_t length, int row, int column, const uint8_t* const colour[4],
                     std::vector<CloudPoint>* out);

}  // namespace tessaro
