// The corner detector of the matching library: structure-tensor planes of
// the half-size image, a corner response with a threshold that follows the
// local response level, non-maximum suppression and sub-pixel offsets. Its
// float planes are allocated once per capture and shared by every lens.
#pragma once

#include <memory>

namespace zentrava {

struct LevelImage;
class KeypointDescriber;

// Blurs a w x h float plane in place with a Gaussian of sigma (radius
// trunc(2 sigma - 0.5)); near the borders only the taps inside count,
// renormalised. work holds at least w x h floats.
void GaussianBlurFloat(float* plane, float* work, int w, int h, float sigma);

class DetectorBuffers {
public:
  static constexpr int kBorder = 18;  // no corner closer to the image border
  static constexpr int kCellShift = 5;  // threshold cells of 32 x 32 pixels

  // Planes for a w x h image; planes held before are freed first.
  void Allocate(int w, int h);
  void Free();
  bool Allocated() const { return sxx_ != nullptr; }

  // Finds the corners of `image` (the size given to Allocate) in row-major
  // order and hands each to describer.ComputeOrientation.
  void DetectKeypoints(const LevelImage& image, KeypointDescriber& describer);

private:
  int width_ = 0, height_ = 0;
  int cellsX_ = 0, cellsY_ = 0;
  std::unique_ptr<float[]> sxx_;  // later the corner response
  std::unique_ptr<float[]> syy_;
  std::unique_ptr<float[]> sxy_;
  std::unique_ptr<float[]> work_;
  std::unique_ptr<float[]> cellSums_;
};

}  // namespace zentrava
