// The working image of the feature step: one pyramid level of a panorama
// (2048 pixels wide) in 28 byte planes that share one allocation, with the
// integer filters of the keypoint detector that run on it.
//
// Planes: 0 grey; 1, 2, 3 blue, green, red (afterwards planes 1-2 a 16-bit
// scratch plane and plane 3 the byte response of one scale); 4 + s the grey
// blurred at scale s; 12 + 2s (16-bit, two byte planes) the smoothed response
// of scale s for the current shape. Every row is width + 256 bytes: the last
// 256 columns repeat the first ones so that filters read across the
// 360-degree seam without wrapping their index.
#pragma once

#include <cstdint>
#include <memory>

struct TrigTableRef;
class TrigTables;

namespace tessaro {

constexpr int kFeaturePlanes = 28;
constexpr int kRepeatedColumns = 256;
constexpr int kFeatureScales = 8;
constexpr int kGreyPlane = 0;
constexpr int kResponsePlane = 3;
constexpr int kScratch16Plane = 1;
inline int BlurPlane(int s) { return 4 + s; }
inline int SmoothPlane(int s) { return 12 + 2 * s; }

// Sample spacing base of each scale: the blur kernel sizes.
constexpr int kScaleBase[kFeatureScales] = {2, 3, 4, 5, 7, 9, 12, 16};

class FeatureImage {
public:
  FeatureImage();
  FeatureImage(const FeatureImage&) = delete;
  FeatureImage& operator=(const FeatureImage&) = delete;

  // Frees any previous buffer and allocates the planes for `width` (left
  // uninitialised); false, with no buffer, for a width below 1 or when the
  // memory cannot be had.
  bool Configure(int width);

  uint8_t* Plane(int k) { return data_.get() + static_cast<size_t>(k) * planeSize_; }
  const uint8_t* Plane(int k) const { return data_.get() + static_cast<size_t>(k) * planeSize_; }
  // A 16-bit plane: two consecutive byte planes, the same stride in pixels.
  uint16_t* Plane16(int k) { return reinterpret_cast<uint16_t*>(Plane(k)); }
  const uint16_t* Plane16(int k) const { return reinterpret_cast<const uint16_t*>(Plane(k)); }

  bool Configured() const { return data_ != nullptr; }
  int Stride() const { return stride_; }
  int RowCapacity() const { return rowCapacity_; }
  int PlaneSize() const { return planeSize_; }
  int Width() const { return width_; }
  int Rows() const { return rows_; }
  void SetRows(int rows) { rows_ = rows; }

  // The line pass's colour filters (LineFinder.cpp). SmoothChannel: a 3-tap
  // Gaussian over colour plane c (1 .. 3) in place, through the 16-bit
  // scratch of planes 4-5. PickStrongestChannel: where channel 2's or 3's
  // magnitude code beats the others, its gradient triple (planes 10-15 or
  // 16-21) replaces channel 1's (planes 4-9).
  void SmoothChannel(int c);
  void PickStrongestChannel();

  // Weight of gradient (i, j) of the 16 x 16 descriptor grid.
  double Weight(int i, int j) const { return weights_[16 * i + j]; }

  const TrigTables* table = nullptr;
  TrigTableRef* distanceHandle = nullptr;
  TrigTableRef* angleHandle = nullptr;

private:
  // exp(-((i - 7.5)^2 + (j - 7.5)^2) / 128), normalised to sum 1.
  void BuildWeights();

  std::unique_ptr<uint8_t[]> data_;
  int stride_ = 0;
  int rowCapacity_ = 0;
  int planeCount_ = kFeaturePlanes;
  int planeSize_ = 0;
  int width_ = 0;
  int rows_ = 0;
  double weights_[256] = {};
};

// A Gaussian of n taps (real centre (n - 1) / 2) quantised to 16.16 weights
// whose sum is 65536 or slightly more.
struct FixedKernel {
  int n = 0;
  int32_t q[16] = {};
};
FixedKernel MakeFixedKernel(int n, double sigma);

// Plane 4 + s from the grey plane (horizontal pass through plane 1).
void BlurScale(FeatureImage& image, int s);
// Plane 3 from plane 4 + s for one detector shape (0..6), then SmoothResponse.
void ShapeResponse(FeatureImage& image, int s, int shape);
// The 16-bit plane of scale s from plane 3 (horizontal pass through the
// 16-bit scratch plane), in units of 1/256 of the byte response.
void SmoothResponse(FeatureImage& image, int s);

}  // namespace tessaro
