#include "stitch/render/FullResMergeEngine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "stitch/core/LensModel.h"
#include "stitch/core/OriRecords.h"
#include "stitch/render/tests/FullResMergeInputs.h"
#include "stitch/engine/StitchTables.h"
#include "tests/support/OriWriter.h"

namespace {

using Engine = FullResMergeEngine;
constexpr int kFullResMergeEngineW = Engine::kWidth, kFullResMergeEngineH = Engine::kHeight, CW = kFullResMergeEngineW / 2, CH = kFullResMergeEngineH / 2;

int Y12(const std::vector<unsigned char>& image, int x, int r) {
  return image[static_cast<size_t>(r) * kFullResMergeEngineW + x] << 4 |
         ((image[Engine::kYNibbleOffset + static_cast<size_t>(r) * CW + x / 2] >> (4 * (x & 1))) & 15);
}
int Chroma12(const std::vector<unsigned char>& image, int offset, int nibbleOffset, int k, int j) {
  return image[offset + static_cast<size_t>(j) * CW + k] << 4 |
         ((image[nibbleOffset + static_cast<size_t>(j) * (CW / 2) + k / 2] >> (4 * (k & 1))) & 15);
}
int Cb12(const std::vector<unsigned char>& image, int k, int j) {
  return Chroma12(image, Engine::kCbOffset, Engine::kCbNibbleOffset, k, j);
}
int Cr12(const std::vector<unsigned char>& image, int k, int j) {
  return Chroma12(image, Engine::kCrOffset, Engine::kCrNibbleOffset, k, j);
}

using testrecords::GreyFrame;

class FullResMergeEngineTest : public ::testing::Test {
protected:
  void SetUp() override {
    StitchTables::Free();
    tables_ = StitchTables::Instance();
    engine_.reset(new Engine());
    image_.assign(Engine::kImageSize, 0xA5);
    engine_->output = image_.data();
  }
  void TearDown() override { StitchTables::Free(); }

  // Flat shading with per-table gain (1 + t / 16).
  void FlatShading(int lensCount, bool gainPerTable) {
    tables_->lensCount = lensCount;
    for (int c = 0; c < 3; ++c)
      for (int t = 0; t < StitchTables::kVignetLenses; ++t) {
        std::fill_n(tables_->vignetGrid[c][t], StitchTables::kVignetGridSize,
                    gainPerTable ? 65536 + 4096 * t : 65536);
        std::fill_n(tables_->vignetCurve[c][t], StitchTables::kVignetCurveSize, 1 << 20);
      }
    tables_->radiusMapFull.reset(new uint16_t[static_cast<size_t>(CW) * CH]());
  }
  // Tone tables under which an accumulated code a comes out as a x gain:
  // toneDecode 3/2 a, toneEncode the identity.
  void SimpleTables(int lensCount, bool gainPerTable) {
    FlatShading(lensCount, gainPerTable);
    for (int a = 0; a < 65536; ++a) tables_->toneDecode[a] = 3 * a / 2;
    for (int i = 0; i < StitchTables::kLinearSize; ++i)
      tables_->toneEncode[i] = static_cast<uint16_t>(std::min(i, StitchTables::kToneCodeMax));
  }
  void FillAccumulators(int b, int g, int r) {
    std::fill_n(engine_->Accumulator(0), Engine::kPixels, b);
    std::fill_n(engine_->Accumulator(1), Engine::kPixels, g);
    std::fill_n(engine_->Accumulator(2), Engine::kPixels, r);
  }
  void SetPixel(int x, int y, int b, int g, int r) {
    const size_t at = static_cast<size_t>(y) * kFullResMergeEngineW + x;
    engine_->Accumulator(0)[at] = b;
    engine_->Accumulator(1)[at] = g;
    engine_->Accumulator(2)[at] = r;
  }

