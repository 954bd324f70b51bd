// The AVX-512 step of the exposure aligner's block cost maps (x86-64 with
// AVX-512 F, BW and VL; the caller checks).
#pragma once

#include <cstdint>

#if defined(__GNUC__) && defined(__x86_64__)
#define ALIGNER_HAS_AVX512_LANES 1

namespace alignerlanes {

constexpr int kPatch = 8;
constexpr int kMaxLevel = 1023;
constexpr int kLaneStride = 48 + kPatch + 16;  // window row stride: map columns plus a patch, padded

// The costs of 32 consecutive positions of a map row, of which the first
// `count` (17 .. 32) are stored: `levels` is the clamped reference window at
// the first position (rows kLaneStride apart), `offsets` the positions'
// brightness offsets and `spread` the exposure patch's 64 levels, each
// repeated over 32 lanes. The slopes of the difference curve are summed
// apart in 16-bit lanes, as the AVX2 lanes do.
void LanePositions32(const int16_t* levels, const int16_t* offsets, const int16_t* spread, int32_t* out, int count);

}  // namespace alignerlanes
#endif
