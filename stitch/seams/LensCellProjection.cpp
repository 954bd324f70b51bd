// Projection of a lens's cell window into the lens preview, the coverage test
// of the seam search and the colour gains of the exposure balance.
#include <algorithm>
#include <cmath>
#include <vector>

#include "stitch/core/LensPose.h"
#include "stitch/core/LensProjection.h"
#include "stitch/core/StitchStatus.h"
#include "stitch/core/TrigTables.h"
#include "stitch/engine/LensCellGrid.h"
#include "stitch/engine/PanoCellGrid.h"
#include "stitch/engine/LensCellMath.h"
#include "stitch/engine/StitchTables.h"

namespace {

namespace flag = lens_cell_flags;

constexpr int kNadirLens = 30;
constexpr uint32_t kPanoAssigned = 1u << 0;
// Set by MeasureCoverage on each panorama cell that was already assigned and that the measured
// lens can cover as well.
constexpr uint32_t kPanoOverlap = 1u << 3;
// Layout rule of the other layouts: near the top only lenses aimed close in
// longitude may take a cell.
constexpr double kTopPolar = 0.39269908169872414;
// Reach to either side of the lens's yaw: 90 degrees down to a polar angle of 22.5 degrees, 30
// degrees below that.
constexpr double kTopReach = 1.5707963267948966, kBelowReach = 0.523598775598299;

// Without existing tables the count falls back to 25, which also switches on the yaw rule of that
// layout.
int JobLensCount() {
  const StitchTables* tables = StitchTables::Existing();
  return tables ? tables->lensCount : 25;
}

// Where the scene point of a window cell at `distance` lands, the cell's
// shift removed.
LensLanding Land(const LensCellGrid& window, int column, int row, double distance) {
  const LensCell& cell = window.At(column, row);
  // Stored shifts are fractions in units of 1/32768, so 16384 stands for 0.5.
  const double shift[2] = {cell.shiftX / 32768.0, cell.shiftY / 32768.0};
  return LandScenePoint(*window.owner, *window.trig, window.originLon + column * window.cellSize,
                        window.originPolar + row * window.cellSize, distance, true, shift);
}

// Passes every cell when the lens count is not 25; MeasureCoverage applies its own longitude
// limits to those layouts.
bool PassesYawRule(const LensCellGrid& window, double longitude, double polar) {
  return JobLensCount() != 25 || LensYawRule25(window.lensIndex, window.owner->orientation.yaw, longitude, polar);
}

// A longitude brought into [base, base + 2 pi).
double FromBase(double longitude, double base) {
  // With base 1.0, longitude 0.5 gives floor(-0.08) = -1 and becomes 0.5 + 2 pi.
  return longitude - trig::kTwoPi * std::floor((longitude - base) / trig::kTwoPi);
}

}  // namespace

// Columns wrap round the panorama but rows do not, so a window reaching past the top or bottom
// gets null there, as does one without a grid. Callers have to test the result.
PanoCell* LensCellGrid::PanoCellAt(int column, int row) const {
  const int r = startRow + row;
  if (!grid || r < 0 || r >= grid->rows) return nullptr;
  const int c = grid->WrapColumn(startColumn + column);
  if (c < 0 || c >= grid->columns) return nullptr;
  return &grid->At(c, r);
}


void LensCellGrid::ProjectAllCells() {
  for (int j = 0; j < height; ++j)
    for (int i = 0; i < width; ++i) ProjectCell(i, j);
}

