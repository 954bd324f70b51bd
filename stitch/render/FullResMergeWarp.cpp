// Warp and accumulation of the full-resolution merge: every exposure of a
// lens walks the picture in 8 x 8-pixel cells, takes the cells the preview
// fusion gave it, samples the decoded frame where the preview alignment
// found the exposure's content, turns the samples into tone codes through
// the lens's lookup tables and the pair's offset grid, and adds them to the
// accumulators (brighter exposures) or lets them replace saturated
// accumulator pixels (darker exposures).
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "stitch/core/WorkerTeam.h"
#include "stitch/render/FullResMergeEngine.h"
#include "stitch/render/FullResWarpSamples.h"

namespace {

constexpr int W = FullResMergeEngine::kWidth;
constexpr int H = FullResMergeEngine::kHeight;
constexpr int kTableOffset = FullResLookupTables::kOffset;
// Offset-grid values at or below this are empty nodes.
constexpr double kEmptyNode = -1000000.0;
// Offsets beyond any table's range; larger node values are clamped to it.
constexpr double kOffsetBound = 1 << 20;

inline bool Replaced(uint8_t b) { return b >= 128; }
inline bool Mixed(uint8_t b) { return b >= 64; }
inline bool Transition(uint8_t b) { return (b & 64) != 0; }
inline bool Ordinary(uint8_t b) { return b < 64 || Transition(b); }

}  // namespace

// What one exposure does in its flow.
struct FullResExposureRole {
  bool six;
  int exposure;    // 0..2 or 0..5
  int step;        // pass (three) or exposure (six), handed to FixMaskRegions
  bool shifted;
  int pair;        // alignment pair of a shifted exposure
  int first;       // first L of the first-stage tables (shifted) or the direct tables
  int second;      // first L of the second-stage tables
  bool minus;      // offsets subtracted (brighter exposures) or added
  bool replacing;
};

namespace {

FullResExposureRole RoleOf(bool six, int exposure);

}  // namespace

void FullResMergeEngine::BuildShiftGrid(int lens) {
  const int pairs = mergeMode < 2 ? 2 : kPairs;
  for (int q = 0; q < pairs; ++q) {
    const double* N = NodeGrid(Slot(q, lens));
    double* out = &shiftGrids_[static_cast<size_t>(q) * kShiftGridRows * kShiftGridCols * 2];
    for (int k = 0; k < kShiftGridRows; ++k) {
      const int y = 8 * k - 208;
      const int cy = std::min(std::max(y / 200, 0), 3);
      const double fy = std::min(std::max(y * 0.005 - cy, 0.0), 1.0);
      for (int j = 0; j < kShiftGridCols; ++j) {
        const int x = 8 * j - 212;
        const int cx = std::min(std::max(x / 200, 0), 5);
        const double fx = std::min(std::max(x * 0.005 - cx, 0.0), 1.0);
        const int n = 7 * cy + cx;
        for (int d = 0; d < 2; ++d) {
          *out++ = (1 - fx) * (1 - fy) * N[2 * n + d] + fx * (1 - fy) * N[2 * (n + 1) + d] +
                   (1 - fx) * fy * N[2 * (n + 7) + d] + fx * fy * N[2 * (n + 8) + d];
        }
      }
    }
  }
}

void FullResMergeEngine::WeighTransitionCell(int32_t block[3][64], const uint8_t* cellByte, int which) {
  fullreswarp::PortableSamples().weigh(TransitionWeights(cellByte, which), block);
}

