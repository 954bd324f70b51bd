// The residual shift grid of the exposure aligner and the warp of the
// exposure onto the reference.
#include "stitch/render/ExposureAligner.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "stitch/core/GridSolver.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

constexpr int kReach = 4;                  // node offsets -4 .. 4
constexpr int kSurface = 2 * kReach + 1;   // 9
constexpr int kMapSize = 24;               // full-scale cost maps
constexpr double kNodeTolerance = 3.5;
constexpr int kFillReach = 128;
constexpr int kGroup = 4;

int Clamp(int v, int lo, int hi) { return std::min(std::max(v, lo), hi); }

// trunc() of a double into an int, saturating far outside the int range.
int TruncToInt(double v) {
  if (!(v > -1e9)) return -1000000000;
  if (v > 1e9) return 1000000000;
  return static_cast<int>(v);
}

// Average of the middle values of a sorted neighbourhood of 4, 6 or 9.
double TrimmedMean(double* v, int count) {
  std::sort(v, v + count);
  if (count == 4) return (v[1] + v[2]) / 2;
  if (count == 6) return (v[2] + v[3]) / 2;
  return (v[3] + v[4] + v[5]) / 3;
}

// Copies the three planes' pixel `from` into pixel `to` (plane size n).
void CopyPixel(uint16_t* planes, size_t n, size_t from, size_t to) {
  for (int c = 0; c < 3; ++c) planes[c * n + to] = planes[c * n + from];
}

// Fills the zero runs at both ends of one line of plane 0 (count pixels,
// `step` apart, from `start`) from the first and last non-zero pixel.
void FillLine(uint16_t* planes, size_t n, size_t start, size_t step, int count) {
  int first = 0;
  while (first < count && planes[start + first * step] == 0) ++first;
  if (first == count) return;
  if (first < kFillReach)
    for (int k = 0; k < first; ++k) CopyPixel(planes, n, start + first * step, start + k * step);
  int last = count - 1;
  while (planes[start + last * step] == 0) --last;
  if (last >= count - kFillReach)
    for (int k = last + 1; k < count; ++k) CopyPixel(planes, n, start + last * step, start + k * step);
}

// One 4 x 4 group: every pixel the bilinear blend of the source pixel and its
// right, lower and lower-right neighbours with 1/32-pixel weights (sum 1024);
// with `atLeastOne` results are raised to 1.
void WarpGroup(const uint16_t* source, uint16_t* out, int stride, int fx, int fy, bool atLeastOne) {
  const int w00 = (32 - fy) * (32 - fx), w01 = (32 - fy) * fx, w10 = fy * (32 - fx), w11 = fy * fx;
#if defined(__SSE2__)
  // Levels are offset by -32768 into int16 for the pairwise multiply-add;
  // since the weights sum to 1024 the offset comes back as exactly -32768.
  const __m128i flip = _mm_set1_epi16(static_cast<int16_t>(0x8000));
  const __m128i top = _mm_set1_epi32((w01 << 16) | w00), bottom = _mm_set1_epi32((w11 << 16) | w10);
  const __m128i one = _mm_set1_epi16(1), zero = _mm_setzero_si128();
  auto pairs = [&](const uint16_t* p) {
    const __m128i here = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
    const __m128i right = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 1));
    return _mm_xor_si128(_mm_unpacklo_epi16(here, right), flip);
  };
  auto write = [&](int i, __m128i upper, __m128i lower) {
    const __m128i sum = _mm_add_epi32(_mm_madd_epi16(upper, top), _mm_madd_epi16(lower, bottom));
    __m128i v = _mm_xor_si128(_mm_packs_epi32(_mm_srai_epi32(sum, 10), zero), flip);
    if (atLeastOne) v = _mm_or_si128(v, _mm_and_si128(_mm_cmpeq_epi16(v, zero), one));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + static_cast<size_t>(i) * stride), v);
  };
  // The five source rows' pairs, each read once (before any output is
  // written): output row i blends rows i and i + 1.
  static_assert(kGroup == 4, "four output rows from five source rows");
  const size_t row = static_cast<size_t>(stride);
  const __m128i p0 = pairs(source), p1 = pairs(source + row), p2 = pairs(source + 2 * row),
                p3 = pairs(source + 3 * row), p4 = pairs(source + 4 * row);
  write(0, p0, p1);
  write(1, p1, p2);
  write(2, p2, p3);
  write(3, p3, p4);
#else
  for (int i = 0; i < kGroup; ++i) {
    const uint16_t* a = source + static_cast<size_t>(i) * stride;
    const uint16_t* b = a + stride;
    for (int k = 0; k < kGroup; ++k) {
      const int v = (w00 * a[k] + w01 * a[k + 1] + w10 * b[k] + w11 * b[k + 1]) >> 10;
      out[static_cast<size_t>(i) * stride + k] = static_cast<uint16_t>(atLeastOne ? std::max(v, 1) : v);
    }
  }
#endif
}

} // namespace

