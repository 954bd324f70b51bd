#include "stitch/render/TileBlockAdd.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "stitch/core/CpuFeatures.h"

#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#define TILEBLOCKADD_HAVE_VECTOR 1
#endif

namespace tilerender {

namespace {

void AddBlockPortable(uint8_t* first, int stride, const int weight[16], const int (*colour)[3]) {
  for (int j = 0; j < 4; ++j) {
    uint8_t* row = first + static_cast<std::ptrdiff_t>(j) * stride;
    for (int k = 0; k < 4; ++k) {
      if (weight[4 * j + k] < 1) continue;
      const int* out = colour[4 * j + k];
      uint8_t* pixel = row + 3 * (3 - k);
      for (int c = 0; c < 3; ++c) pixel[c] = static_cast<uint8_t>(std::min(255, pixel[c] + ((out[c] + 128) >> 8)));
    }
  }
}

#if defined(TILEBLOCKADD_HAVE_VECTOR)
// A row of the block a step: its twelve colour values rounded to bytes
// (at most 256, saturated to 255, which the capped sum does not tell
// apart), put in image order (right pixel first), cleared where the pixel
// has no weight and added to the row's twelve bytes with saturation.
[[gnu::target("avx2")]] void AddBlockVector(uint8_t* first, int stride, const int weight[16],
                                            const int (*colour)[3]) {
  // Image byte i of a row: channel i % 3 of pixel 3 - i / 3; bytes 12 .. 15
  // are zero.
  const __m128i order = _mm_setr_epi8(9, 10, 11, 6, 7, 8, 3, 4, 5, 0, 1, 2, -128, -128, -128, -128);
  const __m128i spread = _mm_setr_epi8(3, 3, 3, 2, 2, 2, 1, 1, 1, 0, 0, 0, -128, -128, -128, -128);
  const __m128i half = _mm_set1_epi32(128), zero = _mm_setzero_si128();
  for (int j = 0; j < 4; ++j) {
    const int* c = colour[4 * j];
    const __m128i a = _mm_srai_epi32(_mm_add_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c)), half), 8);
    const __m128i b = _mm_srai_epi32(_mm_add_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c + 4)), half), 8);
    const __m128i d = _mm_srai_epi32(_mm_add_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c + 8)), half), 8);
    const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(a, b), _mm_packs_epi32(d, zero));
    const __m128i weighted =
        _mm_cmpgt_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(weight + 4 * j)), zero);
    const __m128i pixelMask = _mm_packs_epi16(_mm_packs_epi32(weighted, zero), zero);
    const __m128i add = _mm_and_si128(_mm_shuffle_epi8(bytes, order), _mm_shuffle_epi8(pixelMask, spread));
    uint8_t* row = first + static_cast<std::ptrdiff_t>(j) * stride;
    int32_t tail;
    std::memcpy(&tail, row + 8, 4);
    const __m128i image =
        _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(row)), _mm_cvtsi32_si128(tail));
    const __m128i sum = _mm_adds_epu8(image, add);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(row), sum);
    tail = _mm_cvtsi128_si32(_mm_srli_si128(sum, 8));
    std::memcpy(row + 8, &tail, 4);
  }
}
#endif

BlockAddFunction SelectBlockAdd() {
  const BlockAddFunction vector = VectorBlockAdd();
  return vector ? vector : AddBlockPortable;
}

const BlockAddFunction kBlockAdd = SelectBlockAdd();

}  // namespace

void AddBlock(uint8_t* first, int stride, const int weight[16], const int (*colour)[3]) {
  kBlockAdd(first, stride, weight, colour);
}

BlockAddFunction PortableBlockAdd() { return AddBlockPortable; }

BlockAddFunction VectorBlockAdd() {
#if defined(TILEBLOCKADD_HAVE_VECTOR)
  if (ProcessorHasAvx2()) return AddBlockVector;
#endif
  return nullptr;
}

}  // namespace tilerender
