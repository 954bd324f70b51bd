#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "stitch/core/ColorProcessParams.h"
#include "stitch/render/PreviewColourRows.h"

namespace {

using previewcolour::kGridColumns;
using previewcolour::kRadiusWidth;
using previewcolour::kRowWidth;

// Random pixels (every byte value among them) through the default curve and
// matrix and a random 16-bit code table, over a length that leaves a tail
// after the last group of eight: the fast row writes the portable row's codes.
TEST(PreviewColourRows, FastRowGivesThePortableRowsCodes) {
  const ColorProcessParams params;
  std::mt19937 random(81);
  std::uniform_int_distribution<int> byte(0, 255), code(0, 65535);
  constexpr int kCount = 1029;
  std::vector<uint8_t> bgr(3 * kCount);
  for (size_t i = 0; i < bgr.size(); ++i) bgr[i] = uint8_t(i < 256 ? i : byte(random));
  std::vector<int32_t> table(16384);
  for (int32_t& entry : table) entry = code(random);

  std::vector<uint16_t> fast(3 * kCount), portable(3 * kCount);
  previewcolour::FastRow()(bgr.data(), kCount, params.inverseCurve, params.inverseColorMatrix, table.data(),
                           fast.data(), fast.data() + kCount, fast.data() + 2 * kCount);
  previewcolour::PortableRow()(bgr.data(), kCount, params.inverseCurve, params.inverseColorMatrix, table.data(),
                               portable.data(), portable.data() + kCount, portable.data() + 2 * kCount);
  EXPECT_EQ(fast, portable);
}

// Every vector row this processor runs against the portable row: pixels of
// every byte value through random curves of 16-bit entries (0 and 65535
// among them) and random matrices whose results pass both ends of the
// guarded table (and stay within int: 3 x 65535 x 10000 < 2^31), a code
// table with 0 and 65535 at both ends, and lengths that leave tails after
// the groups of sixteen and eight.
TEST(PreviewColourRows, EveryVectorRowGivesThePortableRowsCodes) {
  const ColorProcessParams params;
  std::mt19937 random(83);
  std::uniform_int_distribution<int> byte(0, 255), code(0, 65535), coefficient(-10000, 10000);
  std::vector<int32_t> table(16384);
  for (int32_t& entry : table) entry = code(random);
  table[0] = table[16383] = 65535;
  table[1] = table[16382] = 0;
  const std::vector<previewcolour::CodeRow> rows = previewcolour::VectorRows();
  if (rows.empty()) GTEST_SKIP() << "no vector row on this processor";
  for (const int count : {1029, 16 * 37 + 15, 7}) {
    for (int round = 0; round < 4; ++round) {
      std::vector<uint8_t> bgr(3 * count);
      for (size_t i = 0; i < bgr.size(); ++i) bgr[i] = uint8_t(i < 256 && round < 2 ? i : byte(random));
      uint16_t curve[257];
      int32_t matrix[3][3];
      for (uint16_t& entry : curve) entry = uint16_t(code(random));
      curve[0] = 65535;
      curve[255] = 0;
      for (auto& row : matrix)
        for (int32_t& entry : row) entry = coefficient(random);
      const uint16_t* inverse = round == 0 ? params.inverseCurve : curve;
      const int32_t(*use)[3] = round == 0 ? params.inverseColorMatrix : matrix;
      std::vector<uint16_t> portable(3 * count);
      previewcolour::PortableRow()(bgr.data(), count, inverse, use, table.data(), portable.data(),
                                   portable.data() + count, portable.data() + 2 * count);
      for (size_t r = 0; r < rows.size(); ++r) {
        std::vector<uint16_t> fast(3 * count);
        rows[r](bgr.data(), count, inverse, use, table.data(), fast.data(), fast.data() + count,
                fast.data() + 2 * count);
        EXPECT_EQ(fast, portable) << "row " << r << " count " << count << " round " << round;
      }
    }
  }
}

// Code tables past the 16 bits: the vector rows narrow alike, codes below 0
// to 0 and above 65535 to 65535.
TEST(PreviewColourRows, VectorRowsNarrowWideCodesAlike) {
  const ColorProcessParams params;
  const std::vector<previewcolour::CodeRow> rows = previewcolour::VectorRows();
  if (rows.size() < 2) GTEST_SKIP() << "one vector row or none on this processor";
  std::mt19937 random(85);
  std::uniform_int_distribution<int> byte(0, 255), wide(-200000, 200000);
  constexpr int kCount = 16 * 40;
  std::vector<uint8_t> bgr(3 * kCount);
  for (uint8_t& b : bgr) b = uint8_t(byte(random));
  std::vector<int32_t> table(16384);
  for (int32_t& entry : table) entry = wide(random);
  std::vector<uint16_t> codes[2];
  for (int r = 0; r < 2; ++r) {
    codes[r].assign(3 * kCount, 0);
    rows[r == 0 ? 0 : rows.size() - 1](bgr.data(), kCount, params.inverseCurve, params.inverseColorMatrix,
                                       table.data(), codes[r].data(), codes[r].data() + kCount,
                                       codes[r].data() + 2 * kCount);
  }
  EXPECT_EQ(codes[0], codes[1]);
  EXPECT_NE(std::count(codes[0].begin(), codes[0].end(), 0), 0);
  EXPECT_NE(std::count(codes[0].begin(), codes[0].end(), 65535), 0);
}

// Values of random magnitude: every bit length from 0 to `bits` alike, so
// small, typical and huge values all occur.
struct PreviewColourRowsMagnitudes {
  std::mt19937_64 random{49};
  int64_t Unsigned(int bits) {
    const int length = std::uniform_int_distribution<int>(0, bits)(random);
    return length == 0 ? 0 : static_cast<int64_t>(random() >> (64 - length));
  }
  template <typename T>
  std::vector<T> Table(size_t size, int bits) {
    std::vector<T> table(size);
    for (T& entry : table) entry = static_cast<T>(Unsigned(bits));
    return table;
  }
};

// Three planes of one row of `count` values.
template <typename T>
struct PreviewColourRowsPlanes {
  explicit PreviewColourRowsPlanes(int count, T fill = T(-1)) : values(3 * count, fill), p{&values[0], &values[count], &values[2 * count]} {}
  std::vector<T> values;
  T* const p[3];
};

class PreviewOutputRows : public ::testing::Test {
protected:
  void SetUp() override {
    if (!previewcolour::HaveFastOutputSteps()) GTEST_SKIP() << "no AVX2 on this processor";
  }
  const previewcolour::OutputSteps& fast = previewcolour::FastOutputSteps();
  const previewcolour::OutputSteps& portable = previewcolour::PortableOutputSteps();
  const std::vector<const previewcolour::OutputSteps*> vector = previewcolour::VectorOutputSteps();
  PreviewColourRowsMagnitudes m;
};

// Random frames through the default matrix, then through random matrices
// whose results pass both ends of the guarded table, with a Y table of
// values of every size and a count that leaves a partial group of eight.
TEST_F(PreviewOutputRows, FrameLinearMatchesThePlainRow) {
  const ColorProcessParams params;
  constexpr int kCount = 1029;
  for (int round = 0; round < 3; ++round) {
    const std::vector<uint8_t> bgr = m.Table<uint8_t>(3 * kCount, 8);
    const std::vector<int32_t> yTable = m.Table<int32_t>(16384, 31);
    int32_t matrix[3][3];
    for (auto& row : matrix)
      for (int32_t& entry : row) entry = static_cast<int32_t>(m.Unsigned(16)) - 32768;
    const int32_t(*use)[3] = round == 0 ? params.inverseColorMatrix : matrix;
    PreviewColourRowsPlanes<int32_t> a(kCount), b(kCount);
    fast.frameLinear(bgr.data(), kCount, params.inverseCurve, use, yTable.data(), a.p);
    portable.frameLinear(bgr.data(), kCount, params.inverseCurve, use, yTable.data(), b.p);
    EXPECT_EQ(a.values, b.values) << "round " << round;
  }
}

// Codes of every 16-bit value (the guarded index wraps above 15359) and a
// partial group at the end.
TEST_F(PreviewOutputRows, CodeLinearMatchesThePlainRow) {
  constexpr int kCount = 65541;
  std::vector<uint16_t> codes = m.Table<uint16_t>(3 * kCount, 16);
  for (int v = 0; v < 65536; ++v) codes[v] = static_cast<uint16_t>(v);
  const uint16_t* const planes[3] = {&codes[0], &codes[kCount], &codes[2 * kCount]};
  const std::vector<int32_t> yTable = m.Table<int32_t>(16384, 31);
  PreviewColourRowsPlanes<int32_t> a(kCount), b(kCount);
  fast.codeLinear(planes, kCount, yTable.data(), a.p);
  portable.codeLinear(planes, kCount, yTable.data(), b.p);
  EXPECT_EQ(a.values, b.values);
}

// Random shading tables at the edges of the ranges the fast steps take and
// random values: the bytes of every vector step this processor runs and of
// the plain step agree, with indices at 0, at the top of the tone table and
// capped above it all among them.
TEST_F(PreviewOutputRows, ShadeRowMatchesThePlainRowAcrossTheCheckedRanges) {
  // Bytes 0x20 .. 0xdf inside the table, its first and last entries marked.
  constexpr int kTop = previewcolour::kMaxToneIndex;
  std::vector<uint8_t> outputByte(kTop + 1 + previewcolour::kOutputBytePadding, 0);
  for (int v = 1; v < kTop; ++v) outputByte[v] = static_cast<uint8_t>(0x20 + (v * 2654435761u >> 13) % 0xc0);
  outputByte[0] = 0x11;
  outputByte[kTop] = 0xee;
  int zeros = 0, tops = 0;
  for (int round = 0; round < 6; ++round) {
    // Rounds 0 and 1 at calibration-like sizes, the others with every size
    // the ranges allow.
    const bool typical = round < 2;
    std::vector<int32_t> curves[3], grid[3];
    const int32_t* curve[3];
    const int32_t* gridNodes[3];
    int64_t rowBlend[3][kGridColumns];
    const int64_t rw = round == 5 ? 4096 : m.Unsigned(12);
    for (int c = 0; c < 3; ++c) {
      curves[c] = m.Table<int32_t>(65536, typical ? 24 : 28);
      grid[c] = m.Table<int32_t>(2 * kGridColumns, typical ? 17 : 19);
      curves[c][0] = (1 << 28) - 1;
      grid[c][round % kGridColumns] = (1 << 19) - 1;
      curve[c] = curves[c].data();
      gridNodes[c] = grid[c].data();
      for (int k = 0; k < kGridColumns; ++k) rowBlend[c][k] = rw * grid[c][k] + (4096 - rw) * grid[c][kGridColumns + k];
    }
    const std::vector<uint16_t> radius = m.Table<uint16_t>(kRadiusWidth, 16);
    PreviewColourRowsPlanes<int32_t> y(kRowWidth, 0);
    for (int c = 0; c < 3; ++c) {
      for (int x = 0; x < kRowWidth; ++x) y.p[c][x] = static_cast<int32_t>(m.Unsigned(typical ? 24 : 31));
    }
    ASSERT_TRUE(previewcolour::ShadeTablesFit(gridNodes, 2 * kGridColumns, curve, 65536, y.p[0], kRowWidth));
    const int32_t* const values[3] = {y.p[0], y.p[1], y.p[2]};
    const previewcolour::ShadeRow shade{{curve[0], curve[1], curve[2]}, radius.data(), rowBlend};
    PreviewColourRowsPlanes<uint8_t> b(kRowWidth, 1);
    portable.shadeRow(shade, values, outputByte.data(), b.p);
    for (size_t s = 0; s < vector.size(); ++s) {
      PreviewColourRowsPlanes<uint8_t> a(kRowWidth, 0);
      vector[s]->shadeRow(shade, values, outputByte.data(), a.p);
      EXPECT_EQ(a.values, b.values) << "round " << round << " steps " << s;
    }
    for (uint8_t v : b.values) {
      zeros += v == 0x11;
      tops += v == 0xee;
    }
  }
  EXPECT_GT(zeros, 0);
  EXPECT_GT(tops, 0);
}

// Every 16-bit tone value, those that round past 255 among them.
TEST_F(PreviewOutputRows, ToneBytesMatchThePlainTable) {
  std::vector<uint16_t> tone(previewcolour::kMaxToneIndex + 1);
  for (size_t v = 0; v < tone.size(); ++v) tone[v] = static_cast<uint16_t>(v < 65536 ? v : m.Unsigned(16));
  std::vector<uint8_t> a(tone.size(), 1), b(tone.size(), 2);
  fast.toneBytes(tone.data(), a.data());
  portable.toneBytes(tone.data(), b.data());
  EXPECT_EQ(a, b);
}

// The range check takes the edges and refuses values one past them.
TEST(PreviewShadeTables, FitOnlyWithinTheRanges) {
  std::vector<int32_t> grid(221, (1 << 19) - 1), curve(65536, (1 << 28) - 1), yTable(16384, INT32_MAX);
  const int32_t* g[3] = {grid.data(), grid.data(), grid.data()};
  const int32_t* c[3] = {curve.data(), curve.data(), curve.data()};
  EXPECT_TRUE(previewcolour::ShadeTablesFit(g, 221, c, 65536, yTable.data(), 16384));
  struct Case {
    std::vector<int32_t>* table;
    size_t at;
    int32_t value;
  };
  const Case cases[] = {{&grid, 220, 1 << 19}, {&grid, 0, -1}, {&curve, 65535, 1 << 28},
                        {&curve, 7, -1},       {&yTable, 16383, -1}};
  for (const Case& k : cases) {
    const int32_t kept = (*k.table)[k.at];
    (*k.table)[k.at] = k.value;
    EXPECT_FALSE(previewcolour::ShadeTablesFit(g, 221, c, 65536, yTable.data(), 16384)) << k.value;
    (*k.table)[k.at] = kept;
  }
}

}  // namespace
