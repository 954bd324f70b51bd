/*
 * Mixes a 64-bit integer through invertible wrapping steps, so distinct inputs give distinct
 * results.
 */
#include "stitch/core/Ranhash.h"

uint64_t Ranhash(uint64_t u) {
  uint64_t v = u * 0x369DEA0F31A53F85ULL + 0x255992D382208B61ULL;
  v ^= v >> 21;
  v ^= v << 37;
  v ^= v >> 4;
  v *= 0x422E19E1D95D2F0DULL;
  v ^= v << 20;
  v ^= v >> 41;
  v ^= v << 5;
  return v;
}