void ExposureAligner::NodeMinimum(const int64_t surface[81], int* a, int* b) {
  int64_t best = std::numeric_limits<int64_t>::max();
  int ba = 0, bb = 0;
  for (int y = -kReach; y <= kReach; ++y)
    for (int x = -kReach; x <= kReach; ++x) {
      const int64_t v = surface[(y + kReach) * kSurface + x + kReach];
      if (v < best || (v == best && std::abs(x) + std::abs(y) < std::abs(ba) + std::abs(bb))) {
        best = v;
        ba = x;
        bb = y;
      }
    }
  *a = ba;
  *b = bb;
}

void ExposureAligner::CheckNodes(const double nodes[kNodes][2], uint8_t keep[kNodes]) {
  for (int r = 0; r < kNodeRows; ++r)
    for (int c = 0; c < kNodeColumns; ++c) {
      double dx[9], dy[9];
      int count = 0;
      for (int y = std::max(r - 1, 0); y <= std::min(r + 1, kNodeRows - 1); ++y)
        for (int x = std::max(c - 1, 0); x <= std::min(c + 1, kNodeColumns - 1); ++x) {
          dx[count] = nodes[y * kNodeColumns + x][0];
          dy[count] = nodes[y * kNodeColumns + x][1];
          ++count;
        }
      const double* node = nodes[r * kNodeColumns + c];
      keep[r * kNodeColumns + c] = std::fabs(node[0] - TrimmedMean(dx, count)) < kNodeTolerance &&
                                   std::fabs(node[1] - TrimmedMean(dy, count)) < kNodeTolerance;
    }
}

void ExposureAligner::BuildNodeGrid() {
  std::vector<int64_t> surfaces(static_cast<size_t>(kNodes) * kSurface * kSurface, 0);
  for (int i = 0; i < bandCount_; ++i) {
    AlignBand& band = bands_[i];
    for (int k = 0; k < band.accepted; ++k) {
      AlignBlock& block = band.blocks[k];
      const double x = block.x, y = block.y;
      double left, right, horizontal;
      ModelAt(BandPosition(y), &left, &right, &horizontal);
      const double matchedRow = y - 11.5 + left + (right - left) * x / innerWidth_;
      const int matchedColumn = TruncToInt(x - 11.5 + horizontal);
      const int matchedRowInt = TruncToInt(matchedRow);
      ModelAt(BandPosition(matchedRowInt), &left, &right, &horizontal);
      const int mapColumn = TruncToInt(x + 0.5 + horizontal) - block.windowX;
      const int mapRow = TruncToInt(y + 0.5 + left + matchedColumn * (right - left) / innerWidth_) - block.windowY;
      block.mapColumn = static_cast<int16_t>(Clamp(mapColumn, -30000, 30000));
      block.mapRow = static_cast<int16_t>(Clamp(mapRow, -30000, 30000));

      // The nodes around the matched position's grid cell.
      const int c = Clamp(matchedColumn / nodeSpacing_, 0, kNodeColumns);
      const int r = Clamp(matchedRowInt / nodeSpacing_, 0, kNodeRows);
      block.nodeCount = 0;
      for (int nr = std::max(r, 1) - 1; nr <= std::min(r, kNodeRows - 1); ++nr)
        for (int nc = std::max(c, 1) - 1; nc <= std::min(c, kNodeColumns - 1); ++nc)
          block.nodes[block.nodeCount++] = static_cast<int16_t>(nr * kNodeColumns + nc);

      const int32_t* map = CostMap(i, k, Scale::kFull);
      int64_t costs[kSurface * kSurface];
      for (int b = -kReach; b <= kReach; ++b) {
        const int row = Clamp(block.mapRow + b, 0, kMapSize - 1);
        for (int a = -kReach; a <= kReach; ++a)
          costs[(b + kReach) * kSurface + a + kReach] = map[row * kMapSize + Clamp(block.mapColumn + a, 0, kMapSize - 1)];
      }
      for (int j = 0; j < block.nodeCount; ++j) {
        int64_t* surface = &surfaces[static_cast<size_t>(block.nodes[j]) * kSurface * kSurface];
        for (int s = 0; s < kSurface * kSurface; ++s) surface[s] += costs[s];
      }
    }
  }
  for (int n = 0; n < kNodes; ++n) {
    int a, b;
    NodeMinimum(&surfaces[static_cast<size_t>(n) * kSurface * kSurface], &a, &b);
    nodes_[n][0] = a;
    nodes_[n][1] = b;
  }
  uint8_t keep[kNodes];
  CheckNodes(nodes_, keep);
  SmoothNodeComponent(keep, 0);
  SmoothNodeComponent(keep, 1);
}

void ExposureAligner::SmoothNodeComponent(const uint8_t keep[kNodes], int component) {
  SmoothNodes(nodes_, keep, component);
}

