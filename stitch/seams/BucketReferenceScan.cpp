/*
 * Picks out of an array of references the indices of those near a window's place whose low-high
 * band doesn't cover the window's and whose class in the seam tables is above 1. One scan tests a
 * reference at a time, the other eight at a time with AVX2, and both write ascending indices to
 * the caller's array and return how many. FastScan chooses between them from a processor check
 * made once at start-up. A change to the test has to be made in both.
 */
#include "stitch/seams/BucketReferenceScan.h"

#include <algorithm>
#include <cstdlib>

#include "stitch/core/CpuFeatures.h"
#include "stitch/seams/SeamTables.h"

#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#define BUCKET_SCAN_AVX2 1
#endif

namespace bucketscan {

namespace {

using Reference = RegionTable::Reference;
// The AVX2 scan relies on this size: two 32-byte loads take in exactly eight references.
static_assert(sizeof(Reference) == 8, "four 16-bit fields a reference");

bool Passes(const Reference& ref, const BucketWindow& w, const SeamDistanceTable& table) {
  const int dx = std::abs(ref.column - w.column), dy = std::abs(ref.row - w.row);
  if (dx >= w.reach || dy >= w.reach) return false;
  // A band that covers the window's at both ends is rejected, so past this line at least one end
  // falls short.
  if (ref.low <= w.low && ref.high >= w.high) return false;
  // A shortfall at the high end takes precedence. For a window of 10 to 200, a reference of 16 to
  // 180 gives 20, not the 6 missing at the low end.
  const int e = ref.high < w.high ? w.high - ref.high : ref.low - w.low;
  return table.C(0, table.T(3, dy, dx), std::min(std::max(e, 0), 255)) > 1;
}

// out needs room for count indices, since every reference may pass.
int ScanPortable(const Reference* refs, int count, const BucketWindow& w, const SeamDistanceTable& table,
                 int* out) {
  int n = 0;
  for (int i = 0; i < count; ++i)
    if (Passes(refs[i], w, table)) out[n++] = i;
  return n;
}

#if defined(BUCKET_SCAN_AVX2)

// Eight references a step: their fields in 32-bit lanes, the distance and
// class look-ups as gathers (indices clamped into the tables for the lanes
// that fail anyway), the passing lanes listed in order.
__attribute__((target("avx2"))) int ScanAvx2(const Reference* refs, int count, const BucketWindow& w,
                                             const SeamDistanceTable& table, int* out) {
  const __m256i column = _mm256_set1_epi32(w.column), row = _mm256_set1_epi32(w.row);
  const __m256i low = _mm256_set1_epi32(w.low), high = _mm256_set1_epi32(w.high);
  const __m256i reach = _mm256_set1_epi32(w.reach);
  // Clamping to this changes no passing lane only while reach is at most kShortSide.
  const __m256i last = _mm256_set1_epi32(SeamDistanceTable::kShortSide - 1);
  const __m256i lastRow = _mm256_set1_epi32(SeamDistanceTable::kLongRows - 1);
  const __m256i lastColumn = _mm256_set1_epi32(SeamDistanceTable::kLongColumns - 1);
  const __m256i one = _mm256_set1_epi32(1);
  const __m256i word = _mm256_set1_epi32(0xffff), byte = _mm256_set1_epi32(0xff);
  // T3 entries are 16 bits and classes 8, read as the low part of 32-bit
  // gathers: the last entries' reads end inside the following tables.
  const int* distances = reinterpret_cast<const int*>(&table.distance[3][0][0]);
  const int* classes = reinterpret_cast<const int*>(&table.slopeClass[0][0][0]);
  int n = 0;
  int i = 0;
  for (; i + 8 <= count; i += 8) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(refs + i));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(refs + i + 4));
    // Per reference (column, row) in the low dword and (high, low) in the high one.
    const __m256i sa = _mm256_permute4x64_epi64(_mm256_shuffle_epi32(a, _MM_SHUFFLE(3, 1, 2, 0)), _MM_SHUFFLE(3, 1, 2, 0));
    // Dwords go from place, band, place, band to four places followed by four bands, so the two
    // permutes below can join the halves in reference order.
    const __m256i sb = _mm256_permute4x64_epi64(_mm256_shuffle_epi32(b, _MM_SHUFFLE(3, 1, 2, 0)), _MM_SHUFFLE(3, 1, 2, 0));
    const __m256i place = _mm256_permute2x128_si256(sa, sb, 0x20);
    const __m256i band = _mm256_permute2x128_si256(sa, sb, 0x31);
    // Shifting up and arithmetically back down sign-extends the lower 16-bit field.
    const __m256i refColumn = _mm256_srai_epi32(_mm256_slli_epi32(place, 16), 16);
    const __m256i refRow = _mm256_srai_epi32(place, 16);
    const __m256i refHigh = _mm256_srai_epi32(_mm256_slli_epi32(band, 16), 16);
    const __m256i refLow = _mm256_srai_epi32(band, 16);
    const __m256i dx = _mm256_abs_epi32(_mm256_sub_epi32(refColumn, column));
    const __m256i dy = _mm256_abs_epi32(_mm256_sub_epi32(refRow, row));
    const __m256i near = _mm256_and_si256(_mm256_cmpgt_epi32(reach, dx), _mm256_cmpgt_epi32(reach, dy));
    const __m256i highAbove = _mm256_cmpgt_epi32(high, refHigh); // ref.high < high
    const __m256i open = _mm256_or_si256(_mm256_cmpgt_epi32(refLow, low), highAbove);
    // Lanes that are not open can go negative here, hence the clamp to 0 before indexing.
    const __m256i e = _mm256_blendv_epi8(_mm256_sub_epi32(refLow, low), _mm256_sub_epi32(high, refHigh), highAbove);
    const __m256i offset = _mm256_min_epi32(_mm256_max_epi32(e, _mm256_setzero_si256()), lastColumn);
    // The shift makes a table row 128 entries: dy 3 and dx 5 give cell 389, which the gather's
    // scale of 2 turns into byte 778.
    const __m256i cell = _mm256_add_epi32(_mm256_slli_epi32(_mm256_min_epi32(dy, last), 7), _mm256_min_epi32(dx, last));
    const __m256i distance = _mm256_and_si256(_mm256_i32gather_epi32(distances, cell, 2), word);
    // Here a row is 256 one-byte classes, so distance 2 with offset 20 reads entry 532.
    const __m256i at = _mm256_add_epi32(_mm256_slli_epi32(_mm256_min_epi32(distance, lastRow), 8), offset);
    const __m256i upper = _mm256_and_si256(_mm256_i32gather_epi32(classes, at, 1), byte);
    const __m256i pass = _mm256_and_si256(_mm256_and_si256(near, open), _mm256_cmpgt_epi32(upper, one));
    // One bit per lane, lowest first, each cleared once written: with i at 16, bits 2 and 5 yield
    // 18 and 21.
    for (unsigned bits = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(pass))); bits; bits &= bits - 1)
      out[n++] = i + __builtin_ctz(bits);
  }
  // The last count % 8 references go through the scalar test; for a count of 19 these are 16 to
  // 18, so the order holds.
  for (; i < count; ++i)
    if (Passes(refs[i], w, table)) out[n++] = i;
  return n;
}

// Reads false until this file's static initialisation has run, so an earlier call to FastScan
// would get the portable scan.
const bool kHaveAvx2 = ProcessorHasAvx2();

#endif

} // namespace

ScanReferences PortableScan() { return ScanPortable; }

ScanReferences FastScan() {
#if defined(BUCKET_SCAN_AVX2)
  // ScanAvx2 is compiled for AVX2 whatever the rest of the build targets, and its instructions
  // would fault on a processor without it.
  if (kHaveAvx2) return ScanAvx2;
#endif
  return ScanPortable;
}

bool HaveFastScan() {
#if defined(BUCKET_SCAN_AVX2)
  return kHaveAvx2;
#else
  return false;
#endif
}

} // namespace bucketscan
