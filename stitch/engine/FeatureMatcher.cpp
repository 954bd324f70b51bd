/*
 * Builds and serves the per-image workspace that feature matching runs on. SetupLayout starts the
 * image list afresh: stored records become absolute aims, offsets and focal values, each image is
 * initialised with them, and then overlapping images are linked. Previews arrive afterwards
 * through AddImage, which builds pyramids and feeds the column-band step, so before a layout is
 * set up every index is rejected. The getters copy values out of the image list.
 */
#include "stitch/engine/FeatureMatcher.h"

#include <cmath>

#include "stitch/core/LensModel.h"
#include "stitch/core/LensPose.h"
#include "stitch/core/OriRecords.h"
#include "stitch/core/StitchContext.h"
#include "stitch/core/TrigTables.h"
#include "stitch/engine/CameraLayout.h"
#include "stitch/engine/StitchTables.h"

namespace {

constexpr double kStoredUnit = 1e-8; // stored angles and lens values are in 1e-8 units
constexpr int kLastColumnImage = 29;

bool InRange(int32_t v, int32_t lo, int32_t hi) { return v >= lo && v <= hi; }

// The ranges the capture reader also applies to the calibration records.
bool RecordInRange(const TagCameraConfInfo& r) {
  // In real units this allows yaw and tilt up to one full turn either way (628318532 * 1e-8 is
  // about 2 pi), a polar angle from 0 to pi, centre offsets within 0.3 and focal values from 1.0
  // to 1.5.
  return InRange(r.aimInfoDirX, -628318532, 628318532) && InRange(r.aimInfoDirY, 0, 314159266) &&
         InRange(r.aimInfoTilt, -628318532, 628318532) && InRange(r.centerP2DX, -30000000, 30000000) &&
         InRange(r.centerP2DY, -30000000, 30000000) && InRange(r.relaFocus, 100000000, 150000000);
}

} // namespace

FeatureMatcher::FeatureMatcher()
    : trigTables(TrigTables::Instance()),
      firstRef(TrigTableRef::First()),
      secondRef(TrigTableRef::Second()),
      workTables(new MatchWorkTables()) {}

FeatureMatcher::~FeatureMatcher() = default;

bool FeatureMatcher::LoadStoredOrientations(double (*orientations)[3], double (*centres)[2], double* focals,
                                            const TagCameraConfInfo* records, int imageCount) const {
  if (!records || imageCount < 1 || imageCount >= layout::kMaxImages) return false;
  const bool ring = imageCount == layout::kRingImages;
  // The column layout reads three records whatever the image count, since the other columns derive
  // from column 0.
  const int stored = ring ? layout::kRingImages : layout::kRows;
  for (int r = 0; r < stored; ++r)
    if (!RecordInRange(records[r])) return false;

  // Each stored aim is relative to the lens before it in the chain.
  const int* chain = ring ? layout::kRingAimChain : layout::kColumnAimChain;
  double yaw[layout::kRingImages], polar[layout::kRingImages];
  yaw[chain[0]] = records[chain[0]].aimInfoDirX * kStoredUnit;
  polar[chain[0]] = records[chain[0]].aimInfoDirY * kStoredUnit;
  // The first lens of the chain holds an absolute aim and each later one builds on its
  // predecessor's result, so this loop must follow chain order, not index order.
  for (int i = 1; i < stored; ++i) {
    const int m = chain[i], o = chain[i - 1];
    RotateSphereAngles(secondRef, yaw[o], polar[o], records[m].aimInfoDirX * kStoredUnit,
                       records[m].aimInfoDirY * kStoredUnit, &yaw[m], &polar[m]);
  }

  // Centre offsets and focal values are stored for the image without margins.
  const LensModel* model = LensModel::Instance();
  const double w = model->width, h = model->height;
  const double pw = w + 2.0 * model->marginX, ph = h + 2.0 * model->marginY;
  // Ratio of the padded to the bare image diagonal. With w 300, h 400 and margins 30 and 40 the
  // padded size is 360 x 480, so s is 600 / 500 = 1.2.
  const double s = std::sqrt(pw * pw + ph * ph) / std::sqrt(w * w + h * h);

  for (int k = 0; k < imageCount; ++k) {
    int r = k;
    if (!ring) {
      // The nadir image has no record of its own: it gets a fixed aim, no centre offset and the
      // bottom-row lens's focal value.
      if (k == layout::kNadirImage) {
        orientations[k][0] = 0;
        orientations[k][1] = layout::kNadirPolar;
        orientations[k][2] = -trig::kHalfPi;
        centres[k][0] = centres[k][1] = 0;
        focals[k] = s * kStoredUnit * records[layout::kBottomRow].relaFocus;
        continue;
      }
      r = k % layout::kRows;
    }
    // Each column is stepped a tenth of a turn down in yaw. With three rows, image 7 is row 1 of
    // column 2, so it takes record 1 and a yaw 72 degrees lower, before RaiseBelowHalfTurn is
    // applied.
    orientations[k][0] = ring ? yaw[r] : RaiseBelowHalfTurn(yaw[r] + (k / layout::kRows) * -0.1 * (2 * trig::kPi));
    orientations[k][1] = polar[r];
    orientations[k][2] = records[r].aimInfoTilt * kStoredUnit;
    centres[k][0] = s * kStoredUnit * records[r].centerP2DX;
    centres[k][1] = s * kStoredUnit * records[r].centerP2DY;
    focals[k] = s * kStoredUnit * records[r].relaFocus;
  }
  return true;
}