// Rebuilds the cell from the lens pose and the panorama's current inverse distance. Flags are
// overwritten, not merged, so shared, visited and correction-target marks from earlier steps are
// lost.
void LensCellGrid::ProjectCell(int column, int row) {
  LensCell& cell = At(column, row);
  const PanoCell* pano = PanoCellAt(column, row);
  const double inverseDistance = pano ? pano->inverseDistance : 1e-7;
  // The floor of 1e-9 keeps the distance finite when the inverse distance is zero or negative.
  const LensLanding land = Land(*this, column, row, 1.0 / std::max(inverseDistance, 1e-9));
  const LensProjection& projection = *owner->projection;

  SourcePosition(projection, land, &cell.srcX, &cell.srcY);
  cell.radius = RadiusQ15(land.radius);

  const double halfW = projection.unitDiagonal[0], halfH = projection.unitDiagonal[1];
  const double r = land.radius;
  const double k = r < 0.85 ? 1.0 : r > 0.87 ? 0.01 : -49.5 * r + 45.55;
  // The smaller of the two axis distances to the image edge, scaled by k; it is negative for a
  // point beyond an edge.
  const double b = std::min(halfH - std::fabs(land.q[1]), halfW - std::fabs(land.q[0])) * k;
  cell.borderWeight = land.inFront ? RadiusQ15(b) : 0;

  const double lon = originLon + column * cellSize, polar = originPolar + row * cellSize;
  const bool inside = land.inside && PassesYawRule(*this, lon, polar);
  // Both bits start out equal. ProjectCellAtDepth later changes only kValid, so kInside keeps the
  // verdict of this projection.
  cell.flags = inside ? (flag::kInside | flag::kValid) : 0;

  // Position on the sample grid of the cell statistics: the far direction of
  // the shifted image point, east of the window's first column.
  cell.sampleX = cell.sampleY = 0;
  if (land.inFront) {
    double ray[3], farLon, farPolar;
    // Dividing by the focal length turns the ideal image point into a ray; x changes sign between
    // the image and the lens frame.
    owner->FromLensFrame(-land.ideal[0] / projection.focal, land.ideal[1] / projection.focal, ray);
    DirectionToSphere(owner->secondRef, ray[0], ray[1], ray[2], &farLon, &farPolar);
    // Within half a turn of the second column's centre, then east of it.
    const double base = originLon + cellSize;
    farLon = FromBase(farLon, base - trig::kPi);
    // The direction now lies at least one cell east of originLon. One that falls just short of the
    // second column therefore moves on by a full turn and normally fails the range test below.
    if (farLon < base) farLon += trig::kTwoPi;
    const int n = StitchStatus::Instance()->samplesPerCell;
    const double sx = n / cellSize * (farLon - originLon), sy = n / cellSize * (farPolar - originPolar);
    // The sample grid spans one cell less than the window in each direction: with 8 samples per
    // cell and a width of 10 the last column is 8 * 9 - 1 = 71. Positions outside leave both
    // coordinates at 0.
    if (sx >= 0 && sx <= n * (width - 1) - 1 && sy >= 0 && sy <= n * (height - 1) - 1) {
      cell.sampleX = static_cast<int16_t>(sx + 0.5);
      cell.sampleY = static_cast<int16_t>(sy + 0.5);
    }
  }
  cell.correction[0] = cell.correction[1] = cell.correction[2] = 0;
}

// Here v is an inverse distance. Only the source position, radius and kValid are renewed; border
// weight, sample position and correction stay as ProjectCell left them.
void LensCellGrid::ProjectCellAtDepth(int column, int row, double v) {
  LensCell& cell = At(column, row);
  const LensLanding land = Land(*this, column, row, 1.0 / std::max(v, 1e-9));
  SourcePosition(*owner->projection, land, &cell.srcX, &cell.srcY);
  cell.radius = RadiusQ15(land.radius);
  bool valid;
  // The nadir lens reads kInside instead of a yaw rule, so ProjectCell must have run on the cell
  // before.
  if (lensIndex == kNadirLens)
    valid = land.inside && (cell.flags & flag::kInside);
  else
    valid = land.inside && PassesYawRule(*this, originLon + column * cellSize, originPolar + row * cellSize);
  cell.flags = static_cast<uint8_t>(valid ? cell.flags | flag::kValid : cell.flags & ~flag::kValid);
}

// Tests each cell at both ends of its panorama cell's depth range and rewrites its valid, shared
// and visited flags. Cells on unassigned panorama cells count as free, the others as overlap,
// whose bounding box is gathered in panorama coordinates.
LensCellGrid::Coverage LensCellGrid::MeasureCoverage() {
  Coverage result;
  const bool is25 = JobLensCount() == 25;
  const double perStep = grid ? grid->inverseDistancePerStep : 0;
  for (int j = 0; j < height; ++j) {
    for (int i = 0; i < width; ++i) {
      LensCell& cell = At(i, j);
      PanoCell* pano = PanoCellAt(i, j);
      const double lon = originLon + i * cellSize, polar = originPolar + j * cellSize;
      bool pass = pano != nullptr;
      if (pass) {
        // The low step is the far end of the range; the added 1e-7 keeps its distance finite at
        // step 0.
        const float farInverse = static_cast<float>(pano->depthStepLow * perStep + 1e-7);
        const float nearInverse = static_cast<float>(pano->depthStepHigh * perStep);
        const bool farInside = Land(*this, i, j, 1.0 / std::max<double>(farInverse, 1e-9)).inside;
        const bool nearInside = Land(*this, i, j, 1.0 / std::max<double>(nearInverse, 1e-9)).inside;
        // One end of the range inside the image is enough, since the true depth is not settled
        // yet.
        pass = farInside || nearInside;
        if (lensIndex == kNadirLens && !(cell.flags & flag::kInside)) pass = false;
      }
      if (pass) {
        if (is25) {
          pass = LensYawRule25(lensIndex, owner->orientation.yaw, lon, polar);
        } else if (lensIndex < kNadirLens) {
          const double delta = std::fabs(WrapAngle(owner->orientation.yaw - lon));
          // At a yaw difference of 1.0 a cell at polar angle 0.3 passes (limit 1.57), while one at
          // 0.5 fails (limit 0.52).
          pass = (polar <= kTopPolar || delta <= kBelowReach) && (polar > kTopPolar || delta <= kTopReach);
        }
      }
      if (!pass) {
        cell.flags &= static_cast<uint8_t>(~(flag::kValid | flag::kShared | flag::kVisited));
        continue;
      }
      // Clearing kVisited here is what lets TrimFreeRegions find the free cells afterwards.
      cell.flags = static_cast<uint8_t>((cell.flags | flag::kValid) & ~(flag::kShared | flag::kVisited));
      if (!(pano->flags & kPanoAssigned)) {
        result.free = true;
        continue;
      }
      cell.flags |= flag::kShared;
      pano->flags |= kPanoOverlap;
      result.overlaps = true;
      // The column is deliberately not wrapped, so the box stays in one piece when the window
      // crosses the panorama's last column.
      const int c = startColumn + i, r = startRow + j;
      result.box[0] = static_cast<int16_t>(std::min<int>(result.box[0], c));
      result.box[1] = static_cast<int16_t>(std::min<int>(result.box[1], r));
      result.box[2] = static_cast<int16_t>(std::max<int>(result.box[2], c));
      result.box[3] = static_cast<int16_t>(std::max<int>(result.box[3], r));
    }
  }
  // Each call uses up one free region and returns false once none is left, which ends the loop.
  // The result keeps the values measured before trimming.
  if (result.overlaps && result.free)
    while (TrimFreeRegions(10)) {
    }
  return result;
}