namespace {

// The 64 weights of a transition cell whose sides A, B, C and D (bits 0 to
// 3 of sides) border flagged cells; which 0 takes their complements.
void SideWeights(int sides, int which, double weight[64]) {
  const bool PA = (sides & 1) != 0, PB = (sides & 2) != 0, PC = (sides & 4) != 0, PD = (sides & 8) != 0;
  for (int br = 0; br < 8; ++br) {
    const double r = 0.5 * br;
    for (int bc = 0; bc < 8; ++bc) {
      const double c = 0.5 * bc;
      double v;
      if (PA && PB && PC && PD) v = 1;
      else if (PA && PB && PC) v = r - c + 1;
      else if (PB && PC && PD) v = 4 - r - c;
      else if (PC && PD && PA) v = c - r + 1;
      else if (PD && PA && PB) v = c + r - 2;
      else if (PA && PB) v = r + 1;
      else if (PB && PC) v = 4 - c;
      else if (PC && PD) v = 4 - r;
      else if (PD && PA) v = c + 1;
      else if (PA) v = r + c + 1;
      else if (PB) v = 4 + r - c;
      else if (PC) v = 7 - r - c;
      else if (PD) v = c + 4 - r;
      else v = 1;
      double w = 0.2 * std::min(std::max(v, 1.0), 5.0);
      if (which == 0) w = 1 - w;
      weight[8 * br + bc] = w;
    }
  }
}

}  // namespace

const double* FullResMergeEngine::TransitionWeights(const uint8_t* cellByte, int which) {
  // The weights of the 16 side patterns, both ways, computed once.
  static const auto kWeights = [] {
    std::array<std::array<double, 64>, 32> weights{};
    for (int key = 0; key < 32; ++key) SideWeights(key & 15, key >> 4, weights[key].data());
    return weights;
  }();
  auto flagged = [cellByte](int dx, int dy) { return (cellByte[dy * kCellsX + dx] & 8) != 0; };
  const bool PA = flagged(-1, 0) || flagged(-1, -1) || flagged(0, -1);
  const bool PB = flagged(0, -1) || flagged(1, -1) || flagged(1, 0);
  const bool PC = flagged(1, 0) || flagged(1, 1) || flagged(0, 1);
  const bool PD = flagged(0, 1) || flagged(-1, 0) || flagged(-1, 1);
  const int sides = int(PA) | int(PB) << 1 | int(PC) << 2 | int(PD) << 3;
  return kWeights[static_cast<size_t>(sides | (which == 0 ? 0 : 16))].data();
}

void FullResMergeEngine::WarpAccumulate3(const unsigned char* frame, int lens, int pass) {
  if (pass < 0 || pass > 2) return;
  Warp(frame, lens, RoleOf(false, pass));
}

void FullResMergeEngine::WarpAccumulate6(const unsigned char* frame, int lens, int exposure) {
  if (exposure < 0 || exposure > 5) return;
  Warp(frame, lens, RoleOf(true, exposure));
}

