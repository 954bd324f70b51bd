// Fills 16 x 16 pixel cells of a resampled 8-bit view (band strips, nadir
// views) from a padded lens preview: the four corner nodes hold image
// positions in 1/32 pixel, the cell pixels interpolate them in sixty-fourths
// and sample the preview bilinearly. 0 stays for "not sampled"; a sampled
// pixel is at least 1.
#pragma once

#include <cstdint>

struct ViewCellSource {
  const uint8_t* pixels = nullptr;  // padded preview plane
  int width = 0, height = 0;        // image size inside the margins
  int marginX = 0, marginY = 0;
};

// Corner nodes in the order (top left, top right, bottom left, bottom
// right); the cell's top-left pixel is out[0], rows `stride` bytes apart.
void SampleViewCell(const ViewCellSource& source, const int32_t x[4], const int32_t y[4], uint8_t* out, int stride);

// A position of a lens projection in 1/32 pixel: trunc(32 v + 0.5).
inline int32_t ToFixed32(double v) { return static_cast<int32_t>(32 * v + 0.5); }
