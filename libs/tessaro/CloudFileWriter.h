// The point-cloud file and plan pictures of a merged group: the cloud is
// resampled onto sub-cells of its 0.1-unit voxels (ceiling removed and gaps
// filled indoors), written as "<first node>-00000000.tmp" (and, in 3-D mode,
// its zlib form "-00000000.cld"), drawn from above as "-color.png" and
// "-gray.png", and in 2-D mode scaled into the navigation map
// "-00000000.png"; every member learns its place on the map.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "libs/tessaro/CloudMerge.h"

namespace tessaro {

// Sub-cells of one 0.1-unit cell for a density, after the fall-back that
// keeps pixel coordinates within 16 bits.
struct CloudResolution {
  int density = 0;
  int sub = 2, zsub = 1;
  int ppu = 20, zpu = 10;  // pixels and z steps per unit
  int reach = 3;           // offsets searched per octant when filling gaps
};
// False when even density 0 would overflow 16 bits for `cells` cells.
bool ChooseResolution(int density, int cells, CloudResolution* out);

// One output point: grid position and colour.
struct CloudGridPoint {
  uint16_t X = 0, Y = 0, Z = 0;
  uint8_t blue = 0, green = 0, red = 0;
};

constexpr int kCloudHeaderBytes = 56;
// Header fields (int32 each) of the point-cloud file, in file order.
struct CloudFileHeader {
  int32_t offsetX = 0, offsetY = 0, offsetZ = 0;
  int32_t cellsPerUnit = 10;
  int32_t group = 0;
  int32_t nx = 0, ny = 0, nz = 0;
  int32_t sub = 0, zsub = 0;
  int32_t floorMargin = 0;
  int32_t floorZ = 0;
};
// The whole file: the header, N and 9N, then the nine byte planes (X low,
// X high, Y low, Y high, Z low, Z high, blue, green, red).
std::vector<uint8_t> BuildCloudFileImage(const CloudFileHeader& header, const std::vector<CloudGridPoint>& points);

// Orders points by Z, then Y, then X (stable).
void SortCloudPoints(std::vector<CloudGridPoint>* points);

// Navigation map: width and height for a plan of w x h and its scale.
void NavigationMapSize(int w, int h, int* mapWidth, int* mapHeight, double* scale);

// The pictures from above, w x h (rows against x, columns against y):
// RGBA colour and gray-alpha density.
std::vector<uint8_t> DrawColourPlan(const std::vector<CloudGridPoint>& points, int w, int h);
std::vector<uint8_t> DrawGrayPlan(const std::vector<CloudGridPoint>& points, int w, int h);
// The gray plan scaled into the navigation map (transparent border).
std::vector<uint8_t> ScaleNavigationMap(const std::vector<uint8_t>& gray, int w, int h, int mapWidth, int mapHeight,
                                        double scale);

// Least-squares line a x + b y + c = 0 (a^2 + b^2 = 1) through cell points,
// the coordinate of larger extent taken as the free variable.
struct Line2D {
  double a = 1, b = 0, c = 0;
};
Line2D FitLine2D(const std::vector<std::pair<int, int>>& cells);

void WriteGroupCloudAndPlans(TessaroManager& manager, const GroupCloud& cloud, bool indoor, bool writeConcise,
                             int density, bool cloud3D);

}  // namespace tessaro
