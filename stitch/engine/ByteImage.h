// A plain 8-bit image: width x height bytes, rows top first, owned.
#pragma once

#include <cstdint>
#include <memory>

struct ByteImage {
  std::unique_ptr<uint8_t[]> data;
  int32_t width = 0;
  int32_t height = 0;

  // Frees the old pixels, stores the size and allocates width x height zeroed
  // bytes. A negative size throws std::bad_alloc.
  void Allocate(int32_t newWidth, int32_t newHeight);
  // Frees the pixels; the image is empty again.
  void Free();
  bool Empty() const { return !data; }
};