void FeatureMatcher::Setup(const TagCameraConfInfo* records) {
  SetupLayout(records, StitchTables::Instance()->lensCount);
}

void FeatureMatcher::SetupLayout(const TagCameraConfInfo* records, int imageCount) {
  images.clear();
  if (imageCount < 1 || imageCount >= layout::kMaxImages) return;

  double orientations[layout::kMaxImages][3] = {};
  double centres[layout::kMaxImages][2] = {};
  double focals[layout::kMaxImages] = {};
  // A failed load leaves every aim, offset and focal value zero.
  LoadStoredOrientations(orientations, centres, focals, records, imageCount);

  const LensModel* model = LensModel::Instance();
  images.reserve(imageCount);
  for (int k = 0; k < imageCount; ++k) {
    std::unique_ptr<MatchImage> image(new MatchImage(&scratchPool));
    image->Init(k, model->width, model->height, NominalLensPosition(imageCount, k), orientations[k], centres[k],
                focals[k]);
    images.push_back(std::move(image));
  }
  // Links are raw pointers to other entries of the list, so all images must exist first; the next
  // setup discards links and images together.
  LinkImages(imageCount);
  if (imageCount != layout::kRingImages)
    for (double& step : columnYawSteps) step = -2 * trig::kPi / layout::kColumns;
  const StitchContext* context = StitchContext::Existing();
  // A missing context counts as having no stored steps, so the lookup is then built.
  const bool storedSteps = context && context->templateMode == 5;
  if (imageCount >= layout::kColumnImages && !storedSteps) BuildBandLookup();
}

void FeatureMatcher::LinkImages(int imageCount) {
  for (int i = 0; i < imageCount; ++i) {
    const LensOrientation& a = images[i]->orientation;
    for (int j = 0; j < imageCount; ++j) {
      const LensOrientation& b = images[j]->orientation;
      if (LinkedInLayout(imageCount, i, j, a.yaw, a.polar, b.yaw, b.polar)) images[i]->AddNeighbour(images[j].get());
    }
  }
}

// An image without neighbours gets no pyramid, yet the call still returns 0.
int FeatureMatcher::AddImage(int index, const uint8_t* pixels) {
  if (!pixels || !ValidIndex(index)) return -1;
  MatchImage& image = *images[index];
  // The nadir image gets its pyramid when it is placed.
  if (index <= kLastColumnImage && !image.neighbours.empty()) image.BuildPyramid(pixels);
  if (ImageCount() >= layout::kColumnImages) AddColumnBands(index, pixels);
  return 0;
}

int FeatureMatcher::GetLensPosition(int index, double* yaw, double* polar, double* radius) const {
  if (!ValidIndex(index)) return -1;
  const LensPosition& p = images[index]->position;
  *yaw = p.yaw;
  *polar = p.polar;
  *radius = p.radius;
  return 0;
}

// The yaw can differ from the one loaded at setup, because the column yaws are chained again once
// the bands have been measured.
int FeatureMatcher::GetLensOrientation(int index, double orientation[3], double* focal, double centreOffset[2]) const {
  if (!ValidIndex(index)) return -1;
  const MatchImage& image = *images[index];
  orientation[0] = image.orientation.yaw;
  orientation[1] = image.orientation.polar;
  orientation[2] = image.orientation.roll;
  *focal = image.projection.focal;
  centreOffset[0] = image.projection.principal[0];
  centreOffset[1] = image.projection.principal[1];
  return 0;
}

int FeatureMatcher::GetPointCount(int index) const {
  return ValidIndex(index) ? static_cast<int>(images[index]->points.size()) : -1;
}

int FeatureMatcher::GetShiftCount(int index) const {
  return ValidIndex(index) ? static_cast<int>(images[index]->shifts.size()) : -1;
}

int FeatureMatcher::GetPoint(int index, int i, MatchPoint* point) const {
  if (!ValidIndex(index) || i < 0 || i >= GetPointCount(index)) return -1;
  *point = images[index]->points[i];
  return 0;
}

int FeatureMatcher::GetShift(int index, int i, MatchShift* shift) const {
  if (!ValidIndex(index) || i < 0 || i >= GetShiftCount(index)) return -1;
  *shift = images[index]->shifts[i];
  return 0;
}