  StitchTables* tables_ = nullptr;
  std::unique_ptr<Engine> engine_;
  std::vector<unsigned char> image_;
};

// Codes of 0 (the empty tables of a fresh block): Y 0 and chroma 2048 in
// every byte of the image, whatever the buffer held before.
TEST_F(FullResMergeEngineTest, ZeroCodesGiveBlackWithNeutralChroma) {
  std::vector<unsigned char> frame = GreyFrame(200);
  engine_->ConvertSingle(frame.data(), 3);
  EXPECT_EQ(image_.size(), 17978112u);
  std::vector<unsigned char> expected(Engine::kImageSize, 0);
  std::fill(expected.begin() + Engine::kCbOffset, expected.begin() + Engine::kYNibbleOffset, 128);
  EXPECT_TRUE(image_ == expected);
}

// 12-bit values split into high byte and nibble; pixel 2k and chroma sample
// 2k in the low nibble.
TEST_F(FullResMergeEngineTest, PacksTwelveBitValuesWithTheEvenSampleInTheLowNibble) {
  SimpleTables(25, false);
  FillAccumulators(0, 0, 0);
  // Grey codes of 16 v give luma v.
  SetPixel(0, 0, 16 * 0x123, 16 * 0x123, 16 * 0x123);
  SetPixel(1, 0, 16 * 0x456, 16 * 0x456, 16 * 0x456);
  // Block 1 of row pair 0: blue 160 alone gives Cb 2053 and Cr 2047.
  for (int y = 0; y < 2; ++y)
    for (int x = 2; x < 4; ++x) SetPixel(x, y, 160, 0, 0);
  engine_->FinishLens(0);
  EXPECT_EQ(image_[0], 0x12);
  EXPECT_EQ(image_[1], 0x45);
  EXPECT_EQ(image_[Engine::kYNibbleOffset], 0x63);
  EXPECT_EQ(Cb12(image_, 1, 0), 2053);
  EXPECT_EQ(Cr12(image_, 1, 0), 2047);
  EXPECT_EQ(image_[Engine::kCbNibbleOffset], 0x50);
  EXPECT_EQ(image_[Engine::kCrNibbleOffset], 0xF0);
  EXPECT_EQ(Cb12(image_, 5, 7), 2048);
  EXPECT_EQ(Y12(image_, kFullResMergeEngineW - 1, kFullResMergeEngineH - 1), 0);
}

// The frame is top-down, the image bottom-up: a mark on picture row 0 (and
// on chroma row 0) changes only the image's last rows; picture column 0
// stays column 0.
TEST_F(FullResMergeEngineTest, SingleFrameComesOutBottomUp) {
  SimpleTables(25, false);
  const std::vector<unsigned char> plain = GreyFrame(60);
  engine_->ConvertSingle(plain.data(), 0);
  const std::vector<unsigned char> reference = image_;
  std::vector<unsigned char> frame = plain;
  std::fill_n(frame.begin(), kFullResMergeEngineW, 240);                                            // picture row 0
  for (int row = 0; row < kFullResMergeEngineH; ++row) frame[static_cast<size_t>(row) * kFullResMergeEngineW] = 240;  // picture column 0
  std::fill_n(frame.begin() + Engine::kPixels, CW, 200);                         // U of chroma row 0
  engine_->ConvertSingle(frame.data(), 0);
  EXPECT_GT(Y12(image_, 5, kFullResMergeEngineH - 1), Y12(reference, 5, kFullResMergeEngineH - 1) + 100);
  EXPECT_GT(Y12(image_, 0, 7), Y12(reference, 0, 7) + 100);
  EXPECT_EQ(Y12(image_, 1, 7), Y12(reference, 1, 7));
  EXPECT_NE(Cb12(image_, 5, CH - 1), Cb12(reference, 5, CH - 1));
  // Everything below picture rows 0 and 1 (image rows 0 .. 2445), apart
  // from column 0 and its chroma column, is unchanged.
  for (int r = 0; r < kFullResMergeEngineH - 2; r += 3) {
    EXPECT_EQ(Y12(image_, 9, r), Y12(reference, 9, r)) << r;
    if (r / 2 < CH - 1) {
      EXPECT_EQ(Cb12(image_, 9, r / 2), Cb12(reference, 9, r / 2)) << r;
    }
  }
}

// The output stage splits the block rows into one band per thread: every
// row is written once, so the image is the same on 1, 3 and 4 threads.
TEST_F(FullResMergeEngineTest, OutputIsTheSameOnAnyNumberOfThreads) {
  SimpleTables(25, false);
  std::vector<unsigned char> frame = GreyFrame(0);
  uint32_t state = 12345;
  for (unsigned char& v : frame) {
    state = state * 1664525u + 1013904223u;
    v = static_cast<unsigned char>(state >> 24);
  }
  engine_->ConvertSingle(frame.data(), 0);
  const std::vector<unsigned char> one = image_;
  for (int threads : {3, 4}) {
    std::fill(image_.begin(), image_.end(), 0xA5);
    engine_->SetOutputThreads(threads);
    engine_->ConvertSingle(frame.data(), 0);
    EXPECT_TRUE(image_ == one) << threads << " threads";
  }
}

// A vertical gradient: image row r shows picture row 2447 - r.
TEST_F(FullResMergeEngineTest, VerticalGradientRunsBottomUp) {
  SimpleTables(25, false);
  std::vector<unsigned char> frame = GreyFrame(0);
  for (int row = 0; row < kFullResMergeEngineH; ++row) std::fill_n(frame.begin() + static_cast<size_t>(row) * kFullResMergeEngineW, kFullResMergeEngineW, row / 10);
  engine_->ConvertSingle(frame.data(), 0);
  int previous = Y12(image_, 100, 0);
  for (int r = 1; r < kFullResMergeEngineH; ++r) {
    const int y = Y12(image_, 100, r);
    EXPECT_LE(y, previous) << r;
    previous = y;
  }
  EXPECT_GT(Y12(image_, 100, 0), Y12(image_, 100, kFullResMergeEngineH - 1) + 500);
}

struct LensTableCase {
  int lensCount;
  int lens;
  int table;
};

class LensTableTest : public FullResMergeEngineTest, public ::testing::WithParamInterface<LensTableCase> {};

// 25-lens cameras have one table per lens; 30- and 31-image captures one
// per camera row, the nadir image (lens 30) that of index 2.
TEST_P(LensTableTest, UsesTheTablesOfItsIndex) {
  const LensTableCase c = GetParam();
  SimpleTables(c.lensCount, true);
  FillAccumulators(16000, 16000, 16000);
  engine_->FinishLens(c.lens);
  EXPECT_NEAR(Y12(image_, 10, 10), 1000 * (16 + c.table) / 16, 1);
}

INSTANTIATE_TEST_SUITE_P(Lenses, LensTableTest,
                         ::testing::Values(LensTableCase{25, 24, 24}, LensTableCase{25, 7, 7},
                                           LensTableCase{30, 4, 1}, LensTableCase{30, 29, 2},
                                           LensTableCase{31, 30, 2}, LensTableCase{31, 27, 0}));

// Real tone curves, flat shading: a uniform grey gives one luma and one
// chroma pair everywhere. Black and white are exactly neutral; between them
// the Q14 colour matrix, whose rows sum to 23949, 24337 and 23962, leaves
// green 1.6 % above blue and red, which moves Cb and Cr a few steps below
// 2048 (at most 10).
TEST_F(FullResMergeEngineTest, UniformGreyWithFlatShadingIsUniformAndNeutral) {
  std::vector<TagCameraVignetInfo> records(25);
  for (int i = 0; i < 25; ++i) {
    records[i] = TagCameraVignetInfo{};
    records[i].imgIdx = i;
  }
  tables_->BuildColourCurves(25, 0, 1, records.data(), 10, 1.25);
  FlatShading(25, false);
  for (int level : {0, 40, 118, 200, 255}) {
    std::vector<unsigned char> frame = GreyFrame(static_cast<unsigned char>(level));
    engine_->ConvertSingle(frame.data(), 12);
    const int y = Y12(image_, 0, 0), cb = Cb12(image_, 0, 0), cr = Cr12(image_, 0, 0);
    bool uniform = true;
    for (int r = 0; r < kFullResMergeEngineH; r += 7)
      for (int x = 0; x < kFullResMergeEngineW; x += 5) uniform = uniform && Y12(image_, x, r) == y;
    for (int j = 0; j < CH; j += 3)
      for (int k = 0; k < CW; k += 3) uniform = uniform && Cb12(image_, k, j) == cb && Cr12(image_, k, j) == cr;
    EXPECT_TRUE(uniform) << level;
    const int tolerance = level == 0 || level == 255 ? 1 : 10;
    EXPECT_NEAR(cb, 2048, tolerance) << level;
    EXPECT_NEAR(cr, 2048, tolerance) << level;
    if (level > 0) {
      EXPECT_GT(y, 0) << level;
    }
  }
}

// A grey frame shaded as the capture's vignetting records describe (the
// tables built from them: grid and radial curve, gain G = grid x curve)
// comes out flat: every luma within 1.5 % of the mean (about one grey step
// of the frame), where the same frame without the vignetting gains spreads
// over more than 20 %.
TEST_F(FullResMergeEngineTest, FrameShadedLikeItsRecordsComesOutFlat) {
  std::vector<TagCameraVignetInfo> records;
  for (int i = 0; i < 25; ++i) records.push_back(testsupport::OriCapture::DefaultVignet(i));
  tables_->BuildColourCurves(25, 0, 1, records.data(), 10, 1.25);
  constexpr int kLens = 6;
  // A grid that also falls from the top of the picture to the bottom, so
  // that its orientation shows.
  for (int c = 0; c < 3; ++c)
    for (int i = 0; i < StitchTables::kVignetGridPoints; ++i) tables_->vignetGrid[c][kLens][i] += 2000 * (i / 17);
  // Linear light of a grey level in the green channel: inverse tone curve,
  // colour matrix row G', then the linear scale above the black offset.
  const ColorProcessParams& colour = engine_->colour;
  const int rowSum = colour.inverseColorMatrix[1][0] + colour.inverseColorMatrix[1][1] + colour.inverseColorMatrix[1][2];
  double linear[256];
  for (int level = 0; level < 256; ++level) {
    const int v = std::min((rowSum * colour.lookup[16 * level + 1024] + 8192) >> 14, 4095);
    linear[level] = std::max(v / 16.0 - colour.secondFactor, 0.0);
  }
  // The green gain at a pixel (x, y bottom-up), in floating point.
  const int32_t* grid = tables_->vignetGrid[1][kLens];
  const int32_t* curve = tables_->vignetCurve[1][kLens];
  auto gain = [&](int x, int y) {
    const int u = 2 * (x / 2), w = kFullResMergeEngineH - 1 - 2 * (y / 2);
    const double fx = (u % 204) / 204.0, fy = (w % 204) / 204.0;
    const int i = 17 * (w / 204) + u / 204;
    const double g = (1 - fx) * (1 - fy) * grid[i] + fx * (1 - fy) * grid[i + 1] + (1 - fx) * fy * grid[i + 17] +
                     fx * fy * grid[i + 18];
    const int qx = x < CW ? CW - 1 - x : x - CW, qy = y < CH ? CH - 1 - y : y - CH;
    return g / 65536.0 * curve[tables_->radiusMapFull[static_cast<size_t>(qy) * CW + qx]] / (1 << 20);
  };
  const double target = linear[150] * gain(CW, CH);
  std::vector<unsigned char> frame = GreyFrame(0);
  for (int y = 0; y < kFullResMergeEngineH; ++y)
    for (int x = 0; x < kFullResMergeEngineW; ++x) {
      const double wanted = target / gain(x, y);
      const int level = static_cast<int>(std::lower_bound(linear, linear + 256, wanted) - linear);
      const int best = level > 0 && (level == 256 || wanted - linear[level - 1] < linear[level] - wanted) ? level - 1 : level;
      frame[static_cast<size_t>(kFullResMergeEngineH - 1 - y) * kFullResMergeEngineW + x] = static_cast<unsigned char>(std::min(best, 255));
    }
  auto spread = [&] {
    double sum = 0, low = 1e9, high = 0;
    int n = 0;
    for (int r = 0; r < kFullResMergeEngineH; r += 11)
      for (int x = 0; x < kFullResMergeEngineW; x += 13, ++n) {
        const double v = Y12(image_, x, r);
        sum += v;
        low = std::min(low, v);
        high = std::max(high, v);
      }
    const double mean = sum / n;
    return std::max(high - mean, mean - low) / mean;
  };
  engine_->ConvertSingle(frame.data(), kLens);
  EXPECT_LT(spread(), 0.015);
  FlatShading(25, false);
  engine_->ConvertSingle(frame.data(), kLens);
  EXPECT_GT(spread(), 0.2) << "unshaded";
}

// A slot keeps the last record stored for it; its offset grid buffer is
// reused; other slots stay as they were.
TEST_F(FullResMergeEngineTest, StoreMergeParamsKeepsTheLastRecordOfASlot) {
  std::vector<unsigned char> record(Engine::kRecordSize);
  auto fill = [&](unsigned seed) {
    for (size_t i = 0; i < record.size(); ++i) record[i] = static_cast<unsigned char>((i * 131 + seed) >> 3);
  };
  fill(1);
  engine_->StoreMergeParams(record.data(), 1, 7);
  const int s = Engine::Slot(1, 7);
  const double* grid = engine_->Offsets(s).values.get();
  ASSERT_NE(grid, nullptr);
  EXPECT_EQ(engine_->Offsets(s).capacity, 9126);
  fill(77);
  engine_->StoreMergeParams(record.data(), 1, 7);
  EXPECT_EQ(engine_->Offsets(s).values.get(), grid);

  const unsigned char* p = record.data();
  EXPECT_EQ(std::memcmp(engine_->BandBlock(0, s), p, 320), 0);
  EXPECT_EQ(std::memcmp(engine_->BandBlock(2, s), p + 640, 320), 0);
  EXPECT_EQ(std::memcmp(engine_->NodeGrid(s), p + 960, 560), 0);
  EXPECT_EQ(std::memcmp(engine_->ToneTable(5, s), p + 1520 + 5 * 32768, 32768), 0);
  EXPECT_EQ(std::memcmp(engine_->CellBytes(s), p + 1520 + 6 * 32768, Engine::kCells), 0);
  EXPECT_EQ(std::memcmp(grid, p + 1520 + 6 * 32768 + Engine::kCells, 3 * 2028 * 8), 0);
  EXPECT_EQ(engine_->Offsets(s).rows, 39);
  EXPECT_EQ(engine_->Offsets(s).cols, 52);
  // Pair 0 of lens 7 and pair 1 of lens 8 were never stored.
  EXPECT_EQ(engine_->Offsets(Engine::Slot(0, 7)).values.get(), nullptr);
  EXPECT_EQ(engine_->ToneTable(0, Engine::Slot(1, 8))[100], 0);
}

// A random vignetting grid, flat curves: every pixel's luma follows the
// grid gain of its block, bilinear between the four nodes around the block's
// first picture row and column.
TEST_F(FullResMergeEngineTest, GridGainIsBilinearBetweenTheNodesAroundTheBlock) {
  SimpleTables(25, false);
  uint32_t state = 204;
  for (int c = 0; c < 3; ++c)
    for (int i = 0; i < 13 * 17; ++i) {
      state = state * 1664525u + 1013904223u;
      tables_->vignetGrid[c][0][i] = 50000 + static_cast<int32_t>(state >> 16);
    }
  FillAccumulators(16000, 16000, 16000);
  engine_->FinishLens(0);
  auto weight = [](int u) { return static_cast<int64_t>(((204 - u % 204) * 4096 + 102) / 204); };
  for (const int r : {0, 1, 601, 1224, 2447})
    for (int x = 0; x < kFullResMergeEngineW; x += 37) {
      int64_t code[3];
      const int column = x & ~1, row = kFullResMergeEngineH - 1 - (r & ~1);
      const int i = 17 * (row / 204) + column / 204;
      const int64_t wx = weight(column), wy = weight(row);
      for (int c = 0; c < 3; ++c) {
        const int32_t* g = tables_->vignetGrid[c][0];
        const int64_t v = (wx * wy * g[i] + (4096 - wx) * wy * g[i + 1] + wx * (4096 - wy) * g[i + 17] +
                           (4096 - wx) * (4096 - wy) * g[i + 18] + (1 << 19)) >> 20;
        code[c] = std::min<int64_t>((24000 * v * 699056 + (int64_t(1) << 39)) >> 40, StitchTables::kToneCodeMax);
      }
      EXPECT_EQ(Y12(image_, x, r), (1868 * code[0] + 9617 * code[1] + 4899 * code[2] + (1 << 17)) >> 18)
          << x << ", " << r;
    }
}

// Random shading tables and tone tables, radii with a random tremor and
// random accumulators, with grid gains so large on some rows that their block
// gains pass 32 bits: the plain and the AVX2 output stage write the same
// lens image.
TEST_F(FullResMergeEngineTest, PlainAndAvx2OutputStagesGiveTheSameImage) {
  uint32_t state = 4949;
  auto next = [&state] {
    state = state * 1664525u + 1013904223u;
    return state;
  };
  for (int c = 0; c < 3; ++c) {
    for (int i = 0; i < StitchTables::kVignetGridSize; ++i)
      tables_->vignetGrid[c][5][i] = 40000 + static_cast<int32_t>(next() % 100000);
    for (int i = 5 * 17; i < 6 * 17; ++i) tables_->vignetGrid[c][5][i] = (1 << 28) + static_cast<int32_t>(next() % 1000);
    for (int i = 0; i < StitchTables::kVignetCurveSize; ++i)
      tables_->vignetCurve[c][5][i] = (1 << 19) + static_cast<int32_t>(next() % (1 << 20));
  }
  tables_->radiusMapFull.reset(new uint16_t[static_cast<size_t>(CW) * CH]);
  for (int qy = 0; qy < CH; ++qy)
    for (int qx = 0; qx < CW; ++qx)
      tables_->radiusMapFull[static_cast<size_t>(qy) * CW + qx] =
          static_cast<uint16_t>(std::min<uint32_t>(65535, 40 * (qx + qy) + next() % 64));
  for (int a = 0; a < 65536; ++a) tables_->toneDecode[a] = static_cast<int32_t>(next() % (1 << 21)) - (1 << 18);
  for (int i = 0; i < StitchTables::kLinearSize; ++i)
    tables_->toneEncode[i] = static_cast<uint16_t>(next() % (StitchTables::kToneCodeMax + 1));
  // One random stretch repeated (its length is no multiple of a row).
  std::vector<uint16_t> stretch(65521);
  for (uint16_t& v : stretch) v = static_cast<uint16_t>(next() >> 16);
  uint16_t* planes = engine_->Accumulator(0);
  for (size_t at = 0; at < size_t(3) * Engine::kPixels; at += stretch.size())
    std::memcpy(planes + at, stretch.data(), std::min(stretch.size(), size_t(3) * Engine::kPixels - at) * 2);

  engine_->FinishLens(5);
  const std::vector<unsigned char> fast = image_;
  engine_->UsePortableLanes(true);
  engine_->FinishLens(5);
  EXPECT_TRUE(image_ == fast);
}

}  // namespace
