// Entries of a 16-bit table at 32-bit indices, for AVX2 builds: the 32-bit
// pair at the even index below each entry is gathered and the entry's half
// taken, so for a table of an even number of entries no read passes its end.
#pragma once

#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>

#include <cstdint>

namespace gather16 {

__attribute__((target("avx2"))) inline __m256i Entries8(const uint16_t* table, __m256i index) {
  const __m256i pair = _mm256_i32gather_epi32(reinterpret_cast<const int*>(table), _mm256_srli_epi32(index, 1), 4);
  const __m256i shift = _mm256_slli_epi32(_mm256_and_si256(index, _mm256_set1_epi32(1)), 4);
  return _mm256_and_si256(_mm256_srlv_epi32(pair, shift), _mm256_set1_epi32(0xffff));
}

}  // namespace gather16

#endif
