/*
 * Measures the yaw step between neighbouring columns from strips of their bottom-row images, then
 * re-aims the columns so that the steps close a full turn. BuildBandLookup must run first, because
 * ResampleBand does nothing without its tables. AddColumnBands takes one image at a time, cuts its
 * two strips, compares them with neighbours whose strips already exist and stores a step per
 * column. Image 29 ends the run and therefore has to come last: it releases the strips and chains
 * the yaws. In template mode 5 the steps come from the template instead.
 */
#include "stitch/engine/ColumnBands.h"

#include <cmath>

#include "stitch/core/LensModel.h"
#include "stitch/core/LensPose.h"
#include "stitch/core/SphereProjection.h"
#include "stitch/core/StitchContext.h"
#include "stitch/core/TrigTables.h"
#include "stitch/engine/CameraLayout.h"
#include "stitch/engine/FeatureMatcher.h"
#include "stitch/engine/ViewCellSampler.h"
#include "stitch/engine/ColourMetricTables.h"

namespace {

constexpr int64_t kNoCost = (int64_t{1} << 56) - 1;
constexpr double kTwoPi = 6.28318530717959;
constexpr int kLastColumnImage = 29;
constexpr int kTemplateLoad = 5;

bool BottomColumnImage(int k) { return k >= 0 && k <= kLastColumnImage && k % layout::kRows == layout::kBottomRow; }

int TemplateMode() {
  const StitchContext* context = StitchContext::Existing();
  return context ? context->templateMode : 0;
}

}  // namespace

void BandShiftCosts(const uint8_t* q, const uint8_t* r, const int32_t* diffWeight, int64_t cost[bands::kShifts],
                    int64_t* pairs) {
  for (int s = -bands::kMaxShift; s <= bands::kMaxShift; ++s) {
    int64_t sum = 0, count = 0;
    for (int y = 0; y < bands::kHeight; ++y) {
      const uint8_t* a = q + y * bands::kWidth;
      const uint8_t* b = r + y * bands::kWidth + s;
      // Leaving out five columns at either end keeps x + s inside the row at every shift. A zero
      // pixel counts as not sampled, so a shift without common pixels costs 0 and can win;
      // MatchBands checks the pair count for that.
      for (int x = bands::kMaxShift; x < bands::kWidth - bands::kMaxShift; ++x)
        if (a[x] && b[x]) sum += diffWeight[256 + a[x] - b[x]], ++count;
    }
    cost[s + bands::kMaxShift] = sum;
    if (pairs) pairs[s + bands::kMaxShift] = count;
  }
}

int PickBandShift(const int64_t cost[bands::kShifts]) {
  int best = -bands::kMaxShift;
  int64_t bestCost = kNoCost;
  for (int s = -bands::kMaxShift; s <= bands::kMaxShift; ++s)
    if (cost[s + bands::kMaxShift] < bestCost) bestCost = cost[s + bands::kMaxShift], best = s;
  // The runner-up must lie at least two shifts away, since the direct neighbours of a true minimum
  // are nearly as cheap. With a best cost of 1000 at shift 2, a runner-up of 1050 gives 0 and one
  // of 1200 gives 2. A best cost of 0 against a positive runner-up gives an infinite ratio and is
  // accepted.
  int64_t second = kNoCost;
  for (int s = -bands::kMaxShift; s <= bands::kMaxShift; ++s)
    if (std::abs(s - best) >= 2 && cost[s + bands::kMaxShift] < second) second = cost[s + bands::kMaxShift];
  // Every shift equally good (0 / 0, as for strips without texture) is no
  // measurement either.
  if (second == bestCost) return 0;
  const double ratio = static_cast<double>(second) / static_cast<double>(bestCost);
  return ratio < 1.1 ? 0 : best;
}

// One strip pixel is 180 / 7680 = 0.0234 degrees, so shift 4 with sigma 1 gives -35.906 degrees.
double BandYawStep(int shift, int sigma) { return -0.1 * kTwoPi + bands::kPixelYaw * sigma * shift; }

