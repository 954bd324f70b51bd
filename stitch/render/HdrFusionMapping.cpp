// Mapping phase of a fusion pass: both images through the tone tables, the
// local offsets on the image that holds the new exposure, clip marks and the
// per-cell disagreement cost; for passes above the reference the ghost marks.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "stitch/render/HdrFusion.h"
#include "stitch/render/HdrFusionPass.h"

#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#define FUSION_HAS_AVX2_PATH 1
#endif

namespace {

constexpr int kClipCount = 7;  // clipped pixels of 16 that mark a cell below the reference

inline int Idx(int v) { return (v + HdrFusion::kTableOffset) & 0x3FFF; }

// The clamp-to-zero table Z[(v + 1024) & 0x3FFF], where Z[i] is 0 below 1024
// and i - 1024 from there on, computed instead of read: max(v, 0) for v up
// to 15359, and the same wrapped value for any other v.
inline uint16_t ClampToZero(int v) { return uint16_t(std::max(Idx(v) - HdrFusion::kTableOffset, 0)); }

// One row of one channel: a through the inverse table less the offset, b
// through the forward table (direction 1), or a through the inverse table
// and b through the forward table plus the offset (direction 0). offsets
// holds the offset of every pixel.
template <int kDirection>
void MapRowPortable(uint16_t* a, uint16_t* b, int count, const uint16_t* forward, const uint16_t* inverse,
                    const int32_t* offsets) {
  for (int x = 0; x < count; ++x) {
    if (kDirection == 1) {
      a[x] = ClampToZero(inverse[Idx(a[x])] - offsets[x]);
      b[x] = forward[Idx(b[x])];
    } else {
      a[x] = inverse[Idx(a[x])];
      b[x] = ClampToZero(forward[Idx(b[x])] + offsets[x]);
    }
  }
}

void DifferenceRowPortable(const uint16_t* const a[3], const uint16_t* const b[3], int count,
                           const int32_t* quarter, uint8_t* out) {
  for (int j = 0; j < count; ++j) {
    int most = 0;
    for (int c = 0; c < 3; ++c) most = std::max(most, std::abs(quarter[Idx(a[c][2 * j])] - quarter[Idx(b[c][2 * j])]));
    out[j] = uint8_t(std::min(most, 255));
  }
}

#if defined(FUSION_HAS_AVX2_PATH)
// The table entries of eight values: 32-bit gathers at the entries' byte
// offsets, of which the low halves are the entries (every table is followed
// by two spare entries, so the last entry's gather stays inside its row).
__attribute__((target("avx2"))) inline __m256i LookUp(const uint16_t* table, __m256i values) {
  const __m256i index = _mm256_and_si256(_mm256_add_epi32(values, _mm256_set1_epi32(HdrFusion::kTableOffset)),
                                         _mm256_set1_epi32(0x3FFF));
  const __m256i words = _mm256_i32gather_epi32(reinterpret_cast<const int*>(table), index, 2);
  return _mm256_and_si256(words, _mm256_set1_epi32(0xFFFF));
}

__attribute__((target("avx2"))) inline __m256i ClampToZero8(__m256i v) {
  const __m256i wrapped = _mm256_and_si256(_mm256_add_epi32(v, _mm256_set1_epi32(HdrFusion::kTableOffset)),
                                           _mm256_set1_epi32(0x3FFF));
  return _mm256_max_epi32(_mm256_sub_epi32(wrapped, _mm256_set1_epi32(HdrFusion::kTableOffset)),
                          _mm256_setzero_si256());
}

// Sixteen 32-bit values of 0 .. 65535 (two vectors of eight) stored as u16.
__attribute__((target("avx2"))) inline void Store16(uint16_t* out, __m256i low, __m256i high) {
  const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi32(low, high), _MM_SHUFFLE(3, 1, 2, 0));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), packed);
}

