// The per-lens preview files of a job ("<folder>IMG_<lens>.jph"): each lens's
// merged preview through the job's tone tables and colour matrix, upright.
#pragma once

#include <cstdint>

// Writes lens `lens`'s preview image (three planes of 1632 x 1224: blue,
// green, red, bottom row first) as a JPEG into the preview folder (a path
// prefix ending in '/'). 25-lens captures keep the 1632 x 1224 frame and
// turn lenses 2..22, mounted upside down, by half a turn; other lens counts
// give 1224 x 1632 pictures turned by a quarter turn. toneDecode (65,536
// entries: tone code to linear light) and toneEncode (2^20 entries: linear
// light to tone code) are the job's tone tables. False when the file could
// not be written; the job goes on either way.
bool WritePreviewImage(int lens, int lensCount, const unsigned char* image, const int32_t* toneDecode,
                       const uint16_t* toneEncode, const char* previewFolder);