namespace {

FullResExposureRole RoleOf(bool six, int exposure) {
  FullResExposureRole role{six, exposure, exposure, true, 0, 0, 0, false, false};
  if (!six) {
    switch (exposure) {
      case 2: role.pair = 0, role.first = 18, role.second = 6, role.minus = true; break;
      case 1: role.shifted = false, role.first = 0; break;
      default: role.pair = 1, role.first = 21, role.second = 3, role.replacing = true; break;
    }
    return role;
  }
  switch (exposure) {
    case 5: role.pair = 1, role.first = 24, role.second = 15, role.minus = true; break;
    case 4: role.pair = 0, role.first = 18, role.second = 6, role.minus = true; break;
    case 3: role.shifted = false, role.first = 0; break;
    case 2: role.pair = 2, role.first = 21, role.second = 3, role.replacing = true; break;
    case 1: role.pair = 3, role.first = 27, role.second = 9, role.replacing = true; break;
    default: role.pair = 4, role.first = 30, role.second = 12, role.replacing = true; break;
  }
  return role;
}

// Whether the exposure takes a cell, from the cell's bytes of the lens's
// pairs; oddSubMode: the stitch sub-mode is odd and positive.
bool Takes(const FullResExposureRole& role, const uint8_t* b, bool oddSubMode) {
  if (!role.six) {
    switch (role.exposure) {
      case 2: return Ordinary(b[0]);
      case 1: return Mixed(b[0]);
      default: return oddSubMode || (Mixed(b[0]) && Replaced(b[1]));
    }
  }
  switch (role.exposure) {
    case 5: return Ordinary(b[1]);
    case 4: return Ordinary(b[0]) && Mixed(b[1]);
    case 3: return Mixed(b[0]) && Mixed(b[1]);
    case 2: return oddSubMode || (Mixed(b[0]) && Mixed(b[1]) && Replaced(b[2]));
    case 1: return oddSubMode || (Mixed(b[0]) && Mixed(b[1]) && Replaced(b[2]) && Replaced(b[3]));
    default:
      return oddSubMode || (Mixed(b[0]) && Mixed(b[1]) && Replaced(b[2]) && Replaced(b[3]) && Replaced(b[4]));
  }
}

#if defined(__GNUC__) && defined(__x86_64__)
#define FULLRES_WARP_HAVE_AVX2 1
#include <immintrin.h>
#endif

// The 8 x 8 accumulator pixels of a cell (rows W apart) += v, modulo 2^16.
void AddCellPortable(uint16_t* acc, const int32_t v[64]) {
  for (int r = 0; r < 8; ++r, acc += W)
    for (int k = 0; k < 8; ++k) acc[k] = static_cast<uint16_t>(acc[k] + v[8 * r + k]);
}

#if defined(FULLRES_WARP_HAVE_AVX2)
// One vector add a row: the values' low 16 bits packed in order.
__attribute__((target("avx2"))) void AddCellAvx2(uint16_t* acc, const int32_t v[64]) {
  const __m256i low16 = _mm256_set1_epi32(0xffff);
  for (int r = 0; r < 8; ++r, acc += W) {
    const __m256i values = _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + 8 * r)), low16);
    const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi32(values, values), 0x08);
    __m128i* row = reinterpret_cast<__m128i*>(acc);
    _mm_storeu_si128(row, _mm_add_epi16(_mm_loadu_si128(row), _mm256_castsi256_si128(packed)));
  }
}
#endif

// Where a replacing exposure's cell goes: the accumulator planes, the mask,
// the channels' saturation limits and the tolerance D.
struct ReplaceTarget {
  uint16_t* acc[3];
  uint8_t* mask;
  const int32_t* limits;
  int tolerance;
};

// The 8 x 8 pixels from accumulator index at0 (rows W apart) with the new
// codes n = block. Without regions: a pixel with some channel above its limit
// is marked 2, or takes n and is marked 1 when n_c + D > a_c for every
// channel. By regions: a pixel marked 1 takes n (and 0x14 when n_c + D < a_c
// for every channel); the result has bit 8 r + k set for each pixel marked 2
// only, the rim pixels the caller keeps aside in this order.
uint64_t ReplaceCellPortable(const int32_t block[3][64], const ReplaceTarget& t, size_t at0, bool byRegions) {
  uint64_t rims = 0;
  for (int r = 0; r < 8; ++r) {
    for (int k = 0; k < 8; ++k) {
      const size_t at = at0 + static_cast<size_t>(r) * W + k;
      const int i = 8 * r + k;
      const int n[3] = {block[0][i], block[1][i], block[2][i]};
      const int a[3] = {t.acc[0][at], t.acc[1][at], t.acc[2][at]};
      const int D = t.tolerance;
      if (!byRegions) {
        if (a[0] <= t.limits[0] && a[1] <= t.limits[1] && a[2] <= t.limits[2]) continue;
        uint8_t m = 2;
        if (n[0] + D > a[0] && n[1] + D > a[1] && n[2] + D > a[2]) {
          for (int c = 0; c < 3; ++c) t.acc[c][at] = static_cast<uint16_t>(n[c]);
          m = 1;
        }
        t.mask[at] |= m;
        continue;
      }
      const uint8_t m = t.mask[at];
      if (m & 1) {
        if (n[0] + D < a[0] && n[1] + D < a[1] && n[2] + D < a[2]) t.mask[at] |= 0x14;
        for (int c = 0; c < 3; ++c) t.acc[c][at] = static_cast<uint16_t>(n[c]);
      } else if (m & 2) {
        rims |= uint64_t(1) << i;
      }
    }
  }
  return rims;
}