template <int kDirection>
__attribute__((target("avx2"))) void MapRowAvx2(uint16_t* a, uint16_t* b, int count, const uint16_t* forward,
                                                const uint16_t* inverse, const int32_t* offsets) {
  int x = 0;
  for (; x + 16 <= count; x += 16) {
    __m256i outA[2], outB[2];
    for (int h = 0; h < 2; ++h) {
      const __m256i va = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + x + 8 * h)));
      const __m256i vb = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + x + 8 * h)));
      const __m256i off = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(offsets + x + 8 * h));
      if (kDirection == 1) {
        outA[h] = ClampToZero8(_mm256_sub_epi32(LookUp(inverse, va), off));
        outB[h] = LookUp(forward, vb);
      } else {
        outA[h] = LookUp(inverse, va);
        outB[h] = ClampToZero8(_mm256_add_epi32(LookUp(forward, vb), off));
      }
    }
    Store16(a + x, outA[0], outA[1]);
    Store16(b + x, outB[0], outB[1]);
  }
  MapRowPortable<kDirection>(a + x, b + x, count - x, forward, inverse, offsets + x);
}

// The quarter table's entries of the eight even values of p[0 .. 15]: the
// 32-bit lanes of sixteen values hold the even ones in their low halves, and
// the index keeps only the low 14 bits of a lane plus the offset.
__attribute__((target("avx2"))) inline __m256i EvenEntries(const int32_t* quarter, const uint16_t* p) {
  const __m256i pairs = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i index = _mm256_and_si256(_mm256_add_epi32(pairs, _mm256_set1_epi32(HdrFusion::kTableOffset)),
                                         _mm256_set1_epi32(0x3FFF));
  return _mm256_i32gather_epi32(quarter, index, 4);
}

// Eight half-resolution pixels a step, the quarter table read by gathers.
__attribute__((target("avx2"))) void DifferenceRowAvx2(const uint16_t* const a[3], const uint16_t* const b[3],
                                                       int count, const int32_t* quarter, uint8_t* out) {
  const __m256i firstDwords = _mm256_setr_epi32(0, 4, 0, 0, 0, 0, 0, 0);
  int j = 0;
  for (; j + 8 <= count; j += 8) {
    __m256i most = _mm256_setzero_si256();
    for (int c = 0; c < 3; ++c) {
      const __m256i difference =
          _mm256_sub_epi32(EvenEntries(quarter, a[c] + 2 * j), EvenEntries(quarter, b[c] + 2 * j));
      most = _mm256_max_epi32(most, _mm256_abs_epi32(difference));
    }
    // The packs saturate at 65535, then at 255; bytes 0 .. 3 of each half
    // hold the half's four results.
    const __m256i words = _mm256_packus_epi32(most, most);
    const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(words, words), firstDwords);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + j), _mm256_castsi256_si128(bytes));
  }
  const uint16_t* const restA[3] = {a[0] + 2 * j, a[1] + 2 * j, a[2] + 2 * j};
  const uint16_t* const restB[3] = {b[0] + 2 * j, b[1] + 2 * j, b[2] + 2 * j};
  DifferenceRowPortable(restA, restB, count - j, quarter, out + j);
}
#endif

}  // namespace

namespace fusionrows {

MapRow PortableRow(int direction) { return direction == 1 ? MapRowPortable<1> : MapRowPortable<0>; }

MapRow FastRow(int direction) {
#if defined(FUSION_HAS_AVX2_PATH)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) return direction == 1 ? MapRowAvx2<1> : MapRowAvx2<0>;
#endif
  return PortableRow(direction);
}

DifferenceRow PortableDifferenceRow() { return DifferenceRowPortable; }

DifferenceRow FastDifferenceRow() {
#if defined(FUSION_HAS_AVX2_PATH)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) return DifferenceRowAvx2;
#endif
  return DifferenceRowPortable;
}

}  // namespace fusionrows

void HdrFusion::MapImages(const PassTables& t, int direction) {
  const int tileCols = width_ / 32, tileRows = height_ / 32;
  if (tileCols == 0 || tileRows == 0) return;
  // The grid values as the integers the offsets are made of.
  std::vector<int> nodes(size_t(3) * gridPlane_);
  for (size_t i = 0; i < nodes.size(); ++i) nodes[i] = int(4.0 * grid_[i] + 0.5);
  // Only whole 32 x 32 tiles are mapped: the columns and rows past the last
  // whole tile keep their values. A tile row reads and writes its own rows,
  // cell marks and cost samples.
  ForRowBlocks(loops_, tileRows, 1,
               [&](int begin, int end) { MapRows(t, direction, nodes.data(), 32 * begin, 32 * end); });
}

