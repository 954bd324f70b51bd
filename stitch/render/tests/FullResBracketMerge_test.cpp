// The full-resolution bracket merge on crafted records: lookup tables, warp
// cases, mask passes and the flows' failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "stitch/core/LensModel.h"
#include "stitch/render/FullResLookupTables.h"
#include "stitch/render/FullResMergeEngine.h"
#include "stitch/engine/StitchTables.h"
#include "stitch/render/HdrMergeParams.h"
#include "stitch/render/tests/FullResMergeInputs.h"

namespace {

using Engine = FullResMergeEngine;
using BracketMergeTables = FullResLookupTables;
constexpr int kFullResBracketMergeW = Engine::kWidth, kFullResBracketMergeH = Engine::kHeight;

using testrecords::NeutralRecord;

using testrecords::GreyFrame;

class FullResBracketMergeTest : public ::testing::Test {
protected:
  void SetUp() override {
    StitchTables::Free();
    // Tone code = linear light / 16.
    StitchTables* tables = StitchTables::Instance();
    for (int i = 0; i < StitchTables::kLinearSize; ++i) tables->toneEncode[i] = static_cast<uint16_t>(i >> 4);
    LensModel::Instance()->stitchSubMode = 0;
    engine_.reset(new Engine());
    image_.assign(Engine::kImageSize, 0);
    engine_->output = image_.data();
  }
  void TearDown() override {
    LensModel::Instance()->stitchSubMode = 0;
    StitchTables::Free();
  }
  void Store(int pairs, int lens, uint8_t cellByte, double shiftX = 0) {
    const std::vector<unsigned char> record = NeutralRecord(cellByte, shiftX);
    for (int q = 0; q < pairs; ++q) engine_->StoreMergeParams(record.data(), q, lens);
  }
  int Acc(int c, int x, int y) { return engine_->Accumulator(c)[static_cast<size_t>(y) * kFullResBracketMergeW + x]; }
  void Fill(int v0, int v1, int v2) {
    std::fill_n(engine_->Accumulator(0), Engine::kPixels, v0);
    std::fill_n(engine_->Accumulator(1), Engine::kPixels, v1);
    std::fill_n(engine_->Accumulator(2), Engine::kPixels, v2);
  }
  // Green of the accumulators after exposure 2 (b0 = 0) or 1 (b0 = 136)
  // alone over a grey frame.
  int FullCode(int exposure, unsigned char level) {
    Engine engine;
    const std::vector<unsigned char> record = NeutralRecord(exposure == 2 ? 0 : 136);
    for (int q = 0; q < 2; ++q) engine.StoreMergeParams(record.data(), q, 0);
    const std::vector<unsigned char> frame = GreyFrame(level);
    EXPECT_EQ(engine.AddReference3(frame.data(), 0), Engine::kMerged);
    if (exposure == 1) {
      EXPECT_EQ(engine.AddSecond3(frame.data(), 0), Engine::kMerged);
    }
    return engine.Accumulator(1)[static_cast<size_t>(kFullResBracketMergeH / 2) * kFullResBracketMergeW + kFullResBracketMergeW / 2];
  }

