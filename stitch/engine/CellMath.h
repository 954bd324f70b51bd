// Index arithmetic of the cell grids: cell counts over angular spans and the
// conversions of real values into 16-bit fields.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

// Truncates v toward zero and keeps the low 16 bits (two's complement), as a
// 16-bit cell index or step is stored. False, with nothing written, when v is
// not finite or beyond the 32-bit range.
inline bool TruncToInt16(double v, int16_t* out) {
  if (!(std::fabs(v) < 2147483648.0)) return false;
  const uint32_t bits = static_cast<uint32_t>(static_cast<int32_t>(v));
  *out = static_cast<int16_t>(static_cast<uint16_t>(bits & 0xFFFFu));
  return true;
}

// Truncates v toward zero into -32768 .. 32767, saturating at the ends; a value
// that is not a number becomes 0.
inline int16_t SaturateToInt16(double v) {
  if (!(v == v)) return 0;
  if (v >= 32767.0) return std::numeric_limits<int16_t>::max();
  if (v <= -32768.0) return std::numeric_limits<int16_t>::min();
  return static_cast<int16_t>(v);
}

// trunc(span / h + 0.1): the number of whole cells of size h over a span (a
// span a little short of a whole number of cells counts as that number). A
// span or step that gives no sensible count (zero or non-finite step) gives 0.
inline int CountCells(double span, double h) {
  const double n = std::trunc(span / h + 0.1);
  return n >= -32768.0 && n <= 32767.0 ? static_cast<int>(n) : 0;
}
