// Saturation mask passes of the full-resolution merge. The darker exposures
// replace accumulator pixels over the saturation limits; where they disagree
// strongly with what was accumulated (something moved between the
// exposures) pixel-by-pixel replacement leaves ragged patches, which these
// passes clean up. One mask byte per accumulator pixel, rows bottom-up:
//
//   bit  sub-mode bit 0 set                         sub-mode bit 0 clear
//   0x01 saturated core (MarkSaturated)             replaced by the darker exposure
//   0x02 rim around a core; temporary thin mark     over the limits and refused; grown
//   0x04 strongly darker core pixel; grown region   filled (CleanMask)
//   0x08 temporary thin mark (FixMaskRegions)       queued for filling (CleanMask)
//   0x10 strongly darker core pixel; repair target  temporary closing mark; disc centre
//   0x20 -                                          inside a solid disc (CleanMask)
//
// Interior pixels are those with a full 8-neighbourhood. Growth steps collect
// first and mark afterwards, so one step grows by exactly one pixel.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "stitch/render/FullResMergeEngine.h"

namespace {

constexpr int W = FullResMergeEngine::kWidth;
constexpr int H = FullResMergeEngine::kHeight;

// Whether any pixel of a row carries one of `bits`, 32 pixels a step (the
// passes ask this of every row, many times a lens).
static_assert(W % 32 == 0, "whole steps");
bool RowHas(const uint8_t* row, uint8_t bits) {
  const uint64_t pattern = 0x0101010101010101ull * bits;
  for (int x = 0; x < W; x += 32) {
    uint64_t word[4];
    std::memcpy(word, row + x, sizeof word);
    if (((word[0] | word[1] | word[2] | word[3]) & pattern) != 0) return true;
  }
  return false;
}

// Whether any pixel of row y carries one of `bits`.
std::vector<char> RowsWith(const uint8_t* mask, uint8_t bits) {
  std::vector<char> rows(H, 0);
  for (int y = 0; y < H; ++y) rows[y] = RowHas(mask + static_cast<size_t>(y) * W, bits);
  return rows;
}

inline bool NeighbourWith(const uint8_t* mask, size_t at, uint8_t bits) {
  return ((mask[at - W - 1] | mask[at - W] | mask[at - W + 1] | mask[at - 1] | mask[at + 1] | mask[at + W - 1] |
           mask[at + W] | mask[at + W + 1]) &
          bits) != 0;
}

// One growth step: every interior pixel for which self(mask) holds and that
// has an 8-neighbour with one of `neighbourBits` is collected (collect(mask)
// runs on it then), and afterwards gets `setBits`. False when the list
// cannot grow.
template <typename Self, typename Collect>
bool Grow(uint8_t* mask, PixelList<uint32_t>& list, Self self, uint8_t neighbourBits, Collect collect,
          uint8_t setBits) {
  list.Clear();
  const std::vector<char> rows = RowsWith(mask, neighbourBits);
  for (int y = 1; y < H - 1; ++y) {
    if (!rows[y - 1] && !rows[y] && !rows[y + 1]) continue;
    for (int x = 1; x < W - 1; ++x) {
      const size_t at = static_cast<size_t>(y) * W + x;
      if (!self(mask[at]) || !NeighbourWith(mask, at, neighbourBits)) continue;
      if (!list.Push(static_cast<uint32_t>(at))) return false;
      collect(mask[at]);
    }
  }
  for (uint32_t at : list) mask[at] |= setBits;
  return true;
}

template <typename Self>
bool Grow(uint8_t* mask, PixelList<uint32_t>& list, Self self, uint8_t neighbourBits, uint8_t setBits) {
  return Grow(mask, list, self, neighbourBits, [](uint8_t&) {}, setBits);
}

// Visits every interior pixel of rows that have (or border) a pixel with
// one of `bits`.
template <typename Visit>
void ForInterior(const uint8_t* mask, uint8_t bits, Visit visit) {
  const std::vector<char> rows = RowsWith(mask, bits);
  for (int y = 1; y < H - 1; ++y) {
    if (!rows[y - 1] && !rows[y] && !rows[y + 1]) continue;
    for (int x = 1; x < W - 1; ++x) visit(static_cast<size_t>(y) * W + x);
  }
}

}  // namespace