void HdrFusion::MapRows(const PassTables& t, int direction, const int* nodes, int begin, int end) {
  const int lc = t.clipLevel;
  const int tileCols = width_ / 32;
  const int mappedWidth = 32 * tileCols;
  const int blocks = mappedWidth / 4;  // blocks of four columns in a row
  uint32_t* marks = MarkPlane();
  uint16_t* planeA[3];
  uint16_t* planeB[3];
  for (int c = 0; c < 3; ++c) {
    planeA[c] = imageA_ + size_t(c) * pixels_;
    planeB[c] = imageB_ + size_t(c) * pixels_;
  }

  // Every pixel is rewritten on its own, and clip marks and cost samples are
  // set or summed per cell, so the image is walked row pair by row pair
  // (memory in order) rather than tile by tile; the results are the same.
  // The offset of every pixel of the row pair, per channel.
  std::vector<int32_t> offsets(size_t(3) * mappedWidth);
  static const fusionrows::MapRow mapRow[2] = {fusionrows::FastRow(0), fusionrows::FastRow(1)};
  const fusionrows::MapRow map = mapRow[direction == 1];
  std::vector<uint8_t> clippedCount(blocks), clippedPixel(mappedWidth);
  for (int y0 = begin; y0 < end; y0 += 2) {
    if ((y0 & 3) == 0) {
      // Clip marks of the cell row from the values before rewriting.
      std::fill(clippedCount.begin(), clippedCount.end(), uint8_t(0));
      for (int y = y0; y < y0 + 4; ++y) {
        const size_t row = size_t(y) * width_;
        const uint16_t* a0 = planeA[0] + row;
        const uint16_t* a1 = planeA[1] + row;
        const uint16_t* a2 = planeA[2] + row;
        // The highest of the three channels against the clip level, a
        // pixel at a time (a loop the compiler vectorises), then by block.
        for (int x = 0; x < mappedWidth; ++x) clippedPixel[x] = uint8_t(std::max({a0[x], a1[x], a2[x]}) >= lc);
        for (int k = 0; k < blocks; ++k) {
          const uint8_t* p = clippedPixel.data() + 4 * k;
          clippedCount[k] = uint8_t(clippedCount[k] + p[0] + p[1] + p[2] + p[3]);
        }
      }
      uint32_t* cellRow = marks + size_t(y0 / 4 + 2) * cellsX_ + 2;
      for (int k = 0; k < blocks; ++k) {
        if (direction == 1 ? clippedCount[k] > 0 : clippedCount[k] >= kClipCount) cellRow[k] = kClipMark;
      }
    }

    // The offset of every block of the row pair, per channel:
    // ((32 - fx)(32 - fy) g00 + fx (32 - fy) g10 + (32 - fx) fy g01 + fx fy g11 + 2048) >> 12,
    // taken as (32 L + fx (R - L) + 2048) >> 12 with the tile's left and right
    // column blends L = (32 - fy) g00 + fy g01 and R = (32 - fy) g10 + fy g11
    // (the same integer).
    const int ty = y0 >> 5, fy = y0 & 30;
    for (int c = 0; c < 3; ++c) {
      const int* upper = nodes + size_t(c) * gridPlane_ + size_t(ty) * gridCols_;
      const int* lower = upper + gridCols_;
      int32_t* off = offsets.data() + size_t(c) * mappedWidth;
      for (int tx = 0; tx < tileCols; ++tx) {
        const int left = (32 - fy) * upper[tx] + fy * lower[tx];
        const int right = (32 - fy) * upper[tx + 1] + fy * lower[tx + 1];
        const int base = 32 * left + 2048, slope = right - left;
        int32_t* tile = off + 32 * tx;
        for (int f = 0; f < 8; ++f) {
          const int32_t blockOffset = (base + 4 * f * slope) >> 12;
          for (int i = 0; i < 4; ++i) tile[4 * f + i] = blockOffset;
        }
      }
    }

    for (int c = 0; c < 3; ++c) {
      const uint16_t* forward = toneTables_[c];
      const uint16_t* inverse = toneTables_[3 + c];
      const int32_t* off = offsets.data() + size_t(c) * mappedWidth;
      for (int y = y0; y < y0 + 2; ++y)
        map(planeA[c] + size_t(y) * width_, planeB[c] + size_t(y) * width_, mappedWidth, forward, inverse, off);
    }

    // One cost sample per block of two rows by four columns, on its first
    // pixel's rewritten values.
    const size_t row = size_t(y0) * width_;
    uint16_t* cost = cellCost_ + size_t(y0 / 4 + 2) * cellsX_ + 2;
    for (int k = 0; k < blocks; ++k) {
      const size_t i = row + 4 * size_t(k);
      int d[3];
      for (int c = 0; c < 3; ++c) {
        const int a = planeA[c][i], b = planeB[c][i];
        const int diff = direction == 1 ? b - a : t.quarter[Idx(b)] - t.quarter[Idx(a)];
        d[c] = t.clamp[8192 + (diff >> 3)];
      }
      cost[k] = uint16_t(cost[k] + 8 * (2 * d[1] + d[0] + d[2]) + 8);
    }
  }
}