// Handles the first unvisited free region, in row order, and returns true even if that region was
// large enough to be left alone.
bool LensCellGrid::TrimFreeRegions(int limit) {
  constexpr uint8_t kPattern = flag::kValid | flag::kShared | flag::kVisited;
  auto isFree = [&](const LensCell& c) { return (c.flags & kPattern) == flag::kValid; };
  size_t seed = 0;
  while (seed < cells.size() && !isFree(cells[seed])) ++seed;
  // Also catches an empty window, so the division by width below never meets zero.
  if (seed == cells.size()) return false;

  // Depth-first flood over the four neighbours.
  std::vector<std::pair<int, int>> stack, region;
  const int sx = static_cast<int>(seed % width), sy = static_cast<int>(seed / width);
  // Cells are marked when pushed, not when popped, so none enters the stack twice.
  cells[seed].flags |= flag::kVisited;
  stack.emplace_back(sx, sy);
  static constexpr int kSteps[4][2] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}};
  while (!stack.empty()) {
    const auto p = stack.back();
    stack.pop_back();
    region.push_back(p);
    for (const auto& d : kSteps) {
      const int x = p.first + d[0], y = p.second + d[1];
      if (x < 0 || y < 0 || x >= width || y >= height) continue;
      LensCell& n = At(x, y);
      if (!isFree(n)) continue;
      n.flags |= flag::kVisited;
      stack.emplace_back(x, y);
    }
  }
  if (static_cast<int>(region.size()) < limit) {
    // The border is decided on the region as found, then cleared.
    std::vector<std::pair<int, int>> border;
    // Only region cells next to an invalid cell are taken off. Touching a shared cell or the
    // window's edge does not count.
    for (const auto& p : region)
      for (const auto& d : kSteps) {
        const int x = p.first + d[0], y = p.second + d[1];
        if (x < 0 || y < 0 || x >= width || y >= height) continue;
        if (!(At(x, y).flags & flag::kValid)) {
          border.push_back(p);
          break;
        }
      }
    // Clearing during the scan would turn the next cells into border cells in their turn and eat
    // into the region's interior.
    for (const auto& p : border) At(p.first, p.second).flags &= static_cast<uint8_t>(~flag::kValid);
  }
  return true;
}

// Gains have 14 fraction bits, so 16384 leaves the linear light unchanged. They are applied in
// linear light, between decoding and encoding the tone codes.
void LensCellGrid::ApplyGains(const int32_t gains[3]) {
  const StitchTables& tables = *StitchTables::Instance();
  for (LensCell& cell : cells) {
    if (!(cell.flags & flag::kValid)) continue;
    for (int c = 0; c < 3; ++c) {
      // Cell colours are 14-bit codes, while the tone table is indexed by 16-bit ones.
      const int code = std::min(std::max(4 * cell.colour[c], 0), 65535);
      // Adding 8192 rounds to nearest: a linear value of 1001 with gain 24576 (1.5) gives 1502.
      const int64_t lin = (static_cast<int64_t>(tables.toneDecode[code]) * gains[c] + 8192) >> 14;
      const int64_t clamped = std::min<int64_t>(std::max<int64_t>(lin, 0), StitchTables::kLinearSize - 1);
      cell.colour[c] = static_cast<int16_t>((tables.toneEncode[clamped] + 2) >> 2);
    }
  }
}

// Empties the correction fields alone; flags, colours and projection stay valid, so no new
// projection is needed.
void LensCellGrid::ClearAccumulators() {
  for (LensCell& cell : cells) cell.correction[0] = cell.correction[1] = cell.correction[2] = 0;
}
