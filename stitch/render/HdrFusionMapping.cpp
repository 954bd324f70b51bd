// Mapping phase of a fusion pass: both images through the tone tables, the
// local offsets on the image that holds the new exposure, clip marks and the
// per-cell disagreement cost; for passes above the reference the ghost marks.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "stitch/render/HdrFusion.h"
#include "stitch/render/HdrFusionPass.h"

namespace {

constexpr int kClipCount = 7;  // clipped pixels of 16 that mark a cell below the reference

inline int Idx(int v) { return (v + HdrFusion::kTableOffset) & 0x3FFF; }

}  // namespace

void HdrFusion::MapImages(const PassTables& t, int direction) {
  const int lc = t.clipLevel;
  const int tileCols = width_ / 32, tileRows = height_ / 32;
  uint32_t* marks = MarkPlane();
  const uint16_t* forward[3] = {toneTables_[0], toneTables_[1], toneTables_[2]};
  const uint16_t* inverse[3] = {toneTables_[3], toneTables_[4], toneTables_[5]};
  uint16_t* planeA[3];
  uint16_t* planeB[3];
  for (int c = 0; c < 3; ++c) {
    planeA[c] = imageA_ + size_t(c) * pixels_;
    planeB[c] = imageB_ + size_t(c) * pixels_;
  }

  for (int ty = 0; ty < tileRows; ++ty) {
    for (int tx = 0; tx < tileCols; ++tx) {
      // Integer grid values at the tile's four nodes, per channel.
      int nodes[3][4];
      for (int c = 0; c < 3; ++c) {
        const double* plane = grid_.get() + size_t(c) * gridPlane_;
        const int base = ty * gridCols_ + tx;
        const int at[4] = {base, base + 1, base + gridCols_, base + gridCols_ + 1};
        for (int n = 0; n < 4; ++n) nodes[c][n] = int(4.0 * plane[at[n]] + 0.5);
      }
      for (int cy = 0; cy < 8; ++cy) {
        for (int cx = 0; cx < 8; ++cx) {
          const int x0 = 32 * tx + 4 * cx, cellY = 32 * ty + 4 * cy;
          const size_t cell = size_t(cellY / 4 + 2) * cellsX_ + x0 / 4 + 2;
          int clipped = 0;
          for (int y0 = cellY; y0 < cellY + 4; y0 += 2) {
            const int fx = x0 & 28, fy = y0 & 30;
            const int w00 = (32 - fx) * (32 - fy), w10 = fx * (32 - fy), w01 = (32 - fx) * fy, w11 = fx * fy;
            int off[3];
            for (int c = 0; c < 3; ++c) {
              off[c] = (w00 * nodes[c][0] + w10 * nodes[c][1] + w01 * nodes[c][2] + w11 * nodes[c][3] + 2048) >> 12;
            }
            for (int y = y0; y < y0 + 2; ++y) {
              for (int x = x0; x < x0 + 4; ++x) {
                const size_t i = size_t(y) * width_ + x;
                int a[3], b[3];
                for (int c = 0; c < 3; ++c) {
                  a[c] = planeA[c][i];
                  b[c] = planeB[c][i];
                }
                const bool clip = a[0] >= lc || a[1] >= lc || a[2] >= lc;
                int mappedA[3], mappedB[3];
                if (direction == 1) {
                  if (clip) marks[cell] = kClipMark;
                  for (int c = 0; c < 3; ++c) {
                    mappedA[c] = t.zero[Idx(inverse[c][Idx(a[c])] - off[c])];
                    mappedB[c] = forward[c][Idx(b[c])];
                  }
                } else {
                  clipped += clip;
                  for (int c = 0; c < 3; ++c) {
                    mappedA[c] = inverse[c][Idx(a[c])];
                    mappedB[c] = t.zero[Idx(forward[c][Idx(b[c])] + off[c])];
                  }
                }
                for (int c = 0; c < 3; ++c) {
                  planeA[c][i] = uint16_t(mappedA[c]);
                  planeB[c][i] = uint16_t(mappedB[c]);
                }
                if (y != y0 || x != x0) continue;
                int d[3];
                for (int c = 0; c < 3; ++c) {
                  int diff = direction == 1 ? mappedB[c] - mappedA[c]
                                            : t.quarter[Idx(mappedB[c])] - t.quarter[Idx(mappedA[c])];
                  d[c] = t.clamp[8192 + (diff >> 3)];
                }
                cellCost_[cell] = uint16_t(cellCost_[cell] + 8 * (2 * d[1] + d[0] + d[2]) + 8);
              }
            }
          }
          if (direction == 0 && clipped >= kClipCount) marks[cell] = kClipMark;
        }
      }
    }
  }
}

void HdrFusion::MarkGhostCells(const int32_t* quarter) {
  const int halfW = width_ / 2, halfH = height_ / 2;
  const size_t maskSize = size_t(halfW) * halfH;
  uint8_t* mask = reinterpret_cast<uint8_t*>(pathArea_);
  uint8_t* eroded = mask + maskSize;
  uint32_t* marks = MarkPlane();
  const int thresholds[2] = {40, 20};
  const uint32_t roundMarks[2] = {kGhostStrong | kGhostFirst, kGhostWeak};

  for (int round = 0; round < 2; ++round) {
    std::memset(mask, 0, maskSize);
    if (width_ > 5 && height_ > 5) {
      const int threshold = thresholds[round];
      for (int i = 0; i < halfH; ++i) {
        for (int j = 0; j < halfW; ++j) {
          const size_t p = size_t(2 * i) * width_ + 2 * j;
          bool set = false;
          for (int c = 0; c < 3 && !set; ++c) {
            int qa = quarter[Idx(imageA_[size_t(c) * pixels_ + p])];
            int qb = quarter[Idx(imageB_[size_t(c) * pixels_ + p])];
            set = std::abs(qa - qb) >= threshold;
          }
          mask[size_t(i) * halfW + j] = set;
        }
      }
    }
    // Opening: erosion over the interior, then dilation.
    std::memset(eroded, 0, maskSize);
    for (int i = 1; i < halfH - 1; ++i) {
      for (int j = 1; j < halfW - 1; ++j) {
        const size_t p = size_t(i) * halfW + j;
        eroded[p] = mask[p] && mask[p - 1] && mask[p + 1] && mask[p - halfW] && mask[p + halfW];
      }
    }
    std::memset(mask, 0, maskSize);
    for (int i = 0; i < halfH; ++i) {
      for (int j = 0; j < halfW; ++j) {
        const size_t p = size_t(i) * halfW + j;
        if (!eroded[p]) continue;
        mask[p] = 1;
        if (j > 0) mask[p - 1] = 1;
        if (j < halfW - 1) mask[p + 1] = 1;
        if (i > 0) mask[p - halfW] = 1;
        if (i < halfH - 1) mask[p + halfW] = 1;
      }
    }
    for (int i = 0; i < halfH; ++i) {
      for (int j = 0; j < halfW; ++j) {
        if (mask[size_t(i) * halfW + j]) marks[size_t(i / 2 + 2) * cellsX_ + j / 2 + 2] |= roundMarks[round];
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
