/*
 * Works out each level's pixel size and tile grid from the level exponent, the tile size and the
 * cell bounds. The checks come before the first write, so a refused call leaves the pyramid as it
 * was. All sizes are filled in before the grids, because each grid is derived from the size of one
 * of the last two levels.
 */
#include "stitch/render/PyramidGeometry.h"

#include <algorithm>
#include <cstdint>

namespace {

constexpr double kRoot2 = 1.4142135623730951;

// sqrt(2)^e by integer powers.
double Root2Power(int e) {
  double v = 1;
  for (int i = 0; i < (e < 0 ? -e : e); ++i) v *= kRoot2;
  return e < 0 ? 1 / v : v;
}

int CeilTiles(int64_t pixels, int tile) { return static_cast<int>((pixels + tile - 1) / tile); }

}  // namespace

bool SetPyramidLevels(PanoPyramid& p, int c, int T) {
  if (T < 4 || T > kMaxTileSize || (T & (T - 1)) != 0) return false;
  if (c < 0 || Root2Power(c) + 0.5 >= kMaxLevelZeroWidth + 1) return false;
  const PanoCellBounds& b = p.panoBounds;
  const int nx = static_cast<int16_t>(b.lastColumn - b.firstColumn + 1);
  const int ny = static_cast<int16_t>(b.lastRow - b.firstRow + 1);
  if (nx <= 0 || ny <= 0 || !(p.cellStep > 0)) return false;

  int widths[PanoPyramid::kMaxLevels];
  int L = PanoPyramid::kMaxLevels - 1;
  for (int k = 0; k < PanoPyramid::kMaxLevels; ++k) {
    widths[k] = static_cast<int>(Root2Power(c - k) + 0.5);
    if (widths[k] <= T) {
      L = k;
      break;
    }
  }

  const PanoBoundAngles range = BoundAngles(b, p.cellStep, p.cellOriginLongitude, p.cellOriginPolar);
  const bool containerShaped = widths[L] == T && L >= 1;
  p.tileSize = T;
  p.lastLevel = L;
  p.scale = nx * Root2Power(-c);
  for (int k = 0; k < PanoPyramid::kMaxLevels; ++k) p.levels[k] = PanoPyramidLevel();
  for (int k = 0; k <= L; ++k) {
    PanoPyramidLevel& level = p.levels[k];
    if (containerShaped) {
      PanoLevelSize(T, L, L - k, range, &level.width, &level.height);
    } else {
      const double w = Root2Power(c - k);
      level.width = widths[k];
      level.height = static_cast<int>(w * ((range.maxY - range.minY) / (range.maxX - range.minX)) + 0.5);
    }
  }
  for (int v = 0; v <= L; ++v) {
    const int t = (L - v) % 2 == 0 ? L : L - 1;
    // Going up two levels doubles the size taken from the last level of the same parity, which
    // keeps the nesting exact. With L = 4, levels 4, 2 and 0 use level 4 times 1, 2 and 4, and
    // levels 3 and 1 use level 3 times 1 and 2.
    const int64_t s = int64_t{1} << ((L - v) / 2);
    PanoPyramidLevel& level = p.levels[v];
    level.columns = CeilTiles(std::max<int64_t>(p.levels[t].width * s, level.width), T);
    level.rows = CeilTiles(std::max<int64_t>(p.levels[t].height * s, level.height), T);
  }
  return true;
}
