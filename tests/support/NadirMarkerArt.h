// Artwork of the coded ground markers that the nadir pose search looks for:
// a bright disc, a dark ring, a ring of fifteen sectors (bit 14 - j of the
// code bright or dark in sector j, counted from the marker's +x axis towards
// +y) and a dark rim. Sizes are in marker units F: disc radius 2.5, code ring
// 6.5 .. 10, rim out to 11.
#pragma once

#include <cstdint>
#include <vector>

namespace testsupport {

constexpr double kMarkerOuterRadius = 11.0;  // in marker units

// Reflectance class of the marker at (x, y) marker units from its centre,
// rotated by `rotation` radians: 1 bright, 0 dark, -1 outside the marker.
int MarkerArt(double x, double y, uint16_t code, double rotation);

// A code of fifteen bits with exactly eight set, distinct under rotation
// from the codes of other indexes (index 0 .. 15).
uint16_t MarkerCode(int index);

// Draws a marker into an 8-bit image (rows of `width` bytes) with its centre
// at (cx, cy) pixels and unit `unit` pixels: bright and dark values, 4 x 4
// supersampled.
void DrawMarker(std::vector<uint8_t>* image, int width, int height, double cx, double cy, double unit, uint16_t code,
                double rotation, int bright = 230, int dark = 25);

}  // namespace testsupport
