// Coded circular markers on the ground below the camera, found in the
// downward views of the 31-image layouts: a bright disc inside a dark ring,
// with a ring of fifteen bright or dark sectors further out that carries a
// 15-bit code of exactly eight bright sectors, known up to a cyclic rotation.
#pragma once

#include <cstdint>
#include <vector>

struct ByteImage;

struct NadirMarkerPosition {
  double x = 0;
  double y = 0;
};

// Appends the markers of `view` (0 = not sampled) in detection order, row by
// row: positions (centre - (W/2, H/2)) / scale and codes (first sample in
// bit 14). `threshold` is the contrast a seed needs over its ring. Returns
// the size measure of the largest accepted marker divided by `scale` (0 when
// none).
double DetectNadirMarkers(std::vector<NadirMarkerPosition>* positions, std::vector<uint16_t>* codes,
                          const ByteImage& view, int threshold, double scale);

// The code rotated one sector: bit 0 moves to bit 14.
inline uint16_t RotateMarkerCode(uint16_t code) {
  return static_cast<uint16_t>(((code >> 1) & 0x3FFF) | ((code & 1) << 14));
}