  std::unique_ptr<Engine> engine_;
  std::vector<unsigned char> image_;
};

// ---- Lookup tables -------------------------------------------------------

TEST(FullResLookupTables, InputCodesOfTheDefaultCurve) {
  const ColorProcessParams colour;
  struct Case {
    int n, factor, code;
  };
  const Case cases[] = {{3456, 1, 1903}, {4095, 1, 2043}, {4095, 4, 3485}, {8191, 4, 4479}, {4095, 128, 11269}};
  for (const Case& c : cases) EXPECT_EQ(BracketMergeTables::Code(colour, c.n, c.factor), c.code) << c.n << " x" << c.factor;
  // Levels below the black level map like the black level.
  for (int f : {1, 4, 16, 128}) EXPECT_EQ(BracketMergeTables::Code(colour, 0, f), BracketMergeTables::Code(colour, 56, 1)) << f;
}

TEST_F(FullResBracketMergeTest, FirstStageTablesClampAboveAndBelowTheirRange) {
  Store(2, 0, 0);
  const std::vector<unsigned char> frame = GreyFrame(100);
  ASSERT_EQ(engine_->AddReference3(frame.data(), 0), Engine::kMerged);
  const BracketMergeTables& t = engine_->Luts();
  const ColorProcessParams& colour = engine_->colour;
  for (int c = 0; c < 3; ++c) {
    // Identity tone tables: exposure 2's first stage is code_1, exposure
    // 0's code_16.
    EXPECT_EQ(t.At(18 + c, 3456), 1903);
    EXPECT_EQ(t.At(18 + c, 8191), BracketMergeTables::Code(colour, 8191, 1));
    EXPECT_EQ(t.At(18 + c, 9000), t.At(18 + c, 8191));
    EXPECT_EQ(t.At(18 + c, 15000), t.At(18 + c, 8191));
    EXPECT_EQ(t.At(18 + c, -7), t.At(18 + c, 0));
    EXPECT_EQ(t.At(21 + c, 4095), BracketMergeTables::Code(colour, 4095, 16));
    EXPECT_EQ(t.At(21 + c, 4096), t.At(21 + c, 4095));
    EXPECT_EQ(t.At(21 + c, 12000), t.At(21 + c, 4095));
    // The limit: what white level 216 of exposure 1 becomes.
    EXPECT_EQ(engine_->limits[c], t.At(c, 16 * 216));
  }
}

// Six exposures: merge mode 3 takes factors 16 and 32 for exposures 1 and 0
// and the scale 1/32; mode 5 factors 32 and 128 and the scale 1/128, so the
// brightest level of the darkest exposure comes out at the same code.
TEST_F(FullResBracketMergeTest, MergeModesThreeAndFiveUseTheirScalesAndFactors) {
  const ColorProcessParams colour;
  int top[2] = {0, 0};
  for (int m = 0; m < 2; ++m) {
    engine_.reset(new Engine());
    engine_->mergeMode = m == 0 ? 3 : 5;
    engine_->output = image_.data();
    Store(5, 0, 0);
    const std::vector<unsigned char> frame = GreyFrame(100);
    ASSERT_EQ(engine_->AddExposure6(frame.data(), 0, 5), Engine::kMerged);
    const BracketMergeTables& t = engine_->Luts();
    const int f1 = m == 0 ? 16 : 32, f0 = m == 0 ? 32 : 128;
    EXPECT_EQ(t.At(27, 4095), BracketMergeTables::Code(colour, 4095, f1));
    EXPECT_EQ(t.At(30, 4095), BracketMergeTables::Code(colour, 4095, f0));
    EXPECT_EQ(t.At(21, 4095), BracketMergeTables::Code(colour, 4095, 8));
    EXPECT_EQ(t.At(18, 8191), BracketMergeTables::Code(colour, 8191, 2));
    EXPECT_EQ(t.At(24, 8191), BracketMergeTables::Code(colour, 8191, 1));
    top[m] = t.At(12, t.At(30, 4095));
    // (255.9375 - 3.5) x 4096 / 16 in linear light at the darkest scale.
    EXPECT_NEAR(top[m], 64624, 64624 * 0.003) << "merge mode " << engine_->mergeMode;
  }
  // Mode 3's darkest level read at mode 5's scale comes out 4 times darker.
  EXPECT_NEAR(engine_->Luts().At(12, BracketMergeTables::Code(colour, 4095, 32)), top[1] / 4.0, top[1] * 0.004);
}

// ---- Warp ----------------------------------------------------------------

// A zero shift field samples the shifted exposure at its own pixel: a
// single bright pixel stays one pixel, at the flipped row.
TEST_F(FullResBracketMergeTest, ZeroShiftSamplesEachPixelAtItsOwnPosition) {
  Store(2, 0, 0);
  std::vector<unsigned char> frame = GreyFrame(30);
  const int x0 = 1001, p0 = 703;  // picture row from the top
  frame[static_cast<size_t>(p0) * kFullResBracketMergeW + x0] = 230;
  ASSERT_EQ(engine_->AddReference3(frame.data(), 0), Engine::kMerged);
  const int y0 = kFullResBracketMergeH - 1 - p0;
  const int background = Acc(1, 10, 10);
  EXPECT_GT(Acc(1, x0, y0), background + 1000);
  for (int dy = -1; dy <= 1; ++dy)
    for (int dx = -1; dx <= 1; ++dx)
      if (dx || dy) {
        EXPECT_EQ(Acc(1, x0 + dx, y0 + dy), background) << dx << "," << dy;
      }
}

// Three exposures: every b0 = 0 lets exposure 2 fill every cell it has a
// source for, once, and exposure 1 none of those; the last cell row and
// column (whose bilinear neighbourhood would leave the frame) go to
// exposure 1. Every b0 = 136: exposure 1 fills every cell, exposure 2 none.
TEST_F(FullResBracketMergeTest, CellBytesChooseTheExposureAndCellsCoverThePictureOnce) {
  const int e2 = FullCode(2, 180), e1 = FullCode(1, 90);
  ASSERT_GT(e2, 0);
  ASSERT_GT(e1, 0);
  ASSERT_NE(e1, e2);
  for (uint8_t b0 : {uint8_t(0), uint8_t(136)}) {
    engine_.reset(new Engine());
    Store(2, 0, b0);
    const std::vector<unsigned char> bright = GreyFrame(180), middle = GreyFrame(90);
    ASSERT_EQ(engine_->AddReference3(bright.data(), 0), Engine::kMerged);
    const std::vector<uint16_t> first(engine_->Accumulator(1), engine_->Accumulator(1) + Engine::kPixels);
    ASSERT_EQ(engine_->AddSecond3(middle.data(), 0), Engine::kMerged);
    const uint16_t* second = engine_->Accumulator(1);
    size_t wrong = 0;
    for (int y = 0; y < kFullResBracketMergeH; ++y)
      for (int x = 0; x < kFullResBracketMergeW; ++x) {
        const size_t i = static_cast<size_t>(y) * kFullResBracketMergeW + x;
        const bool inRange = x < kFullResBracketMergeW - 8 && y < kFullResBracketMergeH - 8;
        const int expectFirst = b0 == 0 && inRange ? e2 : 0;
        const int expectSecond = b0 == 0 && inRange ? e2 : e1;
        wrong += first[i] != expectFirst || second[i] != expectSecond;
      }
    EXPECT_EQ(wrong, 0u) << int(b0);
  }
}

// Border cells (68) without flagged neighbours: exposure 2 at 0.2,
// exposure 1 at 0.8. A shift of 40 preview pixels to the left puts the
// first cells of every row out of exposure 2's frame: they become replaced
// cells that exposure 1 fills at full weight.
TEST_F(FullResBracketMergeTest, BorderCellsCrossFadeAndCellsWithoutSourceGoToExposureOne) {
  const int e2 = FullCode(2, 200), e1 = FullCode(1, 120);
  ASSERT_GT(e2, 0);
  ASSERT_GT(e1, 0);
  ASSERT_NE(e1, e2);
  Store(2, 0, 68, 40.0);
  const std::vector<unsigned char> bright = GreyFrame(200), middle = GreyFrame(120);
  ASSERT_EQ(engine_->AddReference3(bright.data(), 0), Engine::kMerged);
  ASSERT_EQ(engine_->AddSecond3(middle.data(), 0), Engine::kMerged);
  const int blended = static_cast<int>(e2 * 0.2 + 0.499) + static_cast<int>(e1 * 0.8 + 0.499);
  for (int y : {0, kFullResBracketMergeH / 2, kFullResBracketMergeH - 9}) {
    for (int x : {0, 40, 79}) EXPECT_EQ(Acc(1, x, y), e1) << x << "," << y;
    for (int x : {80, 200, kFullResBracketMergeW - 1}) EXPECT_EQ(Acc(1, x, y), blended) << x << "," << y;
  }
  // The last cell row has no source rows below it either.
  EXPECT_EQ(Acc(1, 200, kFullResBracketMergeH - 1), e1);
  EXPECT_EQ(engine_->CellBytes(Engine::Slot(0, 0))[100 * Engine::kCellsX + 5], 132);
  EXPECT_EQ(engine_->CellBytes(Engine::Slot(0, 0))[100 * Engine::kCellsX + 20], 68);
}

// The warps of the exposures that add up run in bands of cell rows on the
// engine's threads: accumulators and cell bytes as on one thread, with
// textured frames, a shift that leaves cells without source and border
// cells that cross-fade.
TEST_F(FullResBracketMergeTest, WarpIsTheSameOnAnyNumberOfThreads) {
  auto textured = [](uint32_t state) {
    std::vector<unsigned char> frame = GreyFrame(0);
    for (unsigned char& v : frame) {
      state = state * 1664525u + 1013904223u;
      v = static_cast<unsigned char>(64 + (state >> 25));
    }
    return frame;
  };
  const std::vector<unsigned char> bright = textured(7), middle = textured(11);
  auto merge = [&](int threads, std::vector<uint16_t>* acc, std::vector<uint8_t>* bytes) {
    engine_.reset(new Engine());
    engine_->SetOutputThreads(threads);
    Store(2, 0, 68, 40.0);
    ASSERT_EQ(engine_->AddReference3(bright.data(), 0), Engine::kMerged);
    ASSERT_EQ(engine_->AddSecond3(middle.data(), 0), Engine::kMerged);
    acc->clear();
    for (int c = 0; c < 3; ++c) acc->insert(acc->end(), engine_->Accumulator(c), engine_->Accumulator(c) + Engine::kPixels);
    const uint8_t* cells = engine_->CellBytes(Engine::Slot(0, 0));
    bytes->assign(cells, cells + Engine::kCells);
  };
  std::vector<uint16_t> oneAcc, acc;
  std::vector<uint8_t> oneBytes, bytes;
  merge(1, &oneAcc, &oneBytes);
  ASSERT_NE(std::count(oneBytes.begin(), oneBytes.end(), uint8_t{132}), 0);
  for (int threads : {3, 4}) {
    merge(threads, &acc, &bytes);
    EXPECT_TRUE(acc == oneAcc) << threads << " threads";
    EXPECT_TRUE(bytes == oneBytes) << threads << " threads";
  }
}

// The top cell row reads offset-grid row 38 and its next row, which the
// 39-row grid does not have: the node index stays on the last row instead
// of running into the next channel's plane.
TEST_F(FullResBracketMergeTest, OffsetNodesClampToTheLastGridRow) {
  namespace layout = hdr_merge_params;
  int top[2] = {0, 0};
  for (int k = 0; k < 2; ++k) {
    engine_.reset(new Engine());
    std::vector<unsigned char> record = NeutralRecord(136);
    double* grid = reinterpret_cast<double*>(record.data() + layout::kGridOffset);
    for (int plane = 0; plane < 3; ++plane)
      for (int col = 0; col < layout::kGridCols; ++col) {
        grid[(plane * layout::kGridRows + layout::kGridRows - 1) * layout::kGridCols + col] = 100.0;
        // Row 0 of the next plane: what row 39 of this one would be.
        if (plane > 0) grid[plane * layout::kGridPlane + col] = k == 0 ? 0.0 : 5000.0;
      }
    for (int q = 0; q < 2; ++q) engine_->StoreMergeParams(record.data(), q, 0);
    engine_->output = image_.data();
    // Exposure 1 saturates every pixel; exposure 0 replaces them all, the
    // top cell row too (a replacing exposure clamps its source rows).
    const std::vector<unsigned char> frame = GreyFrame(255);
    ASSERT_EQ(engine_->AddReference3(frame.data(), 0), Engine::kMerged);
    ASSERT_EQ(engine_->AddSecond3(frame.data(), 0), Engine::kMerged);
    const int saturated = Acc(0, kFullResBracketMergeW / 2, kFullResBracketMergeH - 1);
    const std::vector<unsigned char> dark = GreyFrame(150);
    ASSERT_EQ(engine_->AddLast3(dark.data(), 0), Engine::kMerged);
    top[k] = Acc(0, kFullResBracketMergeW / 2, kFullResBracketMergeH - 1);
    EXPECT_NE(top[k], saturated);
  }
  EXPECT_EQ(top[0], top[1]);
}

// The cross-fade of a transition cell by its flagged neighbours (bit 3).
TEST(FullResWeighTransitionCell, SideFlagsShapeTheWeights) {
  struct Case {
    const char* name;
    int flagged[2];  // neighbour (dx, dy) with bit 3, or {9, 9} for none
    int which, row, column;
    int expected;  // of 1000
  };
  const Case cases[] = {
      {"none, exposure 2", {9, 9}, 1, 3, 3, 200},
      {"none, exposure 1", {9, 9}, 0, 3, 3, 800},
      {"previous-row left: PA, r + c + 1 at the far corner", {-1, -1}, 1, 7, 7, 1000},
      {"previous-row left: PA, r + c + 1 at the near corner", {-1, -1}, 1, 0, 0, 200},
      {"previous-row left: PA, r + c + 1 in between", {-1, -1}, 1, 2, 2, 600},
      {"left: PD and PA, c + 1", {-1, 0}, 1, 0, 7, 900},
      {"left: PD and PA, c + 1 at the far corner", {-1, 0}, 1, 7, 7, 900},
      {"next-row left: PD, c + 4 - r", {-1, 1}, 1, 0, 0, 800},
      {"previous row: PA and PB, r + 1", {0, -1}, 1, 7, 0, 900},
      {"next-row right: PC, 7 - r - c", {1, 1}, 1, 4, 4, 600},
      {"next-row right: PC, 7 - r - c, exposure 1", {1, 1}, 0, 6, 6, 800},
  };
  for (const Case& k : cases) {
    uint8_t bytes[3 * Engine::kCellsX] = {};
    const int centre = Engine::kCellsX + 1;
    bytes[centre] = 68;
    if (k.flagged[0] != 9) bytes[centre + k.flagged[1] * Engine::kCellsX + k.flagged[0]] = 136;
    int32_t block[3][64];
    for (auto& plane : block) std::fill_n(plane, 64, 1000);
    Engine::WeighTransitionCell(block, &bytes[centre], k.which);
    for (int c = 0; c < 3; ++c) EXPECT_EQ(block[c][8 * k.row + k.column], k.expected) << k.name;
  }
}

// ---- Masks ---------------------------------------------------------------

TEST_F(FullResBracketMergeTest, MarkSaturatedDropsThinCoresAndRimsTheRest) {
  engine_->limits[0] = engine_->limits[1] = engine_->limits[2] = 1000;
  Fill(500, 500, 500);
  auto set = [&](int x, int y) { engine_->Accumulator(2)[static_cast<size_t>(y) * kFullResBracketMergeW + x] = 2000; };
  set(100, 100);                                        // a single pixel
  for (int x = 300; x < 400; ++x) set(x, 200);          // a line one pixel wide
  for (int y = 500; y < 505; ++y)                       // a 5 x 5 block
    for (int x = 500; x < 505; ++x) set(x, y);
  for (int y = 700; y < 705; ++y)                       // the same by either end of a row
    for (int x = 4; x < 9; ++x) set(x, y), set(kFullResBracketMergeW - 1 - x, y + 100);
  engine_->MarkSaturated();
  const uint8_t* mask = engine_->Mask();
  auto at = [&](int x, int y) { return mask[static_cast<size_t>(y) * kFullResBracketMergeW + x]; };
  for (int d = -4; d <= 4; ++d) {
    EXPECT_EQ(at(100 + d, 100), 0) << d;
    EXPECT_EQ(at(350, 200 + d), 0) << d;
  }
  EXPECT_EQ(at(502, 502), 1);
  EXPECT_EQ(at(501, 501), 1);
  EXPECT_EQ(at(500, 500), 2);  // a corner has an empty diagonal pair
  EXPECT_EQ(at(499, 502), 2);
  EXPECT_EQ(at(497, 502), 2);
  EXPECT_EQ(at(496, 502), 0);
  EXPECT_EQ(at(506, 506), 2);
  EXPECT_EQ(at(507, 507), 0);
  EXPECT_EQ(at(6, 702), 1);
  EXPECT_EQ(at(kFullResBracketMergeW - 7, 802), 1);
  EXPECT_EQ(at(1, 702), 2);
  EXPECT_EQ(at(kFullResBracketMergeW - 2, 802), 2);
}

// Strongly darker pixels inside a saturated core are repaired from the core
// around them, but only after exposure 0.
TEST_F(FullResBracketMergeTest, FixMaskRegionsRepairsOnlyAfterExposureZero) {
  engine_->colour.mergeThreshold = 900;
  Fill(0, 0, 0);
  uint8_t* mask = engine_->Mask();
  std::fill_n(mask, Engine::kPixels, 0);
  for (int y = 100; y < 140; ++y)
    for (int x = 100; x < 140; ++x) {
      const size_t at = static_cast<size_t>(y) * kFullResBracketMergeW + x;
      const bool dark = x >= 117 && x < 123 && y >= 117 && y < 123;
      mask[at] = dark ? 0x15 : 1;
      for (int c = 0; c < 3; ++c) engine_->Accumulator(c)[at] = dark ? 1000 : 50000 + 100 * c;
    }
  const std::vector<unsigned char> frame = GreyFrame(0);
  engine_->FixMaskRegions(frame.data(), 1);
  EXPECT_EQ(Acc(0, 120, 120), 1000);
  EXPECT_EQ(Acc(2, 117, 122), 1000);
  EXPECT_EQ(mask[static_cast<size_t>(120) * kFullResBracketMergeW + 112] & 4, 4);  // the region grew over 5 pixels
  EXPECT_EQ(mask[static_cast<size_t>(120) * kFullResBracketMergeW + 111] & 4, 0);
  engine_->FixMaskRegions(frame.data(), 0);
  for (int c = 0; c < 3; ++c) {
    EXPECT_EQ(Acc(c, 120, 120), 50000 + 100 * c);
    EXPECT_EQ(Acc(c, 117, 122), 50000 + 100 * c);
    EXPECT_EQ(Acc(c, 130, 130), 50000 + 100 * c);
  }
}

// CleanMask: a refused band narrower than the disc is not grown but filled
// from the replaced pixels beside it; a refused pixel without replaced
// neighbours keeps its value (and the fill ends); a refused region holding
// the disc grows into the replaced pixels around it and is filled from its
// rim inwards.
TEST_F(FullResBracketMergeTest, CleanMaskFillsRefusedPixelsFromReplacedOnes) {
  engine_->limits[0] = engine_->limits[1] = engine_->limits[2] = 1000;
  Fill(0, 0, 0);
  uint8_t* mask = engine_->Mask();
  std::fill_n(mask, Engine::kPixels, 0);
  auto put = [&](int x, int y, uint8_t m, int v) {
    const size_t at = static_cast<size_t>(y) * kFullResBracketMergeW + x;
    mask[at] = m;
    for (int c = 0; c < 3; ++c) engine_->Accumulator(c)[at] = static_cast<uint16_t>(v);
  };
  // Replaced pixels (bit 0) at 400 around a refused band 3 pixels wide at
  // 9000 (over the limits).
  for (int y = 100; y < 130; ++y)
    for (int x = 100; x < 130; ++x) put(x, y, (x >= 113 && x < 116) ? 2 : 1, (x >= 113 && x < 116) ? 9000 : 400);
  // A lone refused pixel.
  put(600, 600, 2, 9000);
  // A refused square of 20 x 20 inside replaced pixels.
  for (int y = 300; y < 340; ++y)
    for (int x = 300; x < 340; ++x) {
      const bool refused = x >= 310 && x < 330 && y >= 310 && y < 330;
      put(x, y, refused ? 2 : 1, refused ? 9000 : 400);
    }
  engine_->CleanMask();
  auto at = [&](int x, int y) { return mask[static_cast<size_t>(y) * kFullResBracketMergeW + x]; };
  for (int x = 113; x < 116; ++x) {
    EXPECT_EQ(Acc(1, x, 115), 400) << x;
    EXPECT_EQ(at(x, 115) & 0x20, 0) << x;
    EXPECT_EQ(at(x, 115) & 6, 4) << x;
  }
  EXPECT_EQ(at(112, 115), 1);  // the replaced neighbours stay replaced
  EXPECT_EQ(Acc(1, 600, 600), 9000);
  // Grown by four pixels: those lose bit 0.
  EXPECT_EQ(at(306, 320) & 0x21, 0x20);
  EXPECT_EQ(at(305, 320) & 0x21, 1);
  EXPECT_EQ(Acc(1, 320, 320), 400);  // filled front by front from the rim inwards
}

// Sub-mode bit 0 set: the saturated core is replaced by exposure 0 in
// every cell; a strongly darker spot inside it (something moved) is
// repaired from the replaced core around it after exposure 0.
TEST_F(FullResBracketMergeTest, SaturatedRegionsByMaskWithADarkSpotRepaired) {
  LensModel::Instance()->stitchSubMode = 1;
  Store(2, 0, 136);
  // A square of picture rows and columns from (top, left), `size` wide.
  auto square = [](std::vector<unsigned char>& frame, int top, int left, int size, unsigned char level) {
    for (int p = top; p < top + size; ++p) std::fill_n(frame.begin() + static_cast<size_t>(p) * kFullResBracketMergeW + left, size, level);
  };
  std::vector<unsigned char> middle = GreyFrame(100), dark = GreyFrame(100);
  square(middle, 1000, 1500, 60, 255);
  square(dark, 1000, 1500, 60, 200);
  square(dark, 1027, 1527, 6, 0);
  ASSERT_EQ(engine_->AddReference3(middle.data(), 0), Engine::kMerged);
  ASSERT_EQ(engine_->AddSecond3(middle.data(), 0), Engine::kMerged);
  const int saturated = Acc(1, 1530, kFullResBracketMergeH - 1 - 1030), background = Acc(1, 1400, kFullResBracketMergeH - 1 - 1030);
  ASSERT_GT(saturated, engine_->limits[1]);
  ASSERT_EQ(engine_->AddLast3(dark.data(), 0), Engine::kMerged);
  const int replaced = Acc(1, 1550, kFullResBracketMergeH - 1 - 1050);
  EXPECT_NE(replaced, saturated);
  EXPECT_EQ(Acc(1, 1510, kFullResBracketMergeH - 1 - 1010), replaced);
  for (int p : {1027, 1030, 1032}) EXPECT_EQ(Acc(1, 1530, kFullResBracketMergeH - 1 - p), replaced) << p;
  EXPECT_EQ(Acc(1, 1400, kFullResBracketMergeH - 1 - 1030), background);
}

// ---- Flows and failures --------------------------------------------------

TEST_F(FullResBracketMergeTest, SlotsStartNeutral) {
  const int s = Engine::Slot(3, 17);
  EXPECT_FALSE(engine_->HasRecord(s));
  for (int b = 0; b < 3; ++b) EXPECT_EQ(engine_->BandBlock(b, s)[39], 12.0);
  EXPECT_EQ(engine_->ToneTable(4, s)[1024 + 777], 777);
  EXPECT_EQ(engine_->ToneTable(0, s)[5], 0);
  EXPECT_EQ(engine_->CellBytes(s)[Engine::kCells - 1], 0);
  EXPECT_EQ(engine_->NodeGrid(s)[69], 0.0);
}

// A lens whose records did not all come fails, in both flows, and writes no
// image; the next lens with its records merges.
TEST_F(FullResBracketMergeTest, AMissingRecordFailsTheLens) {
  const std::vector<unsigned char> frame = GreyFrame(100);
  Store(1, 0, 0);  // pair 1 of lens 0 never came
  std::fill(image_.begin(), image_.end(), 0x5A);
  EXPECT_EQ(engine_->AddReference3(frame.data(), 0), Engine::kLensFailed);
  EXPECT_EQ(engine_->AddSecond3(frame.data(), 0), Engine::kLensFailed);
  EXPECT_EQ(engine_->AddLast3(frame.data(), 0), Engine::kLensFailed);
  EXPECT_TRUE(std::all_of(image_.begin(), image_.end(), [](unsigned char b) { return b == 0x5A; }));
  Store(2, 1, 0);
  EXPECT_EQ(engine_->AddReference3(frame.data(), 1), Engine::kMerged);
  EXPECT_EQ(engine_->AddSecond3(frame.data(), 1), Engine::kMerged);
  EXPECT_EQ(engine_->AddLast3(frame.data(), 1), Engine::kMerged);
  EXPECT_NE(image_[0], 0x5A);

  engine_->mergeMode = 3;
  Store(4, 2, 0);  // pair 4 missing
  EXPECT_EQ(engine_->AddExposure6(frame.data(), 2, 5), Engine::kLensFailed);
  EXPECT_EQ(engine_->AddExposure6(frame.data(), 2, 4), Engine::kLensFailed);
}

// The darker exposure over saturated pixels: where it agrees it replaces
// them, where it is far darker (a moving object) the pixels are refused and
// filled; a work list that cannot grow fails the lens without throwing.
TEST_F(FullResBracketMergeTest, ReplacingAndAWorkListThatCannotGrow) {
  std::vector<unsigned char> dark = GreyFrame(255);
  for (int p = 1000; p < 1040; ++p) std::fill_n(dark.begin() + static_cast<size_t>(p) * kFullResBracketMergeW + 1500, 40, 0);
  const std::vector<unsigned char> middle = GreyFrame(255);
  for (int limited = 0; limited < 2; ++limited) {
    engine_.reset(new Engine());
    engine_->output = image_.data();
    Store(2, 0, 136);
    if (limited) engine_->LimitWorkLists(10);
    ASSERT_EQ(engine_->AddReference3(middle.data(), 0), Engine::kMerged);
    ASSERT_EQ(engine_->AddSecond3(middle.data(), 0), Engine::kMerged);
    const int saturated = Acc(1, 10, 10);
    ASSERT_GT(saturated, engine_->limits[1]);
    int result = 0;
    EXPECT_NO_THROW(result = engine_->AddLast3(dark.data(), 0));
    if (limited) {
      EXPECT_EQ(result, Engine::kLensFailed);
      continue;
    }
    EXPECT_EQ(result, Engine::kMerged);
    EXPECT_NE(Acc(1, 10, 10), saturated);  // replaced by exposure 0
    const int replaced = Acc(1, 10, 10);
    // The dark square (picture rows 1000..1039) was refused: its rim filled
    // from the replaced pixels, nothing left black.
    const int y = kFullResBracketMergeH - 1 - 1020;
    EXPECT_EQ(Acc(1, 1501, y), replaced);
    EXPECT_GT(Acc(1, 1520, y), 0);
  }
}

// A shift of a quarter preview pixel puts the samples of exposure 2 half
// way between two frame columns: accumulator column A reads columns A - 1
// and A. One bright chroma sample (frame columns 1600 and 1601) is then met
// half by columns 1600 and 1602 alike, and whole by column 1601.
TEST_F(FullResBracketMergeTest, HalfPixelShiftWeighsNeighbouringChromaSamples) {
  constexpr int kSample = 800;
  const size_t pixels = static_cast<size_t>(kFullResBracketMergeW) * kFullResBracketMergeH;
  for (size_t plane : {size_t{0}, pixels / 4}) {
    std::vector<unsigned char> frame = GreyFrame(128);
    for (int row = 0; row < kFullResBracketMergeH / 2; ++row) frame[pixels + plane + static_cast<size_t>(row) * (kFullResBracketMergeW / 2) + kSample] = 200;
    engine_.reset(new Engine());
    Store(2, 0, 0, 0.25);
    ASSERT_EQ(engine_->AddReference3(frame.data(), 0), Engine::kMerged);
    const int c = plane == 0 ? 0 : 2;  // blue follows Cb, red Cr
    for (int y : {900, 901}) {
      const int before = Acc(c, 2 * kSample, y), whole = Acc(c, 2 * kSample + 1, y), after = Acc(c, 2 * kSample + 2, y);
      const int background = Acc(c, 2 * kSample + 6, y);
      EXPECT_EQ(before, after) << c << " " << y;
      EXPECT_NE(before, background) << c << " " << y;
      EXPECT_NE(before, whole) << c << " " << y;
    }
  }
}

// The warp's cell steps (sampling, tables, replacing) are built twice, plain
// and for processors with AVX2: both give the same lens, byte for byte, on
// textured frames with shifts in fractions of a pixel, cells that leave the
// frame, border cells, and a darker exposure clamped at the border (its
// weights extrapolate), replacing pixel by pixel and by regions.
TEST_F(FullResBracketMergeTest, PlainAndAvx2SamplingGiveTheSameLens) {
  if (!__builtin_cpu_supports("avx2")) GTEST_SKIP() << "no AVX2";
  namespace layout = hdr_merge_params;
  std::mt19937 random(5);
  uint32_t state = 3;
  auto textured = [&](int low, int span) {
    std::vector<unsigned char> frame = GreyFrame(0);
    for (unsigned char& v : frame) {
      state = state * 1664525u + 1013904223u;
      v = static_cast<unsigned char>(low + (state >> 16) % span);
    }
    return frame;
  };
  const std::vector<unsigned char> bright = textured(120, 136), middle = textured(40, 200), dark = textured(0, 90);
  std::vector<unsigned char> records[2];
  for (int q = 0; q < 2; ++q) {
    records[q] = NeutralRecord(0);
    std::vector<double> blocks(3 * layout::kBands);
    std::uniform_real_distribution<double> shift(-3.0, 3.0);
    for (double& b : blocks) b = 12.0 + shift(random);
    // The darker exposure's rows near the top come from far outside the frame.
    if (q == 1)
      for (int band = 30; band < layout::kBands; ++band) blocks[2 * layout::kBands + band] += 40000.0;
    std::memcpy(records[q].data(), blocks.data(), blocks.size() * sizeof(double));
    unsigned char* cells = records[q].data() + layout::kCellOffset;
    for (int i = 0; i < layout::kCells; ++i) cells[i] = static_cast<unsigned char>(68 * (random() % 3));
  }
  // Sub-mode 0 replaces saturated pixels one by one, sub-mode 1 by regions.
  for (int subMode = 0; subMode < 2; ++subMode) {
    LensModel::Instance()->stitchSubMode = subMode;
    std::vector<unsigned char> lens[2];
    for (int portable = 0; portable < 2; ++portable) {
      engine_.reset(new Engine());
      engine_->output = image_.data();
      engine_->UsePortableLanes(portable != 0);
      for (int q = 0; q < 2; ++q) engine_->StoreMergeParams(records[q].data(), q, 0);
      ASSERT_EQ(engine_->AddReference3(bright.data(), 0), Engine::kMerged);
      ASSERT_EQ(engine_->AddSecond3(middle.data(), 0), Engine::kMerged);
      ASSERT_EQ(engine_->AddLast3(dark.data(), 0), Engine::kMerged);
      for (int c = 0; c < 3; ++c) {
        const auto* a = reinterpret_cast<const unsigned char*>(engine_->Accumulator(c));
        lens[portable].insert(lens[portable].end(), a, a + 2 * Engine::kPixels);
      }
      lens[portable].insert(lens[portable].end(), engine_->Mask(), engine_->Mask() + Engine::kPixels);
      const uint8_t* cells = engine_->CellBytes(Engine::Slot(0, 0));
      lens[portable].insert(lens[portable].end(), cells, cells + Engine::kCells);
      lens[portable].insert(lens[portable].end(), image_.begin(), image_.end());
    }
    EXPECT_TRUE(lens[0] == lens[1]) << "sub-mode " << subMode;
  }
}

}  // namespace
