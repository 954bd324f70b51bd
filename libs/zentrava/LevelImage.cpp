/*
 * Owns the pixel storage of a level and fills it by averaging 2 x 2 blocks of a larger image. The
 * SSE2 path writes sixteen pixels at a time and leaves the rest of each row to the scalar
 * HalveRow, with the same bytes as the plain form. Source rows are sourceStride apart, destination
 * rows exactly w.
 */
#include "libs/zentrava/LevelImage.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zentrava {

void LevelImage::Allocate(int w, int h) {
  pixels.reset(new uint8_t[static_cast<size_t>(w) * h]);
  width = w;
  height = h;
}

void LevelImage::Free() {
  pixels.reset();
  width = height = 0;
}

namespace {

inline void HalveRow(uint8_t* out, const uint8_t* top, const uint8_t* bottom, int x0, int w) {
  for (int x = x0; x < w; ++x)
    out[x] = static_cast<uint8_t>((top[2 * x] + top[2 * x + 1] + bottom[2 * x] + bottom[2 * x + 1]) >> 2);
}

#if defined(__SSE2__)
// The two column sums of each 16-bit lane's byte pair.
inline __m128i PairSums(__m128i v) {
  // The mask keeps the even byte and the shift the odd one, each widened to 16 bits.
  return _mm_add_epi16(_mm_and_si128(v, _mm_set1_epi16(0xff)), _mm_srli_epi16(v, 8));
}

// Sixteen output pixels from 32 bytes of each row: the block sums reach
// 4 x 255, well inside the 16-bit lanes.
inline __m128i Halve16(const uint8_t* top, const uint8_t* bottom) {
  auto load = [](const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
  const __m128i low = _mm_add_epi16(PairSums(load(top)), PairSums(load(bottom)));
  const __m128i high = _mm_add_epi16(PairSums(load(top + 16)), PairSums(load(bottom + 16)));
  // After the shift each lane is at most 1020 >> 2 = 255, so the packing never saturates.
  return _mm_packus_epi16(_mm_srli_epi16(low, 2), _mm_srli_epi16(high, 2));
}
#endif

}  // namespace

void HalveByteImagePlain(uint8_t* destination, const uint8_t* source, int w, int h, int sourceStride) {
  for (int y = 0; y < h; ++y) {
    const uint8_t* top = source + static_cast<size_t>(2 * y) * sourceStride;
    HalveRow(destination + static_cast<size_t>(y) * w, top, top + sourceStride, 0, w);
  }
}

void HalveByteImage(uint8_t* destination, const uint8_t* source, int w, int h, int sourceStride) {
#if defined(__SSE2__)
  for (int y = 0; y < h; ++y) {
    const uint8_t* top = source + static_cast<size_t>(2 * y) * sourceStride;
    const uint8_t* bottom = top + sourceStride;
    uint8_t* out = destination + static_cast<size_t>(y) * w;
    int x = 0;
    // With w = 20 one step covers x = 0 .. 15 and HalveRow the last 4; the test keeps the 32-byte
    // loads within the row's 2 w source bytes.
    for (; x + 16 <= w; x += 16)
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), Halve16(top + 2 * x, bottom + 2 * x));
    HalveRow(out, top, bottom, x, w);
  }
#else
  HalveByteImagePlain(destination, source, w, h, sourceStride);
#endif
}

}  // namespace zentrava
