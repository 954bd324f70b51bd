/*
 * Turns B,G,R bytes into gray bytes with integer arithmetic. GrayFromBgr lets the vector routine
 * do as many whole blocks of sixteen pixels as fit and gives the rest to the plain loop. Both use
 * the same weights and rounding, so where the split falls does not show in the result.
 */
#include "apps/utilities/BgrGray.h"

#if defined(__x86_64__) || defined(__i386__)
#include <tmmintrin.h>
#define BGR_GRAY_HAVE_SSSE3 1
#endif

namespace bgrgray {

// The weights add up to 256, so white gives (256 x 255 + 128) >> 8 = 255 and the cast loses
// nothing. Pure blue gives (29 x 255 + 128) >> 8 = 29.
void GrayFromBgrPlain(uint8_t* gray, const uint8_t* bgr, size_t pixels) {
  for (size_t i = 0; i < pixels; ++i, bgr += 3)
    gray[i] = static_cast<uint8_t>((29 * bgr[0] + 150 * bgr[1] + 77 * bgr[2] + 128) >> 8);
}

#if defined(BGR_GRAY_HAVE_SSSE3)

namespace {

// Byte shuffles that gather channel c of sixteen pixels (48 bytes in three
// vectors) from vector v: lane o takes byte 3o + c when it lies in v, else 0.
struct ChannelShuffles {
  alignas(16) int8_t lanes[3][3][16];
  constexpr ChannelShuffles() : lanes() {
    for (int c = 0; c < 3; ++c)
      for (int v = 0; v < 3; ++v)
        for (int o = 0; o < 16; ++o) {
          // Green (c = 1) of pixel 5 is byte 16 of the block: vector 1, byte 0. The tables for
          // vectors 0 and 2 hold -128 in that lane, whose set high bit makes the shuffle write 0,
          // so Channel can merge the three results with OR.
          const int s = 3 * o + c;
          lanes[c][v][o] = static_cast<int8_t>(s / 16 == v ? s % 16 : -128);
        }
  }
};
constexpr ChannelShuffles kShuffles;

// The attribute allows SSSE3 instructions in these helpers alone, without building the whole file
// for such a processor.
#define BGR_GRAY_SSSE3_STEP __attribute__((target("ssse3"), always_inline)) inline

// Channel c of sixteen pixels through its three shuffles.
BGR_GRAY_SSSE3_STEP __m128i Channel(__m128i v0, __m128i v1, __m128i v2, const __m128i (&shuffle)[3]) {
  return _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(v0, shuffle[0]), _mm_shuffle_epi8(v1, shuffle[1])),
                      _mm_shuffle_epi8(v2, shuffle[2]));
}

// The weighted sum reaches 256 x 255 + 128 = 65408: it fits the unsigned
// 16-bit lanes, whose wrapping adds and low multiplies are then exact.
BGR_GRAY_SSSE3_STEP __m128i Gray8(__m128i b, __m128i g, __m128i r) {
  const __m128i sum =
      _mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(b, _mm_set1_epi16(29)), _mm_mullo_epi16(g, _mm_set1_epi16(150))),
                    _mm_add_epi16(_mm_mullo_epi16(r, _mm_set1_epi16(77)), _mm_set1_epi16(128)));
  // The shift must be the logical one: sums above 32767 would count as negative in an arithmetic
  // shift.
  return _mm_srli_epi16(sum, 8);
}

__attribute__((target("ssse3"))) size_t GrayFromBgrSsse3(uint8_t* gray, const uint8_t* bgr, size_t pixels) {
  const __m128i zero = _mm_setzero_si128();
  __m128i shuffles[3][3];
  for (int c = 0; c < 3; ++c)
    for (int v = 0; v < 3; ++v)
      shuffles[c][v] = _mm_load_si128(reinterpret_cast<const __m128i*>(kShuffles.lanes[c][v]));
  size_t i = 0;
  // Each step reads exactly 48 bytes and writes 16, so nothing past the last pixel is touched.
  // With 35 pixels two steps run and 32 is returned.
  for (; i + 16 <= pixels; i += 16, bgr += 48) {
    const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bgr));
    const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bgr + 16));
    const __m128i v2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bgr + 32));
    const __m128i b = Channel(v0, v1, v2, shuffles[0]), g = Channel(v0, v1, v2, shuffles[1]),
                  r = Channel(v0, v1, v2, shuffles[2]);
    const __m128i low = Gray8(_mm_unpacklo_epi8(b, zero), _mm_unpacklo_epi8(g, zero), _mm_unpacklo_epi8(r, zero));
    const __m128i high = Gray8(_mm_unpackhi_epi8(b, zero), _mm_unpackhi_epi8(g, zero), _mm_unpackhi_epi8(r, zero));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(gray + i), _mm_packus_epi16(low, high));
  }
  return i;
}

bool ProcessorHasSsse3() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("ssse3");
}

}  // namespace

void GrayFromBgr(uint8_t* gray, const uint8_t* bgr, size_t pixels) {
  // The processor is asked once, at the first call; the answer is kept for later ones.
  static const bool ssse3 = ProcessorHasSsse3();
  const size_t done = ssse3 ? GrayFromBgrSsse3(gray, bgr, pixels) : 0;
  GrayFromBgrPlain(gray + done, bgr + 3 * done, pixels - done);
}

#else

void GrayFromBgr(uint8_t* gray, const uint8_t* bgr, size_t pixels) { GrayFromBgrPlain(gray, bgr, pixels); }

#endif

}  // namespace bgrgray