#if defined(FULLRES_WARP_HAVE_AVX2)
// A row of eight pixels a step; the codes' low 16 bits are stored like the
// plain cast.
__attribute__((target("avx2"))) uint64_t ReplaceCellAvx2(const int32_t block[3][64], const ReplaceTarget& t,
                                                         size_t at0, bool byRegions) {
  const __m256i D = _mm256_set1_epi32(t.tolerance), low16 = _mm256_set1_epi32(0xffff);
  const __m256i one = _mm256_set1_epi32(1), two = _mm256_set1_epi32(2), marks14 = _mm256_set1_epi32(0x14);
  const __m256i bytesOfLanes = _mm256_setr_epi8(0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,  //
                                                0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  uint64_t rims = 0;
  for (int r = 0; r < 8; ++r) {
    const size_t at = at0 + static_cast<size_t>(r) * W;
    __m256i n[3], a[3];
    for (int c = 0; c < 3; ++c) {
      n[c] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block[c] + 8 * r));
      a[c] = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t.acc[c] + at)));
    }
    int64_t maskBytes;
    std::memcpy(&maskBytes, t.mask + at, 8);
    __m256i take, marks;
    if (!byRegions) {
      __m256i over = _mm256_setzero_si256();
      take = _mm256_set1_epi32(-1);
      for (int c = 0; c < 3; ++c) {
        over = _mm256_or_si256(over, _mm256_cmpgt_epi32(a[c], _mm256_set1_epi32(t.limits[c])));
        take = _mm256_and_si256(take, _mm256_cmpgt_epi32(_mm256_add_epi32(n[c], D), a[c]));
      }
      take = _mm256_and_si256(take, over);
      // 2 where over, 1 where it also takes, 0 elsewhere.
      marks = _mm256_sub_epi32(_mm256_and_si256(over, two), _mm256_and_si256(take, one));
    } else {
      const __m256i m = _mm256_cvtepu8_epi32(_mm_cvtsi64_si128(maskBytes));
      take = _mm256_cmpeq_epi32(_mm256_and_si256(m, one), one);
      const __m256i rim = _mm256_andnot_si256(take, _mm256_cmpeq_epi32(_mm256_and_si256(m, two), two));
      rims |= static_cast<uint64_t>(_mm256_movemask_ps(_mm256_castsi256_ps(rim))) << (8 * r);
      __m256i darker = take;
      for (int c = 0; c < 3; ++c) darker = _mm256_and_si256(darker, _mm256_cmpgt_epi32(a[c], _mm256_add_epi32(n[c], D)));
      marks = _mm256_and_si256(darker, marks14);
    }
    for (int c = 0; c < 3; ++c) {
      const __m256i codes = _mm256_and_si256(_mm256_blendv_epi8(a[c], n[c], take), low16);
      const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi32(codes, codes), 0x08);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(t.acc[c] + at), _mm256_castsi256_si128(packed));
    }
    const __m256i markBytes = _mm256_shuffle_epi8(marks, bytesOfLanes);
    const uint64_t lanesLow = static_cast<uint32_t>(_mm256_cvtsi256_si32(markBytes));
    const uint64_t lanesHigh = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm256_extracti128_si256(markBytes, 1)));
    const int64_t merged = maskBytes | static_cast<int64_t>(lanesLow | (lanesHigh << 32));
    std::memcpy(t.mask + at, &merged, 8);
  }
  return rims;
}
#endif