void FullResMergeEngine::MarkSaturated() {
  uint8_t* mask = mask_.get();
  const uint16_t *a0 = Accumulator(0), *a1 = Accumulator(1), *a2 = Accumulator(2);
  for (size_t at = 0; at < static_cast<size_t>(kPixels); ++at)
    mask[at] = (a0[at] > limits[0] || a1[at] > limits[1] || a2[at] > limits[2]) ? 1 : 0;
  // Thin cores: a core pixel with an opposite pair of non-core neighbours
  // (reads bit 0 only), then dropped together with its mark.
  ForInterior(mask, 1, [mask](size_t at) {
    if (!(mask[at] & 1)) return;
    const auto clear = [mask](size_t p, size_t q) { return !(mask[p] & 1) && !(mask[q] & 1); };
    if (clear(at - 1, at + 1) || clear(at - W, at + W) || clear(at - W - 1, at + W + 1) || clear(at - W + 1, at + W - 1))
      mask[at] |= 2;
  });
  ForInterior(mask, 2, [mask](size_t at) {
    if (mask[at] & 2) mask[at] &= static_cast<uint8_t>(~3);
  });
  // A rim of three pixels around the remaining cores.
  for (int step = 0; step < 3; ++step)
    if (!Grow(mask, pixelListA_, [](uint8_t m) { return (m & 3) == 0; }, 3, 2)) {
      lensFailed_ = true;
      return;
    }
}

void FullResMergeEngine::FixMaskRegions(const unsigned char* /*frame*/, int step) {
  uint8_t* mask = mask_.get();
  // Thin strongly-darker pixels are dropped.
  ForInterior(mask, 4, [mask](size_t at) {
    if (!(mask[at] & 4)) return;
    if ((!(mask[at - 1] & 4) && !(mask[at + 1] & 4)) || (!(mask[at - W] & 4) && !(mask[at + W] & 4))) mask[at] |= 8;
  });
  ForInterior(mask, 8, [mask](size_t at) {
    if (mask[at] & 8) mask[at] &= static_cast<uint8_t>(~12);
  });
  // The regions grow over their rims ...
  for (int k = 0; k < 5; ++k)
    if (!Grow(mask, pixelListA_, [](uint8_t m) { return !(m & 4); }, 4, 4)) {
      lensFailed_ = true;
      return;
    }
  // ... where the saved pixels of the darker exposure are written back.
  uint16_t* acc[3] = {Accumulator(0), Accumulator(1), Accumulator(2)};
  for (size_t i = 0; i + 5 <= savedPixels_.Size(); i += 5) {
    const size_t at = static_cast<size_t>(savedPixels_[i + 1]) * W + savedPixels_[i];
    if (!(mask[at] & 4)) continue;
    for (int c = 0; c < 3; ++c) acc[c][at] = savedPixels_[i + 2 + c];
  }
  if (step != 0) return;

  // After the last exposure: the strongly darker pixels (and one more ring
  // of core pixels) are repaired from the core pixels around them.
  if (!Grow(mask, pixelListA_, [](uint8_t m) { return (m & 1) && !(m & 0x10); }, 0x10, 0x10)) {
    lensFailed_ = true;
    return;
  }
  if (H <= 10 || W <= 10) return;
  const int spread = 4 * colour.mergeThreshold;
  const auto source = [mask](size_t at) { return (mask[at] & 0x11) == 1; };
  for (int y = 5; y <= H - 6; ++y) {
    for (int x = 5; x <= W - 6; ++x) {
      const size_t centre = static_cast<size_t>(y) * W + x;
      if (!(mask[centre] & 0x10)) continue;
      int h[3] = {0, 0, 0};
      for (int dy = -5; dy <= 5; ++dy)
        for (int dx = -5; dx <= 5; ++dx) {
          const size_t at = centre + static_cast<ptrdiff_t>(dy) * W + dx;
          if (!source(at)) continue;
          for (int c = 0; c < 3; ++c) h[c] = std::max<int>(h[c], acc[c][at]);
        }
      if (h[0] <= 0) continue;
      int64_t sum[3] = {0, 0, 0};
      int count = 0;
      for (int dy = -5; dy <= 5; ++dy)
        for (int dx = -5; dx <= 5; ++dx) {
          const size_t at = centre + static_cast<ptrdiff_t>(dy) * W + dx;
          if (!source(at)) continue;
          if (acc[0][at] > h[0] - spread && acc[1][at] > h[1] - spread && acc[2][at] > h[2] - spread) {
            ++count;
            for (int c = 0; c < 3; ++c) sum[c] += acc[c][at];
          }
        }
      if (count < 1) continue;
      for (int c = 0; c < 3; ++c) acc[c][centre] = static_cast<uint16_t>(sum[c] / count);
    }
  }
}