bool NormaliseColumnSteps(double steps[10]) {
  double sum = 0;
  for (int c = 0; c < layout::kColumns; ++c) sum += steps[c];
  if (!std::isfinite(sum) || !(sum < 0)) return false;
  // The sum is negative, so the common factor is positive and each step keeps its sign: ten steps
  // of -35.9 degrees become -36 each.
  const double factor = 1 / sum;
  for (int c = 0; c < layout::kColumns; ++c) steps[c] = steps[c] * -kTwoPi * factor;
  return true;
}

void FeatureMatcher::BuildBandLookup() {
  bandLookup.reset();
  if (ImageCount() <= layout::kBottomRow) return;
  bandLookup.reset(new int32_t[4 * bands::kLookupTable]);
  MatchImage& image = *images[layout::kBottomRow];
  LensProjection& projection = image.projection;
  const double range[4] = {-trig::kPi, 0, trig::kPi, trig::kPi};
  // Yaw 0 makes the tables relative to the camera's own aim, so one set built from the first
  // bottom-row image serves that row in every column.
  const LensPose pose(&projection, image.centre, 0.0, image.orientation.polar, image.orientation.roll, range);
  const double w = projection.width, h = projection.height;
  const double d = std::sqrt((w - 1) * (w - 1) + (h - 1) * (h - 1)) / 2;
  for (int band = 0; band < 2; ++band) {
    int32_t* xs = bandLookup.get() + 2 * band * bands::kLookupTable;
    int32_t* ys = xs + bands::kLookupTable;
    for (int a = 0; a < bands::kLookupRows; ++a)
      for (int i = 0; i < bands::kLookupColumns; ++i) {
        // Polar angles run from 108 to 153 degrees in steps of 1.5. Band 0 covers yaw -33 .. -3
        // and band 1 covers 3 .. 33 in steps of 0.375 degrees, which is 16 strip pixels. The bands
        // lie 36 degrees apart, so columns exactly 36 degrees apart match at shift 0.
        const double theta = a * 0.0261799387799149 + 1.88495559215388;
        const double phi = i * 0.00654498469497874 + (band == 0 ? -0.575958653158129 : 0.0523598775598299);
        double px, py, radius;
        ProjectSphereToLens(pose, phi, theta, &px, &py, &radius);
        xs[a * bands::kLookupColumns + i] = ToFixed32(d * px + (w - 1) / 2);
        ys[a * bands::kLookupColumns + i] = ToFixed32(d * py + (h - 1) / 2);
      }
  }
}

void FeatureMatcher::ResampleBand(int index, int band, const uint8_t* pixels) {
  if (!ValidIndex(index) || band < 0 || band > 1 || !pixels || !bandLookup) return;
  MatchImage& image = *images[index];
  image.AllocateBand(band, bands::kBytes);
  const LensModel& model = *LensModel::Instance();
  ViewCellSource source;
  source.pixels = pixels;
  source.width = images[layout::kBottomRow]->projection.width;
  source.height = images[layout::kBottomRow]->projection.height;
  source.marginX = model.marginX;
  source.marginY = model.marginY;
  const int32_t* xs = bandLookup.get() + 2 * band * bands::kLookupTable;
  const int32_t* ys = xs + bands::kLookupTable;
  uint8_t* strip = image.bands[band].get();
  for (int r = 0; r < bands::kLookupRows - 1; ++r)
    for (int c = 0; c < bands::kLookupColumns - 1; ++c) {
      // Four neighbouring lookup nodes bound one cell of 16 strip pixels in width; stopping one
      // node early in both directions keeps n + 1 and the row below inside the table.
      const int n = r * bands::kLookupColumns + c;
      const int32_t x[4] = {xs[n], xs[n + 1], xs[n + bands::kLookupColumns], xs[n + bands::kLookupColumns + 1]};
      const int32_t y[4] = {ys[n], ys[n + 1], ys[n + bands::kLookupColumns], ys[n + bands::kLookupColumns + 1]};
      SampleViewCell(source, x, y, strip + r * 16 * bands::kWidth + c * 16, bands::kWidth);
    }
}

