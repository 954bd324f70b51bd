// One sampled panorama cell of the lens gain solver: what every lens that sees
// the cell measured there.
#pragma once

#include <cstdint>

// One lens's view of the cell. Channels: 0 blue (the reference of the chroma
// ratios), 1 green, 2 red.
struct GainSample {
  int32_t raw[3];         // the lens cell's linear colour
  int32_t model[3];       // raw with the lens's gain and offset applied
  int64_t offsetCoef[3];  // per channel, the weight of the lens's additive offset
  uint8_t present;        // non-zero when the lens contributes a sample here
};

struct GainSampleBlock {
  static constexpr int kSlots = 32;
  GainSample samples[kSlots];  // slot i for lens i
  int32_t lensCount;
  const int32_t* toneTable;    // linear to tone code, 2^21 entries (StitchTables::toneEncodeWide)
};
