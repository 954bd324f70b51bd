// Entries of a 16-bit table at 32-bit indices, for AVX2 and AVX-512 builds:
// the 32-bit pair at the even index below each entry is gathered and the
// entry's half taken, so for a table of an even number of entries no read
// passes its end.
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

// The same for sixteen indices in an AVX-512 register.
__attribute__((target("avx512f"))) inline __m512i Entries16(const uint16_t* table, __m512i index) {
  const __m512i pair = _mm512_i32gather_epi32(_mm512_srli_epi32(index, 1), table, 4);
  const __m512i shift = _mm512_slli_epi32(_mm512_and_si512(index, _mm512_set1_epi32(1)), 4);
  return _mm512_and_si512(_mm512_srlv_epi32(pair, shift), _mm512_set1_epi32(0xffff));
}

}  // namespace gather16

#endif
