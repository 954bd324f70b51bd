/*
 * Fills the lookup tables behind seam costs, so that a search reads distances, slope penalties,
 * slope classes and level-difference costs instead of computing them. The builders write into
 * tables the caller supplies and touch no shared state. The seam_tables functions keep one
 * distance table and one cost curve for the whole process, each built on first request with the
 * weights held in StitchStatus at that moment. One mutex guards both, and the pointers handed out
 * stay owned here until Free.
 */
#include "stitch/seams/SeamTables.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>

#include "stitch/core/StitchStatus.h"

namespace {

constexpr double kDistanceScale = 2.81737858;
constexpr float kDistanceScaleF = 2.8173785f;
constexpr double kDefaultLevel = 60.0;

std::mutex g_lock;
std::unique_ptr<SeamDistanceTable> g_distance;
std::unique_ptr<SeamCostCurve> g_curve;

// Scaled length rounded to nearest by adding 0.5 before truncation: (3, 4) gives 5 * 2.817 + 0.5 =
// 14.59, stored as 14.
int16_t Distance(int a, int b) {
  return static_cast<int16_t>(std::sqrt(static_cast<double>(a) * a + static_cast<double>(b) * b) * kDistanceScale +
                              0.5);
}

uint8_t SlopeClass(float offset, float reciprocal) {
  // Four classes per unit of slope, capped at 31. The cap is tested before the cast because row 0
  // has a reciprocal near 1000, where offset 1 already gives about 11270.
  const float v = offset * kDistanceScaleF * reciprocal * 4.0f + 0.5f;
  return static_cast<uint8_t>(v >= 31.0f ? 31 : static_cast<int>(v));
}

} // namespace

void BuildSeamDistanceTable(SeamDistanceTable* table, float costWeightB) {
  constexpr int n = SeamDistanceTable::kShortSide;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      table->distance[0][i][j] = Distance(i, j);
      // Layers 1 and 2 bound the distance from below and above for offsets one cell off, layers 3
      // and 4 for four cells. The lower ones clamp at 0 so an offset never turns negative.
      table->distance[1][i][j] = Distance(std::max(i - 1, 0), std::max(j - 1, 0));
      table->distance[2][i][j] = Distance(i + 1, j + 1);
      table->distance[3][i][j] = Distance(std::max(i - 4, 0), std::max(j - 4, 0));
      table->distance[4][i][j] = Distance(i + 4, j + 4);
    }
  const float k = 0.05f * costWeightB;
  for (int i = 0; i < SeamDistanceTable::kLongRows; ++i) {
    // The small addend keeps row 0 from dividing by zero.
    const float r = 1.0f / (static_cast<float>(i) + 0.001f);
    for (int j = 0; j < SeamDistanceTable::kLongColumns; ++j) {
      const float t = std::max(static_cast<float>(j) - 0.5f, 0.0f) * kDistanceScaleF * r;
      // The penalty grows with the cube of the slope. Columns are reduced by half a step first, so
      // column 0 costs nothing.
      table->slope[i][j] = (t * t) * k * t;
      table->slopeClass[0][i][j] = SlopeClass(static_cast<float>(j), r);
      table->slopeClass[1][i][j] = SlopeClass(static_cast<float>(std::max(j - 2, 0)), r);
      table->slopeClass[2][i][j] = SlopeClass(static_cast<float>(j + 2), r);
    }
  }
}

void BuildSeamPointClasses(const SeamDistanceTable& table, SeamPointClasses* classes) {
  for (int i = 0; i < SeamDistanceTable::kLongRows; ++i) {
    // C1 at 0 and 3 is the class of offsets 0 and 1, C2 at d that of d + 2.
    classes->classes[i][0] = static_cast<uint8_t>(table.C(1, i, 0));
    classes->classes[i][1] = static_cast<uint8_t>(table.C(1, i, 3));
    for (int j = 0; j < SeamDistanceTable::kLongColumns; ++j)
      classes->classes[i][j + 2] = static_cast<uint8_t>(table.C(2, i, j));
  }
  constexpr int last = SeamDistanceTable::kLongRows - 1;
  for (int dy = 0; dy < SeamDistanceTable::kShortSide; ++dy)
    for (int dx = 0; dx < SeamDistanceTable::kShortSide; ++dx) {
      // Distances can exceed the slope table's height, so they are clamped to its last row and
      // stay valid row indices.
      classes->rows[dy][dx][0] = static_cast<uint16_t>(std::min(table.T(1, dy, dx), last));
      classes->rows[dy][dx][1] = static_cast<uint16_t>(std::min(table.T(2, dy, dx), last));
    }
}

void BuildSeamCostCurve(SeamCostCurve* curve, double meanPreviewLevel, float costWeightA) {
  // A NaN, infinite or below-1 mean falls back to 60, which also keeps the division below finite.
  const double level = std::isfinite(meanPreviewLevel) && meanPreviewLevel >= 1.0 ? meanPreviewLevel : kDefaultLevel;
  const float step = static_cast<float>(80.0 / level);
  curve->value[0] = 0.0f;
  for (int i = 0; i < 256; ++i) {
    const float d = static_cast<float>(i) * step;
    // The two branches meet at d = 6, where both give 11.664. With level 60 the step is 1.333, so
    // difference 4 (d = 5.33) costs about 6.47 and difference 5 (d = 6.67) costs 12.96, before the
    // weight.
    const float c = d >= 6.0f ? 1.944f * d : (d * d) * (d * d) * (d * 0.0015f);
    // The curve is symmetric around index 256, so a signed difference from -255 to 255 indexes it
    // directly. Index 0 has no mirrored partner and is zeroed separately.
    curve->value[256 + i] = c * costWeightA;
    if (i > 0) curve->value[256 - i] = c * costWeightA;
  }
}

namespace seam_tables {

const SeamDistanceTable* DistanceTable() {
  std::lock_guard<std::mutex> hold(g_lock);
  if (!g_distance) {
    auto table = std::make_unique<SeamDistanceTable>();
    // The weight is read only here, so a later change takes effect only after Free and a new
    // request.
    BuildSeamDistanceTable(table.get(), StitchStatus::Instance()->costWeightB);
    g_distance = std::move(table);
  }
  return g_distance.get();
}

const SeamCostCurve* CostCurve() {
  std::lock_guard<std::mutex> hold(g_lock);
  if (!g_curve) {
    auto curve = std::make_unique<SeamCostCurve>();
    const StitchStatus* status = StitchStatus::Instance();
    BuildSeamCostCurve(curve.get(), status->meanPreviewLevel, status->costWeightA);
    g_curve = std::move(curve);
  }
  return g_curve.get();
}

// Returns null when the table has not been built or was freed, and never triggers a build.
const SeamDistanceTable* ExistingDistanceTable() {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_distance.get();
}

const SeamCostCurve* ExistingCostCurve() {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_curve.get();
}

// Every pointer obtained earlier dangles after this, so no search may still be using the tables.
// The next request builds them again.
void Free() {
  std::lock_guard<std::mutex> hold(g_lock);
  g_distance.reset();
  g_curve.reset();
}

} // namespace seam_tables
