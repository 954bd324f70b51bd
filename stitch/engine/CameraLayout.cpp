#include "stitch/engine/CameraLayout.h"

#include <cmath>

#include "stitch/core/TrigTables.h"

namespace layout {
const int kRingAimChain[kRingImages] = {3, 12, 20, 13, 11, 17, 0, 2, 19, 10, 6, 23, 14,
                                        7, 24, 16, 5,  22, 8,  1, 18, 15, 4, 21, 9};
const int kColumnAimChain[kRows] = {1, 2, 0};
} // namespace layout

namespace {

constexpr double kPi = trig::kPi;

// Ring layout limits.
constexpr double kNearYaw = kPi / 3;                       // 60 degrees
constexpr double kCapYaw = 0.61111111111111116 * kPi;      // 110 degrees
constexpr double kRingPolar = 0.27777777777777779 * kPi;   // 50 degrees
// Column layout limits.
constexpr double kColumnYaw = 0.22222222222222224 * kPi;   // 40 degrees
constexpr double kColumnPolar = kPi / 3;                   // 60 degrees

struct RingRow {
  int first, count;
  double yawStart, yawStep, polar, radius;
};
const RingRow kRingRows[] = {
    {0, 2, kPi / 2, kPi, 0.19065555555555555 * kPi, 0.142722},   // upper cap
    {2, 7, kPi, 2 * kPi / 7, 0.305 * kPi, 0.180114},             // upper ring
    {9, 7, kPi, 2 * kPi / 7, 0.5 * kPi, 0.1605},                 // middle ring
    {16, 7, kPi, 2 * kPi / 7, 0.695 * kPi, 0.180114},            // lower ring
    {23, 2, kPi / 2, kPi, 0.80934444444444453 * kPi, 0.142722},  // lower cap
};

// Stored polar value (degrees; negative: across the pole) and radius per row.
struct ColumnRow {
  double polarDegrees, radius;
};
const ColumnRow kColumnRows[layout::kRows] = {{-3.73, 0.06204}, {99.71, 0.01566}, {-179.46, 0.07158}};

bool IsCapImage(int k) { return k < 2 || k > 22; }

} // namespace

double RaiseBelowHalfTurn(double yaw) { return yaw < -kPi - 1e-9 ? yaw + 2 * kPi : yaw; }

double ColumnYaw(int column) { return RaiseBelowHalfTurn(column * -0.1 * (2 * kPi)); }

LensPosition NominalLensPosition(int imageCount, int k) {
  LensPosition p;
  if (imageCount == layout::kRingImages) {
    for (const RingRow& row : kRingRows) {
      if (k < row.first || k >= row.first + row.count) continue;
      p.yaw = row.yawStart - (k - row.first) * row.yawStep;
      p.polar = row.polar;
      p.radius = row.radius;
    }
    return p;
  }
  if (k == layout::kNadirImage) {
    p.yaw = 0;
    p.polar = layout::kNadirPolar;
    p.radius = kColumnRows[layout::kBottomRow].radius;
    return p;
  }
  const ColumnRow& row = kColumnRows[k % layout::kRows];
  p.yaw = ColumnYaw(k / layout::kRows);
  p.polar = row.polarDegrees * kPi / 180;
  if (row.polarDegrees < 0) {
    // Looking across the pole: the polar angle turns positive and the yaw
    // moves by half a turn (a yaw of zero, either sign, goes to -pi).
    p.polar = -p.polar;
    p.yaw += p.yaw < 0 ? kPi : -kPi;
  }
  p.radius = row.radius;
  return p;
}

bool LinkedInLayout(int imageCount, int i, int j, double yawI, double polarI, double yawJ, double polarJ) {
  if (i == j) return false;
  const double d = std::fabs(WrapAngle(yawI - yawJ));
  const double e = std::fabs(polarI - polarJ);
  if (imageCount == layout::kRingImages) {
    bool candidate = d < kNearYaw;
    if (!candidate && d < kCapYaw) candidate = IsCapImage(i) || IsCapImage(j);
    if (!candidate && d >= kCapYaw) candidate = (i < 2 && j < 2) || (i > 22 && j > 22);
    return candidate && e < kRingPolar;
  }
  if (i == layout::kNadirImage) return j % layout::kRows == layout::kBottomRow;
  if (j == layout::kNadirImage) return false;
  return d < kColumnYaw && e < kColumnPolar;
}
