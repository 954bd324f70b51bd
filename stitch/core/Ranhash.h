// Ranhash: the 64-bit integer hash of Numerical Recipes (3rd edition), used
// wherever the library needs reproducible pseudo-random values from a counter.
#pragma once

#include <cstdint>

inline uint64_t Ranhash(uint64_t u) {
  uint64_t v = u * 3935559000370003845ULL + 2691343689449507681ULL;
  v ^= v >> 21;
  v ^= v << 37;
  v ^= v >> 4;
  v *= 4768777513237032717ULL;
  v ^= v << 20;
  v ^= v >> 41;
  v ^= v << 5;
  return v;
}
