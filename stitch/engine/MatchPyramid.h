// The reduction steps of a match image's pyramid.
#pragma once

#include <cstdint>

// Half-size reduction of the image area of a padded preview: each output
// pixel is the mean of its 2 x 2 block taken to linear light, made 1.5 times
// brighter and encoded again. `stride` is the padded row length and `image`
// points at the first pixel of the image area. Writes (width / 2) x
// (height / 2) bytes; nothing when width or height is below 2.
void ReducePreviewToLevel(const uint8_t* image, int stride, int width, int height, const int32_t* toneToLinear,
                          const uint16_t* linearToTone, uint8_t* out);

// Half-size reduction of one pyramid level: plain 2 x 2 means along the outer
// rows and columns, inside a 4 x 4 cross filter (block weight 2, the two
// pixels beyond each block side weight 1, corners 0). Writes (width / 2) x
// (height / 2) bytes.
void ReduceLevel(const uint8_t* in, int width, int height, uint8_t* out);
