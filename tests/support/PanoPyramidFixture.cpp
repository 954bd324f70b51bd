/*
 * Fills a pyramid's cell geometry, then sizes levels downwards until one fits in a single tile's
 * width, and lays the tile grids outwards from that last level.
 */
#include "tests/support/PanoPyramidFixture.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace testsupport {

void SetPyramidGeometry(PanoPyramid& p, int c, int nx, int ny, double minY) {
  constexpr double kPi = 3.14159265358979323846;
  constexpr double kRoot2 = 1.4142135623730951;
  const int T = p.tileSize = 256;
  p.cellStep = 2 * kPi / nx;
  p.cellOriginLongitude = -kPi - p.cellStep;
  p.cellOriginPolar = minY - p.cellStep;
  p.panoBounds = {1, 1, nx, ny};
  p.contentBounds = {1, 2, nx, ny - 1};
  p.scale = nx * std::pow(kRoot2, -c);
  int L = 0;
  for (int k = 0; k < PanoPyramid::kMaxLevels; ++k) {
    const double w = std::pow(kRoot2, c - k);
    p.levels[k] = PanoPyramidLevel();
    p.levels[k].width = static_cast<int>(w + 0.5);
    p.levels[k].height = static_cast<int>(w * ny / nx + 0.5);
    L = k;
    if (p.levels[k].width <= T) break;
  }
  p.lastLevel = L;
  for (int v = 0; v <= L; ++v) {
    // Grids grow from the last level of matching parity, doubling every two levels. For c = 20 the
    // widths are 1024, 724, 512, 362 and 256: level 1 takes 362 x 2 = 724 pixels, so 3 columns.
    const int t = (L - v) % 2 == 0 ? L : L - 1;
    const int64_t s = int64_t{1} << ((L - v) / 2);
    PanoPyramidLevel& level = p.levels[v];
    level.columns = static_cast<int>((std::max<int64_t>(p.levels[t].width * s, level.width) + T - 1) / T);
    level.rows = static_cast<int>((std::max<int64_t>(p.levels[t].height * s, level.height) + T - 1) / T);
    if (v % 2 == 0) level.tiles.resize(static_cast<size_t>(level.columns) * level.rows);
  }
}

}  // namespace testsupport
