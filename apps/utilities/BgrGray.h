// 8-bit gray of B,G,R pixels: gray = (29 blue + 150 green + 77 red + 128) >> 8.
#pragma once

#include <cstddef>
#include <cstdint>

namespace bgrgray {

// One pixel at a time, the definition.
void GrayFromBgrPlain(uint8_t* gray, const uint8_t* bgr, size_t pixels);

// The same bytes, sixteen pixels a step where the processor has SSSE3.
void GrayFromBgr(uint8_t* gray, const uint8_t* bgr, size_t pixels);

}  // namespace bgrgray