// Offset of one channel at preview position (x, y) from an offset grid:
// bilinear between the four nodes around it, node indices clamped to the
// grid; empty nodes count as 0.
int CellOffset(const FullResMergeEngine::OffsetGrid& grid, int channel, int x, int y) {
  if (!grid.values || grid.rows <= 0 || grid.cols <= 0) return 0;
  const int gx = x >> 5, gy = y >> 5, ax = x & 28, ay = y & 28;
  const int gx0 = std::min(gx, grid.cols - 1), gx1 = std::min(gx + 1, grid.cols - 1);
  const int gy0 = std::min(gy, grid.rows - 1), gy1 = std::min(gy + 1, grid.rows - 1);
  const double* plane = grid.values.get() + static_cast<size_t>(channel) * grid.plane;
  auto node = [&](int nx, int ny) -> int64_t {
    const double v = plane[ny * grid.cols + nx];
    if (v <= kEmptyNode) return 0;
    return static_cast<int64_t>(std::trunc(std::min(std::max(v * 4, -kOffsetBound), kOffsetBound) + 0.5));
  };
  const int64_t sum = (32 - ax) * (32 - ay) * node(gx0, gy0) + ax * (32 - ay) * node(gx1, gy0) +
                      (32 - ax) * ay * node(gx0, gy1) + ax * ay * node(gx1, gy1);
  return static_cast<int>((sum + 2048) >> 12);
}

}  // namespace