void FeatureMatcher::MatchBands(int index, int neighbour) {
  if (!ValidIndex(index) || !ValidIndex(neighbour)) return;
  MatchImage& a = *images[index];
  MatchImage& b = *images[neighbour];
  const double P = WrapAngle(b.orientation.yaw - a.orientation.yaw);
  // The image with the smaller yaw gives its band 1 and the other its band 0, the two sides that
  // face each other.
  const int slotA = P > 0 ? 1 : 0, slotB = P > 0 ? 0 : 1;
  const ColourMetricTables* metric = ColourMetricTables::Existing();
  // A neighbour that has not been resampled yet has no strip; the pair is then measured when that
  // neighbour arrives.
  if (!a.bands[slotA] || !b.bands[slotB] || !metric) return;
  int64_t cost[bands::kShifts], pairs[bands::kShifts];
  BandShiftCosts(a.bands[slotA].get(), b.bands[slotB].get(), metric->diffWeight, cost, pairs);
  int shift = PickBandShift(cost);
  // Strips that do not overlap at the chosen shift measure nothing.
  if (pairs[shift + bands::kMaxShift] == 0) shift = 0;
  // Yaw falls from column to column, so the step belongs to the image with the smaller yaw and
  // leads to it from the column before. Swapping the roles of the strips reverses the shift, hence
  // the sign.
  const int column = (P < 0 ? neighbour : index) / layout::kRows;
  const double step = BandYawStep(shift, P >= 0 ? 1 : -1);
  columnYawSteps[column] = step;
  if (StitchContext* context = StitchContext::Existing()) context->SetBandYawStep(column, step);
  // Each strip serves one pair, and releasing it here also keeps the pair from being measured
  // again from the other side.
  a.FreeBand(slotA);
  b.FreeBand(slotB);
}

void FeatureMatcher::AddColumnBands(int index, const uint8_t* pixels) {
  if (!BottomColumnImage(index) || ImageCount() < layout::kColumnImages) return;
  if (TemplateMode() == kTemplateLoad) {
    if (index != kLastColumnImage) return;
    // Mode 5 can only have been read from an existing context, so the pointer is not null here.
    const StitchContext* context = StitchContext::Existing();
    for (int c = 0; c < layout::kColumns; ++c) columnYawSteps[c] = context->stitchTemplate.bandYawSteps[c];
  } else {
    ResampleBand(index, 0, pixels);
    ResampleBand(index, 1, pixels);
    for (const MatchImage* n : images[index]->neighbours)
      if (BottomColumnImage(n->index)) MatchBands(index, n->index);
    if (index != kLastColumnImage) return;
  }
  bandLookup.reset();
  for (auto& image : images) image->FreeBand(0), image->FreeBand(1);
  ChainColumnYaws();
}

void FeatureMatcher::ChainColumnYaws() {
  double steps[layout::kColumns];
  for (int c = 0; c < layout::kColumns; ++c) steps[c] = columnYawSteps[c];
  // Steps that cannot be scaled to a full turn leave the stored aims.
  if (!NormaliseColumnSteps(steps)) return;
  // The scaled steps replace the measured ones here, while the context was given the unscaled
  // values.
  for (int c = 0; c < layout::kColumns; ++c) columnYawSteps[c] = steps[c];
  // Ascending order matters, as each image builds on the yaw just set one column earlier. Column 0
  // keeps its aim; its own step only takes part in the scaling.
  for (int i = layout::kRows; i <= kLastColumnImage; ++i) {
    LensOrientation& o = images[i]->orientation;
    const double yaw = WrapAngle(steps[i / layout::kRows] + images[i - layout::kRows]->orientation.yaw);
    o = LensOrientation(yaw, o.polar, o.roll);
  }
}
