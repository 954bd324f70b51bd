// One bright spot of a full-size frame, as stored in the spot file of
// template mode 3: 8 bytes, little-endian, back to back without a header.
#pragma once

#include <cstdint>

struct SpotEntry {
  uint8_t lens;
  uint8_t exposure;
  uint8_t spread;  // radius in 1/8 pixel
  uint8_t count;   // bright pixels merged
  uint16_t x;      // centre column in 1/8 full-size pixel, from the left
  uint16_t y;      // centre row in 1/8 full-size pixel, from the top
};
static_assert(sizeof(SpotEntry) == 8, "a spot record is 8 bytes");
