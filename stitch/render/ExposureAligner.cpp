/*
 * Drives one registration from buffer setup to exported result. SetInputs stores borrowed
 * pointers; Align then runs the coarse and fine matching passes, the residual grid and the warp,
 * in that order. The stages hand results on through members: band predictions, cost maps in the
 * caller's work buffer, the cubes, and the model in blocks_ and nodes_. MakePass describes either
 * scale in one structure, so both passes share the matching code.
 */
#include "stitch/render/ExposureAligner.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {
constexpr int kCellSize = 6;         // score cells are 6 x 6 plane pixels at both scales
constexpr int kQuarterWindow = 48;
constexpr int kFullWindow = 24;
constexpr int kQuarterMapStride = kQuarterWindow * kQuarterWindow;
// Ints reserved per full-scale map; its 24 x 24 = 576 costs fill only the front of the slot.
constexpr int kFullMapStride = 1024;
} // namespace

// A 1632 x 1224 frame with margins 16 and 12 has a 1600 x 1200 inner area, node spacing 200 and
// 204 x 153 shift blocks, partial blocks rounded up. nodeSpacing_ reads innerHeight_, which must
// stay declared before it.
ExposureAligner::ExposureAligner(int marginX, int marginY, int width, int height)
    : marginX_(marginX),
      marginY_(marginY),
      width_(width),
      height_(height),
      innerWidth_(width - 2 * marginX),
      innerHeight_(height - 2 * marginY),
      nodeSpacing_(std::max(innerHeight_ / 6, 1)),
      shiftColumns_((width + 7) / 8),
      shiftRows_((height + 7) / 8),
      blockShifts_(2 * static_cast<size_t>(std::max(shiftColumns_, 0)) * std::max(shiftRows_, 0), 0.0),
      cubes_(new int32_t[kCubeBytes / sizeof(int32_t)]) {
  std::memset(blocks_, 0, sizeof(blocks_));
  std::memset(nodes_, 0, sizeof(nodes_));
}

ExposureAligner::~ExposureAligner() { Release(); }

void ExposureAligner::Release() {
  // Only the constructor allocates the cubes, so Align returns at once after a release.
  cubes_.reset();
  std::vector<int>().swap(scores_);
  std::vector<int>().swap(pairs_);
}

void ExposureAligner::SetInputs(uint16_t* workPlanes, const uint16_t* referencePlanes,
                                const uint16_t* exposurePlanes, const uint16_t* exposureGreen,
                                const uint16_t* referenceGreen, const uint16_t* exposureQuarter,
                                const uint16_t* referenceQuarter, uint8_t* workBuffer) {
  (void)referencePlanes;  // the registration works on the greens only
  workPlanes_ = workPlanes;
  exposurePlanes_ = exposurePlanes;
  exposureGreen_ = exposureGreen;
  referenceGreen_ = referenceGreen;
  exposureQuarter_ = exposureQuarter;
  referenceQuarter_ = referenceQuarter;
  // Both passes put their maps here, the full pass over the quarter pass's; the buffer must be
  // aligned for int32_t.
  maps_ = reinterpret_cast<int32_t*>(workBuffer);
}

ExposureAligner::Pass ExposureAligner::MakePass(Scale scale) {
  Pass p;
  p.scale = scale;
  const int s = scale == Scale::kFull ? kCellSize : 4 * kCellSize;
  p.n = scale == Scale::kFull ? kFullWindow : kQuarterWindow;
  p.c = p.n / 2;
  if (scale == Scale::kFull) {
    p.planeWidth = width_;
    p.planeHeight = height_;
    p.originX = marginX_;
    p.originY = marginY_;
    p.bandWidth = innerWidth_;
    p.exposure = exposureGreen_;
    p.reference = referenceGreen_;
    p.bands = bands_;
    p.mapStride = kFullMapStride;
  } else {
    p.planeWidth = width_ / 4;
    p.planeHeight = height_ / 4;
    p.originX = marginX_ / 4;
    p.originY = marginY_ / 4;
    p.bandWidth = innerWidth_ / 4;
    p.exposure = exposureQuarter_;
    p.reference = referenceQuarter_;
    p.bands = quarterBands_;
    p.mapStride = kQuarterMapStride;
  }
  p.columns = std::max(innerWidth_ / s, 0);
  p.rows = std::max(innerHeight_ / s, 0);
  // A band spans five cell rows: 1200 inner rows give 200 / 5 = 40 full bands or 50 / 5 = 10
  // quarter bands.
  p.bandCount = std::min(p.rows / 5, scale == Scale::kFull ? kMaxBands : kQuarterBands);
  return p;
}

void ExposureAligner::Align(int lens) {
  (void)lens;
  if (!workPlanes_ || !exposurePlanes_ || !exposureGreen_ || !referenceGreen_ || !exposureQuarter_ ||
      !referenceQuarter_ || !maps_ || !cubes_)
    return;
  // The model starts neutral, so that a frame too small for bands warps unshifted.
  for (auto& block : blocks_) std::fill(block, block + kMaxBands, static_cast<double>(kNeutral));
  for (AlignBand& band : quarterBands_) std::fill(band.prediction, band.prediction + 3, 0);
  // These zeros stand unless the quarter pass finds a valid band to predict from.
  for (AlignBand& band : bands_) std::fill(band.prediction, band.prediction + 3, 0);
  MatchBands(Scale::kQuarter);
  MatchBands(Scale::kFull);
  BuildNodeGrid();
  WarpExposure();
}

void ExposureAligner::ExportAlignment(uint8_t* destination) const {
  static_assert(sizeof(blocks_) + sizeof(nodes_) == 1520, "alignment part of a merge record");
  std::memcpy(destination, blocks_, sizeof(blocks_));
  std::memcpy(destination + sizeof(blocks_), nodes_, sizeof(nodes_));
}

const int32_t* ExposureAligner::CostMap(int band, int k, Scale scale) const {
  const int stride = scale == Scale::kFull ? kFullMapStride : kQuarterMapStride;
  return maps_ + static_cast<size_t>(band * AlignBand::kMaxBlocks + k) * stride;
}

double ExposureAligner::BandPosition(double innerRow) const {
  const int bands = std::max(std::min(innerHeight_ / 30, kMaxBands), 2);
  // Row 14.5, the middle of band 0, maps to 0, and row 59.5 to 1.5. The clamp keeps the position
  // strictly inside the bands, so ModelAt can read entry h + 1.
  return std::min(std::max(innerRow / 30.0 - 0.48333333333333334, 1e-9), bands - 1 - 1e-9);
}

void ExposureAligner::ModelAt(double b, double* left, double* right, double* horizontal) const {
  // Truncation equals floor here because BandPosition's results are positive.
  const int h = static_cast<int>(b);
  const double f = b - h;
  *left = blocks_[0][h] * (1 - f) + blocks_[0][h + 1] * f;
  *right = blocks_[1][h] * (1 - f) + blocks_[1][h + 1] * f;
  *horizontal = blocks_[2][h] * (1 - f) + blocks_[2][h + 1] * f;
}
