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
  uint16_t* planeA[3];
  uint16_t* planeB[3];
  for (int c = 0; c < 3; ++c) {
    planeA[c] = imageA_ + size_t(c) * pixels_;
    planeB[c] = imageB_ + size_t(c) * pixels_;
  }
  auto cellOf = [&](int x, int y) { return size_t(y / 4 + 2) * cellsX_ + x / 4 + 2; };

  // Each pixel is independent, so a tile is done in three sweeps: clip marks
  // from the values before rewriting, the mapping channel by channel (which
  // keeps one channel's tables hot), then the cost samples.
  for (int ty = 0; ty < tileRows; ++ty) {
    for (int tx = 0; tx < tileCols; ++tx) {
      const int tileX = 32 * tx, tileY = 32 * ty;
      for (int cellY = tileY; cellY < tileY + 32; cellY += 4) {
        for (int cellX = tileX; cellX < tileX + 32; cellX += 4) {
          int clipped = 0;
          for (int y = cellY; y < cellY + 4; ++y) {
            const size_t row = size_t(y) * width_;
            for (int x = cellX; x < cellX + 4; ++x) {
              const size_t i = row + x;
              clipped += planeA[0][i] >= lc || planeA[1][i] >= lc || planeA[2][i] >= lc;
            }
          }
          if (direction == 1 ? clipped > 0 : clipped >= kClipCount) marks[cellOf(cellX, cellY)] = kClipMark;
        }
      }

      for (int c = 0; c < 3; ++c) {
        const uint16_t* forward = toneTables_[c];
        const uint16_t* inverse = toneTables_[3 + c];
        // Integer grid values at the tile's four nodes.
        const double* plane = grid_.get() + size_t(c) * gridPlane_ + ty * gridCols_ + tx;
        const int g00 = int(4.0 * plane[0] + 0.5), g10 = int(4.0 * plane[1] + 0.5);
        const int g01 = int(4.0 * plane[gridCols_] + 0.5), g11 = int(4.0 * plane[gridCols_ + 1] + 0.5);
        uint16_t* rowA = planeA[c];
        uint16_t* rowB = planeB[c];
        for (int y0 = tileY; y0 < tileY + 32; y0 += 2) {
          const int fy = y0 & 30;
          for (int x0 = tileX; x0 < tileX + 32; x0 += 4) {
            const int fx = x0 & 28;
            const int off = ((32 - fx) * (32 - fy) * g00 + fx * (32 - fy) * g10 + (32 - fx) * fy * g01 +
                             fx * fy * g11 + 2048) >> 12;
            for (int y = y0; y < y0 + 2; ++y) {
              const size_t row = size_t(y) * width_;
              for (int x = x0; x < x0 + 4; ++x) {
                uint16_t& a = rowA[row + x];
                uint16_t& b = rowB[row + x];
                if (direction == 1) {
                  a = t.zero[Idx(inverse[Idx(a)] - off)];
                  b = forward[Idx(b)];
                } else {
                  a = inverse[Idx(a)];
                  b = t.zero[Idx(forward[Idx(b)] + off)];
                }
              }
            }
          }
        }
      }

      // One cost sample per block of two rows by four columns, on its first
      // pixel's rewritten values.
      for (int y0 = tileY; y0 < tileY + 32; y0 += 2) {
        for (int x0 = tileX; x0 < tileX + 32; x0 += 4) {
          const size_t i = size_t(y0) * width_ + x0;
          int d[3];
          for (int c = 0; c < 3; ++c) {
            const int a = planeA[c][i], b = planeB[c][i];
            const int diff = direction == 1 ? b - a : t.quarter[Idx(b)] - t.quarter[Idx(a)];
            d[c] = t.clamp[8192 + (diff >> 3)];
          }
          uint16_t& cost = cellCost_[cellOf(x0, y0)];
          cost = uint16_t(cost + 8 * (2 * d[1] + d[0] + d[2]) + 8);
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
