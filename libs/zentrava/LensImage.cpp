/*
 * Prepares one lens image for matching: SetImage halves and smooths the caller's pixels, runs the
 * detector with a describer that fills the level's grid, then drops the pixels and keeps the
 * keypoints. The detector buffers are passed in and not owned, so they must outlive each SetImage
 * call.
 */
#include "libs/zentrava/LensImage.h"

#include <cmath>

#include "libs/zentrava/DetectorBuffers.h"
#include "stitch/core/TrigTables.h"
#include "stitch/seams/LineDetector.h"

namespace zentrava {

namespace {
constexpr size_t kReservedKeypoints = 1000;
}  // namespace

void LensImageLevel::DetectFeatures() {
  grid.Clear();
  grid.Keypoints().reserve(kReservedKeypoints);
  detector->DetectKeypoints(image, *describer);
  // Build comes after detection, when the keypoint list is complete; a scale of 0.5 passes 2000.
  grid.Build(static_cast<int>(scale * 4000));
}

void LensImageLevel::FreePixelBuffers() {
  image.Free();
  smoothed.Free();
}

LensImage::LensImage(int index, int width, int height, int marginX, int marginY, double yaw, double polar,
                     DetectorBuffers* detector)
    : index_(index),
      width_(width),
      height_(height),
      marginX_(marginX),
      marginY_(marginY),
      yaw_(yaw),
      polar_(polar),
      detector_(detector) {}

void LensImage::SetImage(const uint8_t* gray) {
  auto level = std::make_unique<LensImageLevel>();
  level->detector = detector_;
  const int w = width_ / 2, h = height_ / 2;
  const int stride = width_ + 2 * marginX_;
  level->image.Allocate(w, h);
  HalveByteImage(level->image.pixels.get(), gray + static_cast<size_t>(marginY_) * stride + marginX_, w, h, stride);
  level->smoothed.Allocate(w, h);
  SmoothByteImage3x3(level->smoothed.pixels.get(), level->image.pixels.get(), w, h);
  const double halfDiagonal =
      0.5 * std::sqrt(static_cast<double>(width_ - 1) * (width_ - 1) + static_cast<double>(height_ - 1) * (height_ - 1));
  // The describer keeps pointers into the level; they stay valid when the level goes into levels_,
  // because only its unique_ptr moves.
  level->describer = std::make_unique<KeypointDescriber>(TrigTables::Instance(), &level->smoothed,
                                                         &level->grid.Keypoints(), level->scale * halfDiagonal);
  level->DetectFeatures();
  level->FreePixelBuffers();
  levels_.clear();
  levels_.push_back(std::move(level));
}

void LensImage::FreeFeatures() {
  // The level itself stays, so HasLevel remains true.
  for (auto& level : levels_) level->grid.Clear();
}

}  // namespace zentrava