void FullResMergeEngine::CleanMask() {
  uint8_t* mask = mask_.get();
  uint16_t* acc[3] = {Accumulator(0), Accumulator(1), Accumulator(2)};
  // Closing: a gap of one pixel between refused pixels is refused too.
  ForInterior(mask, 2, [mask](size_t at) {
    if (mask[at] & 2) return;
    const bool up = mask[at - W] & 2, down = mask[at + W] & 2, left = mask[at - 1] & 2, right = mask[at + 1] & 2;
    if ((up && down && (left || right)) || (left && right && (up || down)))
      mask[at] = static_cast<uint8_t>((mask[at] & ~1) | 0x10);
  });
  ForInterior(mask, 0x10, [mask](size_t at) {
    if (mask[at] & 0x10) mask[at] = static_cast<uint8_t>((mask[at] & ~0x10) | 2);
  });

  // Opening: refused regions that hold a whole disc of 37 pixels.
  static constexpr int kDiscHalf[7] = {1, 2, 3, 3, 3, 2, 1};  // half width of rows -3 .. 3
  if (H > 6 && W > 6) {
    const std::vector<char> rows = RowsWith(mask, 2);
    for (int y = 3; y <= H - 4; ++y) {
      if (!rows[y]) continue;
      for (int x = 3; x <= W - 4; ++x) {
        bool solid = true;
        for (int dy = -3; dy <= 3 && solid; ++dy) {
          const uint8_t* row = mask + static_cast<size_t>(y + dy) * W + x;
          for (int dx = -kDiscHalf[dy + 3]; dx <= kDiscHalf[dy + 3]; ++dx)
            if (!(row[dx] & 2)) {
              solid = false;
              break;
            }
        }
        if (solid) mask[static_cast<size_t>(y) * W + x] |= 0x10;
      }
    }
    const std::vector<char> centres = RowsWith(mask, 0x10);
    for (int y = 3; y <= H - 4; ++y) {
      if (!centres[y]) continue;
      for (int x = 3; x <= W - 4; ++x) {
        if (!(mask[static_cast<size_t>(y) * W + x] & 0x10)) continue;
        for (int dy = -3; dy <= 3; ++dy) {
          uint8_t* row = mask + static_cast<size_t>(y + dy) * W + x;
          for (int dx = -kDiscHalf[dy + 3]; dx <= kDiscHalf[dy + 3]; ++dx) row[dx] |= 0x20;
        }
      }
    }
  }
  // The solid regions grow into the replaced pixels around them.
  for (int k = 0; k < 4; ++k)
    if (!Grow(mask, pixelListA_, [](uint8_t m) { return (m & 1) != 0; }, 0x20,
              [](uint8_t& m) { m = static_cast<uint8_t>(m & ~1); }, 0x22)) {
      lensFailed_ = true;
      return;
    }

  // Fill the refused pixels front by front from replaced or filled
  // neighbours.
  if (!Grow(mask, pixelListA_, [](uint8_t m) { return (m & 2) != 0; }, 1, 0)) {
    lensFailed_ = true;
    return;
  }
  PixelList<uint32_t>* front = &pixelListA_;
  PixelList<uint32_t>* next = &pixelListB_;
  static constexpr ptrdiff_t kOrder[8] = {-W, -1, 1, W, -W - 1, -W + 1, W - 1, W + 1};
  while (!front->Empty()) {
    for (uint32_t at : *front) {
      int64_t sum[3] = {0, 0, 0};
      int count = 0;
      for (ptrdiff_t d : kOrder) {
        const size_t n = at + d;
        if (!(mask[n] & 5)) continue;
        ++count;
        for (int c = 0; c < 3; ++c) sum[c] += acc[c][n];
      }
      if (count >= 1 && (acc[0][at] > limits[0] || acc[1][at] > limits[1] || acc[2][at] > limits[2]))
        for (int c = 0; c < 3; ++c) acc[c][at] = static_cast<uint16_t>(sum[c] / count);
      mask[at] = static_cast<uint8_t>(mask[at] & ~2);
    }
    next->Clear();
    for (uint32_t at : *front) {
      mask[at] |= 4;
      for (int k = 0; k < 4; ++k) {
        const size_t n = at + kOrder[k];
        if ((mask[n] & 0x0A) != 2) continue;
        mask[n] |= 8;
        const int x = static_cast<int>(n % W), y = static_cast<int>(n / W);
        if (x >= 1 && x <= W - 2 && y >= 1 && y <= H - 2 && !next->Push(static_cast<uint32_t>(n))) {
          lensFailed_ = true;
          return;
        }
      }
    }
    std::swap(front, next);
  }
}
