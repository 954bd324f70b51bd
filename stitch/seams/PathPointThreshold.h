// The slope class from which on a predecessor walk's collected points are
// kept: scanning the classes from 31 down to limit + 1, the first class at
// which at least four points lie at or above it and either the class is at
// most limit + 2 or at least twelve points lie there; limit + 1 when no class
// qualifies. Only the classes that hold points change the count, so the scan
// steps from one such class to the next (bit v of `filled` set when
// histogram[v] is not 0) and finds the empty classes' outcome in between.
#pragma once

#include <cstdint>

// limit: 0 .. 30.
inline int PathPointThreshold(const uint16_t histogram[32], uint32_t filled, int limit) {
  const int close = limit + 2; // at or below it four points suffice
  uint32_t bits = filled & ~((2u << limit) - 1u);
  int total = 0;
  while (bits) {
    const int v = 31 - __builtin_clz(bits);
    bits &= ~(1u << v);
    // Four points counted above the close class (and fewer than twelve):
    // the scan ends at the close class when empty classes lead down to it.
    if (total >= 4 && v < close) return close;
    total += histogram[v];
    if (total >= 4 && (v <= close || total >= 12)) return v;
  }
  return total >= 4 ? close : limit + 1;
}