void ExposureAligner::SmoothNodes(double nodes[kNodes][2], const uint8_t keep[kNodes], int component) {
  GridSolver solver(kNodeColumns, kNodeRows, false, 0, 0.0, 1.5707963267949, 0.0);
  for (int n = 0; n < kNodes; ++n)
    if (keep[n]) solver.SetEntry(n % kNodeColumns, n / kNodeColumns, nodes[n][component]);
  solver.Solve(1, 0.1);  // a failed solve still leaves a defined field
  for (int n = 0; n < kNodes; ++n) nodes[n][component] = solver.GetValue(n % kNodeColumns, n / kNodeColumns);
  solver.Free();
}

void ExposureAligner::WarpExposure() {
  if (!workPlanes_ || !exposurePlanes_) return;
  // Residual shift of every 8 x 8 block, bilinear between the nodes.
  const int s = nodeSpacing_;
  for (int j = 0; j < shiftRows_; ++j) {
    const int yr = 8 * j + 4 - s - marginY_;
    const int h = Clamp(yr / s, 0, kNodeRows - 2);
    const double fy = std::min(std::max(static_cast<double>(yr) / s - h, 0.0), 1.0);
    for (int k = 0; k < shiftColumns_; ++k) {
      const int xr = 8 * k + 4 - s - marginX_;
      const int o = Clamp(xr / s, 0, kNodeColumns - 2);
      const double fx = std::min(std::max(static_cast<double>(xr) / s - o, 0.0), 1.0);
      const int n = h * kNodeColumns + o;
      double* out = blockShifts_.data() + 2 * (static_cast<size_t>(j) * shiftColumns_ + k);
      for (int c = 0; c < 2; ++c)
        out[c] = (1 - fx) * (1 - fy) * nodes_[n][c] + fx * (1 - fy) * nodes_[n + 1][c] +
                 (1 - fx) * fy * nodes_[n + kNodeColumns][c] + fx * fy * nodes_[n + kNodeColumns + 1][c];
    }
  }

  // Rows of groups write their own rows of the work planes.
  constexpr int kGroupRowsPerBlock = 9;
  ForRowBlocks(loops_, height_ / kGroup, kGroupRowsPerBlock, [&](int begin, int end) { WarpGroupRows(begin, end); });
  EdgeFill(workPlanes_, width_, height_, loops_);
}

void ExposureAligner::WarpGroupRows(int begin, int end) {
  // Each 4 x 4 group moves by one shift with one set of 1/32-pixel weights.
  // The shifts of a row of groups are found first; then each plane is warped
  // along the row on its own, so that the reads stay in few memory streams.
  const size_t n = static_cast<size_t>(width_) * height_;
  struct GroupShift {
    int source;  // first source pixel, -1: outside the frame
    int fx, fy;
  };
  std::vector<GroupShift> shifts(static_cast<size_t>(width_ / kGroup));
  for (int m0 = kGroup * begin; m0 < kGroup * end; m0 += kGroup) {
    double left, right, horizontal;
    ModelAt(BandPosition(m0 + 2 - marginY_), &left, &right, &horizontal);
    for (int t0 = 0; t0 + kGroup <= width_; t0 += kGroup) {
      const double* g = BlockShift(m0 / 8, t0 / 8);
      const double xs = t0 + kNeutral - (horizontal + g[0]);
      const double ys =
          m0 + kNeutral - (g[1] + left) + ((t0 + 2) - marginX_) * (left - right) / innerWidth_;
      const int X = TruncToInt(32 * xs + 0.5), Y = TruncToInt(32 * ys + 0.5);
      GroupShift& shift = shifts[t0 / kGroup];
      if (X < 0 || X / 32 > width_ - 5 || Y < 0 || Y / 32 > height_ - 5) {
        shift.source = -1;
        continue;
      }
      shift = {(Y / 32) * width_ + X / 32, X % 32, Y % 32};
    }
    for (int c = 0; c < 3; ++c) {
      const uint16_t* source = exposurePlanes_ + c * n;
      uint16_t* out = workPlanes_ + c * n + static_cast<size_t>(m0) * width_;
      for (int t0 = 0; t0 + kGroup <= width_; t0 += kGroup) {
        const GroupShift& shift = shifts[t0 / kGroup];
        if (shift.source < 0) {
          for (int i = 0; i < kGroup; ++i)
            std::memset(out + static_cast<size_t>(i) * width_ + t0, 0, kGroup * sizeof(uint16_t));
          continue;
        }
        WarpGroup(source + shift.source, out + t0, width_, shift.fx, shift.fy, c == 0);
      }
    }
  }
}

void ExposureAligner::EdgeFill(uint16_t* planes, int width, int height, RowLoops* loops) {
  // Every row, then every column, fills within itself.
  const size_t n = static_cast<size_t>(width) * height;
  constexpr int kLinesPerBlock = 64;
  ForRowBlocks(loops, height, kLinesPerBlock, [&](int begin, int end) {
    for (int y = begin; y < end; ++y) FillLine(planes, n, static_cast<size_t>(y) * width, 1, width);
  });
  ForRowBlocks(loops, width, kLinesPerBlock, [&](int begin, int end) {
    for (int x = begin; x < end; ++x) FillLine(planes, n, x, width, height);
  });
}
