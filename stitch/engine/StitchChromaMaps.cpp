// Chroma remapping tables: chromas near the stored points are drawn towards them.
#include <cmath>
#include <vector>

#include "stitch/engine/StitchTables.h"

namespace {

constexpr int kN = StitchTables::kChromaSize;
constexpr double kIdentityOffset = 16384;

// Grid position of a chroma coordinate; values far outside the grid (or not a
// number) are held far away, where they influence no cell.
int GridPosition(double chroma) {
  const double g = chroma * 256 + 256.5;
  if (!(g > -1e6)) return -1000000;
  if (g > 1e6) return 1000000;
  return static_cast<int>(g);
}

// Rounds half up, also below zero.
double RoundHalfUp(double z) { return static_cast<int>(z + 100000.5) - 100000; }

}  // namespace

void StitchTables::ApplyStoredChroma(const double* xs, const double* ys, int count, int reach) {
  if (count < 1) {
    for (int y = 0; y < kN; ++y) {
      for (int x = 0; x < kN; ++x) {
        chromaMapX[y][x] = static_cast<uint16_t>(64 * x + 16384);
        chromaMapY[y][x] = static_cast<uint16_t>(64 * y + 16384);
      }
    }
    return;
  }

  const double outer = 4.0 * reach + 36, inner = 2.0 * reach + 10;
  const double slope = (outer - inner / 32) / (outer - inner);
  std::vector<int> px(count), py(count);
  for (int n = 0; n < count; ++n) {
    px[n] = GridPosition(xs[n]);
    py[n] = GridPosition(ys[n]);
  }

  for (int y = 0; y < kN; ++y) {
    for (int x = 0; x < kN; ++x) {
      // Weighted mean of the pulls of all points within reach.
      double weightSum = 0, sumX = 0, sumY = 0;
      for (int n = 0; n < count; ++n) {
        const double dx = x - px[n], dy = y - py[n];
        const double r = std::sqrt(dx * dx + dy * dy);
        if (r > outer) continue;  // maps to itself with weight 0
        const double u = r <= inner ? r / 32 : inner / 32 + (r - inner) * slope;
        const double rr = r < 1e-9 ? 1e-9 : r;
        const double mx = RoundHalfUp(64 * u * dx / rr) + 64.0 * px[n] + kIdentityOffset;
        const double my = RoundHalfUp(64 * u * dy / rr) + 64.0 * py[n] + kIdentityOffset;
        const double w = 1 - r / outer;
        weightSum += w;
        sumX += w * mx;
        sumY += w * my;
      }
      if (weightSum > 1e-9) {
        chromaMapX[y][x] = static_cast<uint16_t>(static_cast<int>(sumX / weightSum + 0.5));
        chromaMapY[y][x] = static_cast<uint16_t>(static_cast<int>(sumY / weightSum + 0.5));
      } else {
        chromaMapX[y][x] = static_cast<uint16_t>(64 * x + 16384);
        chromaMapY[y][x] = static_cast<uint16_t>(64 * y + 16384);
      }
    }
  }
}
