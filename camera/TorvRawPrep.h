// Preparation of one dumped Bayer frame (16-bit samples, the 10-bit value in
// the top bits) before it is stored: the column-pair phase of the camera,
// black level, dither and orientation.
#pragma once

#include <cstdint>

// The phase of a frame: 1 when its column pairs lie as they should, -1 when
// each group of four columns arrived with its two pairs swapped. Compares
// same-colour samples two columns apart (A) with those six apart (B) over
// every group of eight samples starting at a column divisible by 4; a group
// that would reach past the frame's last sample is skipped.
int TorvRawPhase(const uint16_t* frame, int width, int height);

// Prepares the frame in place. orderTable holds one phase per camera (0 not
// decided yet; decided here from this frame). Each sample: v = sample >> 6,
// less its dither (g_rndTable >> g_rangeTable[v]), less the black level 14
// (at least 0, at most 1020), back to << 6; columns mirrored for cameras
// 2..22 and the column pairs swapped back when the phase is -1.
void PreProcRawData(uint16_t* rawBuf, int imgWidth, int imgHeight, int camIdx, int* orderTable);

// Cameras 0, 1, 23 and 24 lie with their rows as the frame comes (blue-green
// / green-red); the others are turned (red-green / green-blue).
inline bool TorvRawUpright(int camIdx) { return camIdx == 0 || camIdx == 1 || camIdx == 23 || camIdx == 24; }
