/*
 * Gives a ByteImage zeroed pixels of a new size, or returns it to its empty state.
 */
#include "stitch/engine/ByteImage.h"

#include <new>

void ByteImage::Allocate(int32_t newWidth, int32_t newHeight) {
  Free();
  width = newWidth;
  height = newHeight;
  // Widening first keeps large products from overflowing 32 bits.
  const int64_t size = static_cast<int64_t>(newWidth) * newHeight;
  if (size < 0) throw std::bad_alloc();
  data.reset(new uint8_t[static_cast<size_t>(size)]());
}

void ByteImage::Free() {
  data.reset();
  width = 0;
  height = 0;
}
