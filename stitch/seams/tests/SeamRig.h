// A hand-made two-lens overlap for the seam search tests: a small cell grid
// near the horizon (no wrap), two lenses 0.3 apart looking at it, and their
// cell-statistics images rendered from a textured sphere at the inverse
// distance of a known depth level, so that only that level lines the two
// images up.
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "stitch/core/LensPose.h"
#include "stitch/core/LensProjection.h"
#include "stitch/engine/LensPoseRecord.h"
#include "stitch/engine/PanoCellGrid.h"
#include "stitch/engine/SeamCellFlags.h"

namespace seam_rig {

constexpr double kPi = 3.14159265358979323846;

// Smooth random texture over directions, on a lattice of `spacing` radians.
inline int TextureValue(double lon, double polar, int channel, uint32_t seed, double spacing = 0.004) {
  const double u = lon / spacing, v = polar / spacing;
  const double fu = std::floor(u), fv = std::floor(v);
  auto hash = [&](long long a, long long b) {
    uint32_t h = static_cast<uint32_t>(a * 73856093LL) ^ static_cast<uint32_t>(b * 19349663LL) ^
                 (seed * 83492791u) ^ static_cast<uint32_t>(channel * 2654435761u);
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    h ^= h >> 15;
    return 20.0 + (h % 216);
  };
  const long long a = static_cast<long long>(fu), b = static_cast<long long>(fv);
  const double s = u - fu, t = v - fv;
  const double value = (1 - s) * (1 - t) * hash(a, b) + s * (1 - t) * hash(a + 1, b) + (1 - s) * t * hash(a, b + 1) +
                       s * t * hash(a + 1, b + 1);
  return static_cast<int>(value + 0.5);
}

struct Rig {
  static constexpr int kColumns = 30, kRows = 20, kSamples = 10;
  static constexpr double kCell = 0.02;
  static constexpr double kLevelStep = 0.01;

  PanoCellGrid grid;
  LensProjection projections[2];
  std::vector<std::unique_ptr<LensPoseRecord>> lenses;

  int columns = kColumns, rows = kRows;

  explicit Rig(int levelHigh = 60, int gridColumns = kColumns, int gridRows = kRows)
      : columns(gridColumns), rows(gridRows) {
    grid.originLon = -0.01 * columns;
    grid.originPolar = kPi / 2 - 0.01 * rows;
    grid.cellSize = kCell;
    grid.columns = columns;
    grid.rows = rows;
    grid.realColumns = -1;
    grid.inverseDistancePerStep = kLevelStep;
    grid.stepsPerInverseDistance = 1.0 / kLevelStep;
    grid.cells.assign(static_cast<size_t>(columns * rows), PanoCell());
    for (PanoCell& cell : grid.cells) {
      cell.depthStepLow = 0;
      cell.depthStepHigh = static_cast<int16_t>(levelHigh);
    }
    const double footprint[4] = {-1, 0, 1, kPi};
    for (int i = 0; i < 2; ++i) {
      projections[i].Init(1600, 1200, 0, 0, 1.0);
      const double position[3] = {0, i == 0 ? -0.15 : 0.15, 0};
      lenses.push_back(std::make_unique<LensPoseRecord>(&projections[i], position, LensOrientation(0, kPi / 2, 0),
                                                        footprint, i, &grid));
      LensCellGrid& window = lenses.back()->cellGrid;
      window.startColumn = 0;
      window.startRow = 0;
      window.width = columns;
      window.height = rows;
      window.originLon = grid.originLon;
      window.originPolar = grid.originPolar;
      window.cellSize = kCell;
      window.realColumns = -1;
      window.cells.assign(static_cast<size_t>(columns * rows), LensCell{});
      LensCellStats& stats = lenses.back()->cellStats;
      stats.imageWidth = (columns - 1) * kSamples;
      stats.imageHeight = (rows - 1) * kSamples;
      stats.imageStride = (3 * stats.imageWidth + 3) & ~3;
      stats.sampleStep = kCell / kSamples;
      stats.samplesPerRadian = kSamples / kCell;
      stats.image.reset(new uint8_t[static_cast<size_t>(stats.imageStride) * stats.imageHeight]());
    }
  }

  // Lens i's image of a sphere of inverse distance `inverse` textured with
  // `seed`; samples inside [x0, x1) x [y0, y1) show texture `stripSeed` instead.
  void Render(int i, double inverse, uint32_t seed, int x0 = 0, int x1 = 0, int y0 = 0, int y1 = 0,
              uint32_t stripSeed = 0) {
    LensCellStats& stats = lenses[static_cast<size_t>(i)]->cellStats;
    const double* p = lenses[static_cast<size_t>(i)]->position;
    const double r = 1.0 / inverse;
    for (int y = 0; y < stats.imageHeight; ++y)
      for (int x = 0; x < stats.imageWidth; ++x) {
        const double lon = grid.originLon + x * stats.sampleStep, polar = grid.originPolar + y * stats.sampleStep;
        const double w[3] = {std::sin(polar) * std::cos(lon), std::sin(polar) * std::sin(lon), std::cos(polar)};
        const double pw = p[0] * w[0] + p[1] * w[1] + p[2] * w[2];
        const double pp = p[0] * p[0] + p[1] * p[1] + p[2] * p[2];
        const double t = -pw + std::sqrt(pw * pw - pp + r * r);
        const double X[3] = {p[0] + t * w[0], p[1] + t * w[1], p[2] + t * w[2]};
        const double sceneLon = std::atan2(X[1], X[0]);
        const double scenePolar = std::acos(X[2] / std::sqrt(X[0] * X[0] + X[1] * X[1] + X[2] * X[2]));
        const bool strip = x >= x0 && x < x1 && y >= y0 && y < y1;
        uint8_t* s = stats.image.get() + static_cast<size_t>(y) * stats.imageStride + 3 * x;
        for (int c = 0; c < 3; ++c)
          s[c] = static_cast<uint8_t>(TextureValue(sceneLon, scenePolar, c, strip ? stripSeed : seed));
      }
  }

  // Every cell of the grid owned by lens 0 and part of the region; the top
  // row on the new lens's side, the bottom row on the old owner's.
  void MarkRegion(int startColumn, int startRow, int endColumn, int endRow) {
    for (int y = 0; y < rows; ++y)
      for (int x = 0; x < columns; ++x) {
        PanoCell& cell = grid.At(x, y);
        cell.owner = &lenses[0]->cellGrid;
        cell.flags = seam_flags::kAssigned | seam_flags::kComponent | seam_flags::kRegion;
        if (y == 0) cell.flags |= seam_flags::kNewSide;
        if (y == rows - 1) cell.flags |= seam_flags::kOldSide;
      }
    grid.At(startColumn, startRow).flags |= seam_flags::kPathStart;
    grid.At(endColumn, endRow).flags |= seam_flags::kPathEnd;
  }

  CellBox Box() const {
    CellBox box;
    box.firstColumn = 0;
    box.firstRow = 0;
    box.lastColumn = static_cast<int16_t>(columns - 1);
    box.lastRow = static_cast<int16_t>(rows - 1);
    return box;
  }
};

} // namespace seam_rig
