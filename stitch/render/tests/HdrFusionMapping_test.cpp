#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "stitch/render/HdrFusion.h"
#include "stitch/render/HdrFusionPass.h"
#include "tests/support/FusionPlanes.h"

namespace {

using testsupport::FusionPlanes;

int Entry(const uint16_t* table, int v) { return table[(v + HdrFusion::kTableOffset) & 0x3FFF]; }
int ClampedAtZero(int v) { return std::max(((v + HdrFusion::kTableOffset) & 0x3FFF) - HdrFusion::kTableOffset, 0); }

// Values over the whole 16-bit range (so that the index wraps), offsets of
// both signs, a length that leaves a tail after the last group of 16.
TEST(HdrFusionRows, FastRowGivesThePortableRowsValues) {
  std::mt19937 random(81);
  std::uniform_int_distribution<int> any(0, 65535), offset(-3000, 3000);
  constexpr int kCount = 1637;
  // Two spare entries behind each table, as in the record.
  std::vector<uint16_t> forward(HdrFusion::kTableSize + 2), inverse(HdrFusion::kTableSize + 2);
  for (int i = 0; i < HdrFusion::kTableSize; ++i) {
    forward[i] = uint16_t(any(random));
    inverse[i] = uint16_t(any(random));
  }
  std::vector<uint16_t> a(kCount), b(kCount);
  std::vector<int32_t> offsets(kCount);
  for (int x = 0; x < kCount; ++x) {
    a[x] = uint16_t(any(random));
    b[x] = uint16_t(any(random));
    offsets[x] = offset(random);
  }
  a[0] = 15359;  // the last entries of both tables
  b[0] = 15359;
  for (int direction : {0, 1}) {
    SCOPED_TRACE(direction);
    std::vector<uint16_t> fastA = a, fastB = b, portableA = a, portableB = b;
    fusionrows::FastRow(direction)(fastA.data(), fastB.data(), kCount, forward.data(), inverse.data(),
                                   offsets.data());
    fusionrows::PortableRow(direction)(portableA.data(), portableB.data(), kCount, forward.data(), inverse.data(),
                                       offsets.data());
    EXPECT_EQ(fastA, portableA);
    EXPECT_EQ(fastB, portableB);
  }
}

// Every pixel of the whole tiles is rewritten through the pass's tables with
// the offset of its block of two rows by four columns, and every cell holds
// its two cost samples; the columns and rows past the last whole tile keep
// their values. Image B carries a wavy offset, so the offsets differ from
// node to node in both directions.
TEST(HdrFusionMapping, PixelsFollowTheTablesWithTheirBlockOffsetAndCellsTheirCosts) {
  constexpr int kW = 400, kH = 330;  // whole tiles: 384 x 320
  for (int direction : {1, 0}) {
    SCOPED_TRACE(direction);
    FusionPlanes planes(kW, kH);
    const FusionPlanes::Radiance texture = FusionPlanes::Texture(11);
    planes.Render(planes.a, texture, 1.0);
    planes.Render(planes.b, texture, 1.0);
    for (int c = 0; c < 3; ++c) {
      for (int y = 0; y < kH; ++y) {
        for (int x = 0; x < kW; ++x) {
          const int offset = int(std::lround(12.0 * std::sin(x / 40.0) * std::cos(y / 30.0)));
          planes.Set(planes.b, x, y, c, std::max(planes.Get(planes.b, x, y, c) + offset, 0));
        }
      }
    }
    const std::vector<uint16_t> a0 = planes.a, b0 = planes.b;
    ASSERT_TRUE(planes.Fuse(direction, 2, 1));
    const HdrFusion& fusion = *planes.fusion;
    // Below the reference nothing is clipped, so the writing leaves both images as mapped.
    if (direction == 0) {
      ASSERT_LT(*std::max_element(a0.begin(), a0.end()), fusion.LastPass().clipLevel);
    }

    int offsetsSeen = 0;
    std::vector<int> mappedA(a0.size()), mappedB(b0.size());
    for (int c = 0; c < 3; ++c) {
      const uint16_t* forward = fusion.ToneTable(c);
      const uint16_t* inverse = fusion.ToneTable(3 + c);
      const double* grid = fusion.Grid() + size_t(c) * fusion.GridPlane();
      auto node = [&](int gx, int gy) { return int(4.0 * grid[gy * fusion.GridCols() + gx] + 0.5); };
      for (int y = 0; y < kH; ++y) {
        for (int x = 0; x < kW; ++x) {
          const size_t i = size_t(c) * kW * kH + size_t(y) * kW + x;
          if (x >= 384 || y >= 320) {
            mappedA[i] = a0[i];
            mappedB[i] = b0[i];
            continue;
          }
          const int gx = x / 32, gy = y / 32, fx = x & 28, fy = y & 30;
          const int off = ((32 - fx) * (32 - fy) * node(gx, gy) + fx * (32 - fy) * node(gx + 1, gy) +
                           (32 - fx) * fy * node(gx, gy + 1) + fx * fy * node(gx + 1, gy + 1) + 2048) >> 12;
          offsetsSeen += off != 0;
          mappedA[i] = direction == 1 ? ClampedAtZero(Entry(inverse, a0[i]) - off) : Entry(inverse, a0[i]);
          mappedB[i] = direction == 1 ? Entry(forward, b0[i]) : ClampedAtZero(Entry(forward, b0[i]) + off);
        }
      }
    }
    EXPECT_GT(offsetsSeen, 1000);
    for (size_t i = 0; i < a0.size(); ++i) {
      ASSERT_EQ(planes.a[i], mappedA[i]) << i;
      // Above the reference the writing copies A into B afterwards.
      if (direction == 0) {
        ASSERT_EQ(planes.b[i], mappedB[i]) << i;
      }
    }
    if (direction == 0) continue;  // the costs below the reference go through the quarter table
    for (int cy = 0; cy < fusion.CellsY(); ++cy) {
      for (int cx = 0; cx < fusion.CellsX(); ++cx) {
        int expected = 1024;
        const int x = 4 * (cx - 2), y = 4 * (cy - 2);
        if (x >= 0 && y >= 0 && x < 384 && y < 320) {
          for (int y0 : {y, y + 2}) {
            const size_t i = size_t(y0) * kW + x;
            int d[3];
            for (int c = 0; c < 3; ++c) {
              const size_t p = size_t(c) * kW * kH + i;
              d[c] = std::min(std::abs((mappedB[p] - mappedA[p]) >> 3), 128);
            }
            expected += 8 * (2 * d[1] + d[0] + d[2]) + 8;
          }
        }
        ASSERT_EQ(planes.Cost(cx, cy), expected) << cx << "," << cy;
      }
    }
  }
}

// A bright square in the exposure compared at half resolution: 20 x 20
// half pixels from half column x0 and half row 101 differ. The opening keeps
// the rectangle without its four corners, and each of the rectangle's edge
// rows and columns is the only one of it in its cell, so every cell of the
// square's columns and of rows 50..60 (plus the two-cell border) carries
// both rounds' marks except the four corner cells, and no other cell does.
// Once inside the image, once at the right edge of an image of an odd
// number of half columns, whose last cell holds one half column.
TEST(HdrFusionMapping, GhostMarksCoverTheOpenedSquareExactly) {
  struct Case {
    int width, x0;
  } cases[] = {{320, 51}, {322, 141}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    FusionPlanes planes(c.width, 320);
    const FusionPlanes::Radiance texture = FusionPlanes::Texture(9);
    planes.Render(planes.a, texture, 1.0);
    planes.Render(planes.b, texture, 1.0);
    planes.Square(planes.a, 2 * c.x0, 202, 40, 4000);
    ASSERT_TRUE(planes.Fuse(1, 1, 0));
    const HdrFusion& fusion = *planes.fusion;
    const int first = c.x0 / 2, last = (c.x0 + 19) / 2;
    for (int cy = 0; cy < fusion.CellsY(); ++cy) {
      for (int cx = 0; cx < fusion.CellsX(); ++cx) {
        const int x = cx - 2, y = cy - 2;
        const bool corner = (x == first || x == last) && (y == 50 || y == 60);
        const bool expected = x >= first && x <= last && y >= 50 && y <= 60 && !corner;
        const uint32_t mark = planes.Mark(cx, cy);
        ASSERT_EQ((mark & HdrFusion::kGhostFirst) != 0, expected) << cx << "," << cy;
        ASSERT_EQ((mark & HdrFusion::kGhostWeak) != 0, expected) << cx << "," << cy;
      }
    }
  }
}

// Values over the whole 16-bit range (so that the index wraps), a quarter
// table of both signs with differences past 255, and a length that leaves a
// tail after the last group of eight: the fast difference row writes the
// portable row's bytes, reading only the even values.
TEST(HdrFusionRows, FastDifferenceRowGivesThePortableRowsBytes) {
  std::mt19937 random(83);
  std::uniform_int_distribution<int> any(0, 65535), entry(-400, 400);
  constexpr int kCount = 1637;
  std::vector<int32_t> quarter(HdrFusion::kTableSize);
  for (int32_t& q : quarter) q = entry(random);
  std::vector<uint16_t> a(3 * 2 * kCount), b(3 * 2 * kCount);
  for (size_t i = 0; i < a.size(); ++i) {
    a[i] = uint16_t(any(random));
    b[i] = uint16_t(i % (2 * kCount) % 14 == 0 ? a[i] : any(random));  // every 7th pixel alike
  }
  const uint16_t* const rowA[3] = {&a[0], &a[2 * kCount], &a[4 * kCount]};
  const uint16_t* const rowB[3] = {&b[0], &b[2 * kCount], &b[4 * kCount]};
  std::vector<uint8_t> fast(kCount, 1), portable(kCount, 2);
  fusionrows::FastDifferenceRow()(rowA, rowB, kCount, quarter.data(), fast.data());
  fusionrows::PortableDifferenceRow()(rowA, rowB, kCount, quarter.data(), portable.data());
  EXPECT_EQ(fast, portable);
  EXPECT_NE(std::count(portable.begin(), portable.end(), 255), 0);
  EXPECT_NE(std::count(portable.begin(), portable.end(), 0), 0);
}

}  // namespace