void FullResMergeEngine::Warp(const unsigned char* frame, int lens, const FullResExposureRole& role) {
  savedPixels_.Clear();
  const int pairs = role.six ? kPairs : 2;
  uint8_t* bytes[kPairs] = {};
  for (int q = 0; q < pairs; ++q) bytes[q] = &cellBytes_[static_cast<size_t>(Slot(q, lens)) * kCells];
  const bool oddSubMode = subMode_ >= 0 && (subMode_ & 1) != 0;
  const int s = role.shifted ? Slot(role.pair, lens) : 0;
  const double* block1 = BandBlock(0, s);
  const double* block2 = BandBlock(1, s);
  const double* block3 = BandBlock(2, s);
  const OffsetGrid& offsets = offsetGrids_[s];
  const uint16_t* first[3];
  const uint16_t* second[3];
  for (int c = 0; c < 3; ++c) {
    first[c] = luts_.Table(role.first + c);
    second[c] = role.shifted ? luts_.Table(role.second + c) : nullptr;
  }
  uint16_t* acc[3] = {Accumulator(0), Accumulator(1), Accumulator(2)};
  const ReplaceTarget target{{acc[0], acc[1], acc[2]}, mask_.get(), limits, 8 * colour.mergeThreshold};
  const bool byRegions = ReplacingByRegions();
  const bool fast = fullreswarp::HaveFastSamples() && !portableLanes_;
  const fullreswarp::SampleSteps& samples = fast ? fullreswarp::FastSamples() : fullreswarp::PortableSamples();
  auto addCell = AddCellPortable;
  auto replaceCell = ReplaceCellPortable;
#if defined(FULLRES_WARP_HAVE_AVX2)
  if (fast) addCell = AddCellAvx2, replaceCell = ReplaceCellAvx2;
#endif

  // A cell writes only its own 8 x 8 pixels and its own cell bytes, so that
  // bands of cell rows can run side by side; a replacing exposure keeps the
  // rim pixels it sets aside in the cell order and runs on this thread.
  auto cellRows = [&](int firstRow, int endRow) {
    int32_t block[3][64];
    for (int cy = firstRow; cy < endRow; ++cy) {
      for (int cx = 2; cx < kCellsX - 2; ++cx) {
        const int cell = cy * kCellsX + cx;
        uint8_t b[kPairs] = {};
        for (int q = 0; q < pairs; ++q) b[q] = bytes[q][cell];
        if (!Takes(role, b, oddSubMode)) continue;
        const int x = 4 * cx - 8, y = 4 * cy - 8;
        const int X = 8 * cx - 16, Y = 8 * cy - 16;

        if (role.shifted) {
          // Band model at the cell's row, plus the residual shift grid.
          const double t = std::min(std::max((4 * cy - 18) * 0.03333333333333333 - 0.48333333333333334, 1e-9), 38.999999999);
          const int i = static_cast<int>(t);
          const double f = t - i;
          const double VL = block1[i] * (1 - f) + block1[i + 1] * f;
          const double VR = block2[i] * (1 - f) + block2[i + 1] * f;
          const double HS = block3[i] * (1 - f) + block3[i + 1] * f;
          const double* g = ShiftGrid(role.pair, y >> 3, x >> 3);
          const double fsx = ((x + 12) - (g[0] + HS)) * 64 + 0.5;
          const double fsy = ((y + 12) + (VR - VL) * (4 * cx - 22) * (-0.000625) - (g[1] + VL)) * 64 + 0.5;
          // Far outside the frame either way; keeps the conversion defined.
          const double bound = 1 << 24;
          const int64_t sx = static_cast<int64_t>(std::trunc(std::min(std::max(fsx, -bound), bound)));
          const int64_t sy = static_cast<int64_t>(std::trunc(std::min(std::max(fsy, -bound), bound)));
          int64_t ix = sx >> 5, iy = sy >> 5;
          if (role.replacing) {
            ix = std::min<int64_t>(std::max<int64_t>(ix, 0), W - 9);
            iy = std::min<int64_t>(std::max<int64_t>(iy, 0), H - 9);
          } else if (ix < 0 || ix > W - 9 || iy < 0 || iy > H - 9) {
            // No source: the cell goes to the exposures that replace.
            bytes[0][cell] = static_cast<uint8_t>((bytes[0][cell] & 15) | 128);
            if (role.six && role.exposure == 5) bytes[1][cell] = static_cast<uint8_t>((bytes[1][cell] & 15) | 128);
            continue;
          }
          samples.shifted(frame, colour, static_cast<int>(ix), static_cast<int>(iy), sx - 32 * ix, sy - 32 * iy, block);
          for (int c = 0; c < 3; ++c) {
            const int o = CellOffset(offsets, c, x, y);
            const int off = role.minus ? kTableOffset - o : kTableOffset + o;
            samples.twoTables(first[c], second[c], off, block[c]);
          }
        } else {
          samples.direct(frame, colour, X, Y, block);
          for (int c = 0; c < 3; ++c) samples.oneTable(first[c], block[c]);
        }

        if (!role.replacing) {
          // Cross-fades on the border of replaced regions.
          const int e = role.exposure;
          auto weigh = [&](int q, int which) { samples.weigh(TransitionWeights(&bytes[q][cell], which), block); };
          if (!role.six) {
            if (Transition(b[0])) weigh(0, e == 2 ? 1 : 0);
          } else if (e == 5) {
            if (Transition(b[1])) weigh(1, 1);
          } else if (e == 4) {
            if (Transition(b[0])) weigh(0, 1);
            if (Transition(b[1])) weigh(1, 0);
          } else {
            if (Transition(b[0])) weigh(0, 0);
            if (Transition(b[1])) weigh(1, 0);
          }
          const size_t at = static_cast<size_t>(Y) * W + X;
          for (int c = 0; c < 3; ++c) addCell(acc[c] + at, block[c]);
          continue;
        }

        // Replacing: the darker exposure takes over saturated pixels.
        const uint64_t rims = replaceCell(block, target, static_cast<size_t>(Y) * W + X, byRegions);
        for (uint64_t left = rims; left != 0; left &= left - 1) {
          // A rim pixel: kept aside, written back where a region grows.
          const int i = __builtin_ctzll(left);
          const uint16_t q[5] = {static_cast<uint16_t>(X + (i & 7)), static_cast<uint16_t>(Y + (i >> 3)),
                                 static_cast<uint16_t>(block[0][i]), static_cast<uint16_t>(block[1][i]),
                                 static_cast<uint16_t>(block[2][i])};
          for (uint16_t v : q)
            if (!savedPixels_.Push(v)) lensFailed_ = true;
        }
      }
    }
  };
  const int bands = role.replacing ? 1 : outputThreads_;
  if (bands < 2) {
    cellRows(2, kCellsY - 2);
  } else {
    constexpr int rows = kCellsY - 4;
    BandTeam().For(bands, [&](int band) { cellRows(2 + rows * band / bands, 2 + rows * (band + 1) / bands); });
  }
  if (!savedPixels_.Empty() && !lensFailed_) FixMaskRegions(frame, role.step);
}