void HdrFusion::MarkGhostCells(const int32_t* quarter) {
  const int halfW = width_ / 2, halfH = height_ / 2;
  const size_t maskSize = size_t(halfW) * halfH;
  uint8_t* mask = reinterpret_cast<uint8_t*>(pathArea_);
  uint8_t* eroded = mask + maskSize;
  // The largest channel difference of every half-resolution pixel, capped
  // at 255: both rounds compare it with their threshold.
  uint8_t* difference = eroded + maskSize;
  uint32_t* marks = MarkPlane();
  const int thresholds[2] = {40, 20};
  const uint32_t roundMarks[2] = {kGhostStrong | kGhostFirst, kGhostWeak};
  const bool compare = width_ > 5 && height_ > 5;

  // The per-pixel steps below write their own rows of half-resolution
  // pixels.
  constexpr int kRowsPerBlock = 32;
  if (compare) {
    static const fusionrows::DifferenceRow differenceRow = fusionrows::FastDifferenceRow();
    ForRowBlocks(loops_, halfH, kRowsPerBlock, [&](int begin, int end) {
      for (int i = begin; i < end; ++i) {
        const size_t row = size_t(2 * i) * width_;
        const uint16_t* const a[3] = {imageA_ + row, imageA_ + pixels_ + row, imageA_ + 2 * size_t(pixels_) + row};
        const uint16_t* const b[3] = {imageB_ + row, imageB_ + pixels_ + row, imageB_ + 2 * size_t(pixels_) + row};
        differenceRow(a, b, halfW, quarter, difference + size_t(i) * halfW);
      }
    });
  }

  const std::vector<uint8_t> none(size_t(std::max(halfW, 0)), 0);
  std::vector<uint8_t> cellAny(size_t(std::max(halfW, 0)) / 2 + 1);
  for (int round = 0; round < 2; ++round) {
    const int threshold = thresholds[round];
    ForRowBlocks(loops_, halfH, kRowsPerBlock, [&](int begin, int end) {
      uint8_t* m = mask + size_t(begin) * halfW;
      const size_t size = size_t(end - begin) * halfW;
      if (compare) {
        const uint8_t* d = difference + size_t(begin) * halfW;
        for (size_t p = 0; p < size; ++p) m[p] = d[p] >= threshold;
      } else {
        std::memset(m, 0, size);
      }
    });
    // Opening: erosion over the interior, then dilation (a pixel is set
    // when it or one of its four direct neighbours survived the erosion).
    ForRowBlocks(loops_, halfH, kRowsPerBlock, [&](int begin, int end) {
      for (int i = begin; i < end; ++i) {
        uint8_t* e = eroded + size_t(i) * halfW;
        if (i == 0 || i == halfH - 1 || halfW < 3) {
          std::memset(e, 0, size_t(halfW));
          continue;
        }
        const uint8_t* m = mask + size_t(i) * halfW;
        e[0] = 0;
        for (int j = 1; j < halfW - 1; ++j) e[j] = m[j] & m[j - 1] & m[j + 1] & m[j - halfW] & m[j + halfW];
        e[halfW - 1] = 0;
      }
    });
    ForRowBlocks(loops_, halfH, kRowsPerBlock, [&](int begin, int end) {
      for (int i = begin; i < end; ++i) {
        const uint8_t* e = eroded + size_t(i) * halfW;
        const uint8_t* up = i > 0 ? e - halfW : none.data();
        const uint8_t* down = i < halfH - 1 ? e + halfW : none.data();
        uint8_t* m = mask + size_t(i) * halfW;
        // The first and last columns lack a neighbour; the others take both,
        // in a loop the compiler vectorises.
        if (halfW == 1) m[0] = e[0] | up[0] | down[0];
        if (halfW < 2) continue;
        m[0] = e[0] | e[1] | up[0] | down[0];
        for (int j = 1; j < halfW - 1; ++j) m[j] = e[j] | e[j - 1] | e[j + 1] | up[j] | down[j];
        m[halfW - 1] = e[halfW - 1] | e[halfW - 2] | up[halfW - 1] | down[halfW - 1];
      }
    });
    // Every set pixel marks its cell; two half-resolution rows and columns
    // share a cell.
    for (int i = 0; i < halfH; i += 2) {
      std::fill(cellAny.begin(), cellAny.end(), uint8_t(0));
      for (int r = i; r < std::min(i + 2, halfH); ++r) {
        const uint8_t* m = mask + size_t(r) * halfW;
        for (int k = 0; k < halfW / 2; ++k) cellAny[k] |= m[2 * k] | m[2 * k + 1];
        if (halfW & 1) cellAny[halfW / 2] |= m[halfW - 1];
      }
      uint32_t* cellRow = marks + size_t(i / 2 + 2) * cellsX_ + 2;
      for (int k = 0; k < (halfW + 1) / 2; ++k) {
        if (cellAny[k]) cellRow[k] |= roundMarks[round];
      }
    }
  }

  auto strong = [&](int x, int y) { return (marks[size_t(y) * cellsX_ + x] & kGhostStrong) != 0; };
  auto promote = [&](int margin) {
    for (int y = margin; y < cellsY_ - margin; ++y) {
      for (int x = margin; x < cellsX_ - margin; ++x) {
        uint32_t& m = marks[size_t(y) * cellsX_ + x];
        if (m & kGhostPromote) m |= kGhostStrong;
      }
    }
  };

  // Weak marks next to strong ones become strong: first over the 5 x 5
  // neighbourhood without its corners, then over the four direct neighbours.
  for (int pass = 0; pass < 2; ++pass) {
    const int margin = pass == 0 ? 2 : 1;
    const int reach = pass == 0 ? 2 : 1;
    for (int y = margin; y < cellsY_ - margin; ++y) {
      for (int x = margin; x < cellsX_ - margin; ++x) {
        uint32_t& m = marks[size_t(y) * cellsX_ + x];
        if ((m & (kGhostWeak | kGhostStrong)) != kGhostWeak) continue;
        bool near = false;
        for (int dy = -reach; dy <= reach && !near; ++dy) {
          for (int dx = -reach; dx <= reach && !near; ++dx) {
            if (dx == 0 && dy == 0) continue;
            if (pass == 0 && std::abs(dx) == 2 && std::abs(dy) == 2) continue;
            if (pass == 1 && dx != 0 && dy != 0) continue;
            near = strong(x + dx, y + dy);
          }
        }
        if (near) m |= kGhostPromote;
      }
    }
    promote(margin);
  }

  // Gap closing: runs of at most three cells between strong cells.
  auto gap = [&](int x, int y, int stepX, int stepY) {
    int before = 0, after = 0;
    for (int k = 1; k <= 3 && !before; ++k) {
      if (strong(x - k * stepX, y - k * stepY)) before = k;
    }
    for (int k = 1; k <= 3 && !after; ++k) {
      if (strong(x + k * stepX, y + k * stepY)) after = k;
    }
    return before && after && before + after - 1 <= 3;
  };
  for (int round = 0; round < 2; ++round) {
    for (int y = 3; y < cellsY_ - 3; ++y) {
      for (int x = 3; x < cellsX_ - 3; ++x) {
        if (strong(x, y)) continue;
        if (gap(x, y, 1, 0) || gap(x, y, 0, 1)) marks[size_t(y) * cellsX_ + x] |= kGhostPromote;
      }
    }
    promote(3);
  }

  for (int y = 1; y < cellsY_ - 1; ++y) {
    for (int x = 1; x < cellsX_ - 1; ++x) {
      uint32_t& m = marks[size_t(y) * cellsX_ + x];
      if (m & kGhostStrong) m |= kClipLike;
    }
  }
}
