/*
 * Fuses synthetic pairs of images and checks what a pass leaves behind: tone tables, difference
 * grid, cell costs, cell marks and the rewritten planes. Most tests render one radiance with two
 * gains, so the relation between images A and B is known beforehand, then call Fuse and read the
 * results through planes->fusion. A pass changes the planes in place, so a test that needs the
 * input must copy it before Fuse. The tests of the preview fixture share two full-size passes and
 * only read them; the others build their own planes.
 */
#include "stitch/render/HdrFusion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "tests/support/FusionPlanes.h"

namespace {

using testsupport::FusionPlanes;

// The width is exactly 51 tiles of 32 pixels, while the height is 38 tiles plus 8 rows. Those 8
// spare rows are what the test of the last rows needs, so another height must also leave a
// remainder.
constexpr int kHdrFusionWidth = 1632;
constexpr int kHeight = 1224;
// Covers bits 16 to 19 of a cell mark; a cell counts as free of ghosts only if all four are zero.
constexpr uint32_t kGhostBits = 0xF0000;

// Both images come from the same radiance, so they differ only by gainA / gainB, apart from the
// rounding and clipping of the rendering. No pass has run yet when the pair is returned.
std::unique_ptr<FusionPlanes> MakePair(int width, int height, const FusionPlanes::Radiance& radiance,
                                       double gainA, double gainB) {
  auto planes = std::make_unique<FusionPlanes>(width, height);
  planes->Render(planes->a, radiance, gainA);
  planes->Render(planes->b, radiance, gainB);
  return planes;
}

// A negative index must read entry 0 of its table instead of memory in front of it. It is checked
// just below zero and far below, at -1024.
void ExpectNegativeEntriesRepeatZero(const HdrFusion& fusion) {
  for (int t = 0; t < 6; ++t) {
    EXPECT_EQ(fusion.Tone(t, -1), fusion.Tone(t, 0)) << "table " << t;
    EXPECT_EQ(fusion.Tone(t, -1024), fusion.Tone(t, 0)) << "table " << t;
  }
}

// The forward maps start at the working value of black plus 1/8 display
// level (7 or 8): the display table is floored at 1 there.
bool TablesAreIdentity(const HdrFusion& fusion, int below) {
  // Tables 0 to 2 are the forward maps of the three channels and 3 to 5 the inverse ones, which
  // are checked from 0. The bound `below` is exclusive, so callers can pass the clip level itself.
  for (int t = 0; t < 6; ++t) {
    for (int v = t < 3 ? 8 : 0; v < below; ++v) {
      if (fusion.Tone(t, v) != v) return false;
    }
  }
  return true;
}

// Knee of a forward map entry t at v and of an inverse entry i at v.
int KneeForward(int v, int t, int lc) { return t < lc ? int(int64_t(lc + v - t) * t / lc) : v; }
// Equals v + (i - v) * v / lc before truncation, so the weight of i grows with v. With lc = 2515,
// v = 1000 and i = 870 it gives 2385 * 1000 / 2515 = 948. The forward knee instead takes its
// weight from the mapped value t.
int KneeInverse(int v, int i, int lc) { return v < lc ? int((int64_t(i) + lc - v) * v / lc) : v; }

// The sizes must be known from the dimensions alone, so that a caller can allocate the export
// block before a pass. A cell covers 4 x 4 pixels with a border of two cells on each side: 1632 /
// 4 + 4 = 412 and 1224 / 4 + 4 = 310.
TEST(HdrFusionRecord, SizesAndExportSizeBeforeAnyPass) {
  ColorProcessParams params;
  auto fusion = std::make_unique<HdrFusion>(&params, kHdrFusionWidth, kHeight);
  EXPECT_EQ(fusion->CellsX(), 412);
  EXPECT_EQ(fusion->CellsY(), 310);
  EXPECT_EQ(fusion->Cells(), 127720);
  EXPECT_EQ(fusion->ExportSize(), 373000);
  // Six tables of 32768 bytes, one byte per cell, and three planes of 52 x 39 doubles (48672
  // bytes). The grid's share is counted although Grid() is still null.
  EXPECT_EQ(fusion->ExportSize(), 196608 + 127720 + 48672);
  EXPECT_EQ(fusion->Grid(), nullptr);
  EXPECT_EQ(HdrFusion::CellWorkWords(kHdrFusionWidth, kHeight) * 4, 4087040u);
  EXPECT_EQ(HdrFusion::CellCostValues(kHdrFusionWidth, kHeight) * 2, 255440u);
}

// One combination of pass parameters with the clip level and fit length it must select.
struct PassClassCase {
  int direction, step, mergeMode;
  int clipLevel, fitLength;
};

TEST(HdrFusionTone, ClipLevelAndFitLengthFollowThePass) {
  const PassClassCase cases[] = {
      {1, 2, 0, 1903, 15}, {1, 1, 0, 2515, 20}, {1, 5, 4, 2515, 20}, {0, 2, 1, 3271, 25},
      {0, 1, 3, 3271, 25}, {0, 2, 2, 4204, 32}, {0, 5, 3, 5354, 40}, {0, 1, 4, 3271, 25},
      {0, 3, 4, 4204, 32}, {0, 2, 4, 6770, 52},
  };
  auto planes = MakePair(64, 64, FusionPlanes::Uniform(100), 1.0, 1.0);
  // All ten passes run on the same record, so a level kept from the pass before would show up as a
  // mismatch. Merge mode 4 shows that the mode alone does not decide: with direction 0, steps 1, 3
  // and 2 give 3271, 4204 and 6770.
  for (const PassClassCase& c : cases) {
    ASSERT_TRUE(planes->Fuse(c.direction, c.step, c.mergeMode));
    EXPECT_EQ(planes->fusion->LastPass().clipLevel, c.clipLevel) << c.direction << c.step << c.mergeMode;
    EXPECT_EQ(planes->fusion->LastPass().fitLength, c.fitLength) << c.direction << c.step << c.mergeMode;
  }
  // ClipLevel takes the pass class as a single set bit, so 1 << i walks through the six classes in
  // order of rising level.
  const int levels[] = {1903, 2515, 3271, 4204, 5354, 6770};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(planes->fusion->ClipLevel(1 << i), levels[i]);
}

// One image size and gain, with the relation the pass must find between the two images. The sizes
// are chosen to fall on either side of the sample thresholds, so changing one can move a case to
// another branch.
struct ToneCase {
  const char* name;
  int width, height;
  bool uniform;
  double gain;          // of image A over image B
  int globalRatio;      // expected m, 0: about 4096 x gain
  bool identity;        // tables are the identity below Lc
  bool fitted;
};

TEST(HdrFusionTone, RelationCases) {
  const ToneCase cases[] = {
      {"identical", 512, 256, false, 1.0, 4096, true, true},
      {"fewer than 20002 samples above bin 0", 512, 512, false, 1.15, 4096, false, true},
      {"enough samples", 1024, 512, false, 1.15, 0, false, true},
      {"no bin with 501 samples", 64, 64, false, 1.15, 4096, true, false},
      {"one set bin", 256, 256, true, 1.15, 4096, false, false},
  };
  for (const ToneCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto radiance = c.uniform ? FusionPlanes::Uniform(120) : FusionPlanes::Texture(3);
    auto planes = MakePair(c.width, c.height, radiance, c.gain, 1.0);
    ASSERT_TRUE(planes->Fuse(1, 1, 0));
    const HdrFusion::PassInfo& info = planes->fusion->LastPass();
    for (int ch = 0; ch < 3; ++ch) {
      if (c.globalRatio) {
        // Ratios are fixed point with 4096 as 1.0. With too few samples the global ratio must stay
        // at exactly 4096 even though the gain is 1.15, hence the strict comparison.
        EXPECT_EQ(info.globalRatio[ch], c.globalRatio);
      } else {
        // A gain of 1.15 is 4710.4 in this scale; the tolerance of 25 allows about half a percent
        // for rounding in the rendered samples.
        EXPECT_NEAR(info.globalRatio[ch], 4096 * c.gain, 25);
      }
      EXPECT_EQ(info.fitted[ch], c.fitted);
    }
    // Identity and fit are separate results: the case with one set bin has no fit, yet its tables
    // still bend because the bin's ratio is used.
    EXPECT_EQ(TablesAreIdentity(*planes->fusion, info.clipLevel), c.identity);
    if (c.uniform) {
      // One set bin: no fit, and the gap filling spreads it over all bins.
      for (int k = 0; k < 64; ++k) EXPECT_EQ(info.binRatio[0][k], info.binRatio[0][0]);
      EXPECT_NEAR(info.binRatio[0][0], 4096 * c.gain, 25);
    }
    ExpectNegativeEntriesRepeatZero(*planes->fusion);
  }
}

// Two full-size passes shared by the tests below: identical images, and
// image A brighter than B by a known gain.
class HdrFusionPreview : public ::testing::Test {
protected:
  static constexpr double kGain = 1.15;

  // The passes run once for the whole suite because full-size images are costly. The raw pointers
  // own their objects until TearDownTestSuite, and tests must not modify them, since later tests
  // read the same data.
  static void SetUpTestSuite() {
    identical_ = MakePair(kHdrFusionWidth, kHeight, FusionPlanes::Texture(11), 1.0, 1.0).release();
    ASSERT_TRUE(identical_->Fuse(1, 1, 0));
    gain_ = MakePair(kHdrFusionWidth, kHeight, FusionPlanes::Texture(11), kGain, 1.0).release();
    // Copied before Fuse, which overwrites plane A; taken afterwards it would make the comparison
    // of unchanged rows meaningless.
    originalA_ = new std::vector<uint16_t>(gain_->a);
    ASSERT_TRUE(gain_->Fuse(1, 1, 0));
  }
  static void TearDownTestSuite() {
    delete identical_;
    delete gain_;
    delete originalA_;
  }

  static FusionPlanes* identical_;
  static FusionPlanes* gain_;
  static std::vector<uint16_t>* originalA_;
};

FusionPlanes* HdrFusionPreview::identical_ = nullptr;
FusionPlanes* HdrFusionPreview::gain_ = nullptr;
std::vector<uint16_t>* HdrFusionPreview::originalA_ = nullptr;

TEST_F(HdrFusionPreview, IdenticalImagesGiveIdentityZeroGridEvenCostsAndNoGhosts) {
  const HdrFusion& fusion = *identical_->fusion;
  EXPECT_TRUE(TablesAreIdentity(fusion, fusion.LastPass().clipLevel));
  for (int c = 0; c < 3; ++c) EXPECT_EQ(fusion.LastPass().globalRatio[c], 4096);
  for (int i = 0; i < 3 * fusion.GridPlane(); ++i) ASSERT_NEAR(fusion.Grid()[i], 0.0, 1e-6) << i;
  // Covers the cells inside whole tiles, without the border of two: 1224 / 32 * 8 = 304 rows, so
  // cy runs from 2 to 305. The division must come first, as it drops the 8 rows below the last
  // tile, whose cost differs.
  for (int cy = 2; cy < 2 + kHeight / 32 * 8; ++cy) {
    for (int cx = 2; cx < 2 + kHdrFusionWidth / 4; ++cx) {
      ASSERT_EQ(identical_->Cost(cx, cy), 1040) << cx << "," << cy;
      ASSERT_EQ(identical_->Mark(cx, cy) & kGhostBits, 0u) << cx << "," << cy;
    }
  }
  ExpectNegativeEntriesRepeatZero(fusion);
}

TEST_F(HdrFusionPreview, KnownGainIsRecoveredInForwardAndInverseTables) {
  const HdrFusion& fusion = *gain_->fusion;
  const int lc = fusion.LastPass().clipLevel;
  int worstForward = 0, worstInverse = 0;
  for (int c = 0; c < 3; ++c) {
    // Levels the texture covers in both images (display about 10 to 235).
    for (int v = 300; v < 2000; ++v) {
      // The expected entry is v converted to display level, back to a working value with the gain,
      // then bent by the knee. If v = 1000 became t = 1150, lc = 2515 would give (2515 + 1000 -
      // 1150) * 1150 / 2515 = 1081.
      const int forward = KneeForward(v, gain_->Working(gain_->Display(v), kGain), lc);
      const int inverse = KneeInverse(v, gain_->Working(gain_->Display(v), 1.0 / kGain), lc);
      worstForward = std::max(worstForward, std::abs(fusion.Tone(c, v) - forward));
      worstInverse = std::max(worstInverse, std::abs(fusion.Tone(3 + c, v) - inverse));
    }
  }
  // The worst errors go into the test report, so a drift can be seen while it is still within the
  // limit of 4.
  RecordProperty("worst_forward_error", worstForward);
  RecordProperty("worst_inverse_error", worstInverse);
  EXPECT_LE(worstForward, 4);
  EXPECT_LE(worstInverse, 4);
  ExpectNegativeEntriesRepeatZero(fusion);
}

// From the clip level on both maps are the identity, so a value of image A
// at or above the clip level still is after mapping.
TEST_F(HdrFusionPreview, BothMapsAreTheIdentityFromTheClipLevelOn) {
  const HdrFusion& fusion = *gain_->fusion;
  const int lc = fusion.LastPass().clipLevel;
  // Without this check the loop below would also pass if the tables were the identity everywhere.
  ASSERT_NE(fusion.Tone(3, lc - 400), lc - 400);  // the gain bends the maps below the clip level
  for (int t = 0; t < 6; ++t)
    for (int v = lc; v < 15360; ++v) ASSERT_EQ(fusion.Tone(t, v), v) << "table " << t << " at " << v;
}

TEST_F(HdrFusionPreview, LastRowsBelowTheTilesKeepTheirValuesAndCost) {
  bool changedAbove = false;
  for (int c = 0; c < 3; ++c) {
    // Starts 8 rows above the end of the last tile, 38 * 32 = 1216. Rows 1208 to 1215 must show at
    // least one change, which proves that the pass did map the image right up to that edge.
    for (int y = 1208; y < kHeight; ++y) {
      for (int x = 0; x < kHdrFusionWidth; ++x) {
        // Planes are stored one after the other, each row by row without padding.
        size_t i = size_t(c) * kHdrFusionWidth * kHeight + size_t(y) * kHdrFusionWidth + x;
        if (y >= 1216) {
          ASSERT_EQ(gain_->a[i], (*originalA_)[i]) << x << "," << y;
        } else {
          changedAbove |= gain_->a[i] != (*originalA_)[i];
        }
      }
    }
  }
  EXPECT_TRUE(changedAbove);
  for (int cx = 0; cx < 412; ++cx) {
    // Cell rows 306 and 307 hold pixel rows 1216 to 1223, as (1216 / 4) + 2 = 306. They keep the
    // cost 1024, while row 305, the last inside a tile, has at least 1040.
    EXPECT_EQ(gain_->Cost(cx, 306), 1024);
    EXPECT_EQ(gain_->Cost(cx, 307), 1024);
  }
  EXPECT_GE(gain_->Cost(100, 305), 1040);
}

TEST_F(HdrFusionPreview, ExportWritesTablesCellBytesAndGridAndRepeats) {
  const HdrFusion& fusion = *gain_->fusion;
  const int size = fusion.ExportSize();
  ASSERT_EQ(size, 373000);
  // The two blocks start with different fill bytes, so a byte the export skips would differ
  // between them. The 16 bytes past the end detect writing beyond ExportSize.
  std::vector<uint8_t> first(size + 16, 0xA5), second(size + 16, 0x5A);
  fusion.ExportTables(first.data());
  fusion.ExportTables(second.data());
  EXPECT_TRUE(std::equal(first.begin(), first.begin() + size, second.begin()));
  for (int i = size; i < size + 16; ++i) ASSERT_EQ(first[i], 0xA5);

  for (int t = 0; t < 6; ++t) {
    for (int i = 0; i < HdrFusion::kTableSize; ++i) {
      const size_t at = size_t(t) * 32768 + 2 * i;
      // Entries are stored low byte first, and each table takes 16384 entries of two bytes.
      ASSERT_EQ(first[at] | first[at + 1] << 8, fusion.ToneTable(t)[i]) << t << "," << i;
    }
  }
  const uint8_t* cells = first.data() + 196608;
  const uint32_t* marks = fusion.Marks();
  for (int i = 0; i < 127720; ++i) {
    // Bits 12 to 15 of the mark are spread over a byte by the factor 17, so 4 becomes 68 and 8
    // becomes 136. The next check therefore also says that no two of these bits are set together.
    ASSERT_EQ(cells[i], ((marks[i] >> 12) & 15) * 17) << i;
    ASSERT_TRUE(cells[i] == 0 || cells[i] == 68 || cells[i] == 136) << i;
  }
  ASSERT_EQ(fusion.GridCols(), 52);
  ASSERT_EQ(fusion.GridRows(), 39);
  EXPECT_EQ(std::memcmp(first.data() + 196608 + 127720, fusion.Grid(), 48672), 0);
}

// Adds a slowly varying offset of 1 to 7 levels to image B, which no single ratio describes. After
// the pass the planes must differ by less than one level on average.
TEST(HdrFusionGrid, SmoothOffsetIsAbsorbedByTheGrid) {
  auto planes = MakePair(768, 768, FusionPlanes::Texture(5), 1.0, 1.0);
  double offsetTotal = 0;
  for (int c = 0; c < 3; ++c) {
    for (int y = 0; y < 768; ++y) {
      for (int x = 0; x < 768; ++x) {
        int offset = int(std::lround(4.0 + 3.0 * std::sin(x / 120.0) * std::cos(y / 170.0)));
        planes->Set(planes->b, x, y, c, planes->Get(planes->b, x, y, c) + offset);
        offsetTotal += offset;
      }
    }
  }
  ASSERT_TRUE(planes->Fuse(1, 1, 0));
  double difference = 0;
  for (size_t i = 0; i < planes->a.size(); ++i) difference += std::abs(int(planes->a[i]) - int(planes->b[i]));
  const double count = double(planes->a.size());
  RecordProperty("mean_offset_x1000", int(1000 * offsetTotal / count));
  RecordProperty("mean_residual_x1000", int(1000 * difference / count));
  // Guards the setup: the residual below says something only if the offset put in was clearly
  // larger.
  EXPECT_GT(offsetTotal / count, 3.5);
  EXPECT_LT(difference / count, 1.0);
}

// A constant level difference, A minus B, and the grid value it must produce.
struct DifferenceCase {
  int difference;
  double centre;  // expected value of node (4, 4)
};

TEST(HdrFusionGrid, DifferenceOf127CountsAnd128DoesNot) {
  for (const DifferenceCase& c : {DifferenceCase{127, 127.0}, DifferenceCase{128, 0.0}, DifferenceCase{-127, -127.0}}) {
    SCOPED_TRACE(c.difference);
    auto planes = std::make_unique<FusionPlanes>(256, 256);
    // Level ratios outside the ratio window: the tables stay the identity.
    planes->Square(planes->a, 0, 0, 256, 400);
    // Image B gets 273, 272 or 527 against 400 in A. A difference beyond the limit is dropped, not
    // clamped, so at 128 the node stays 0 instead of reaching 127.
    planes->Square(planes->b, 0, 0, 256, 400 - c.difference);
    ASSERT_TRUE(planes->Fuse(1, 1, 0));
    const HdrFusion& fusion = *planes->fusion;
    ASSERT_TRUE(TablesAreIdentity(fusion, fusion.LastPass().clipLevel));
    for (int plane = 0; plane < 3; ++plane) {
      // Nodes are 32 pixels apart, so node (4, 4) lies at pixel (128, 128), the middle of the
      // image, away from effects of the border.
      EXPECT_NEAR(fusion.Grid()[plane * fusion.GridPlane() + 4 * fusion.GridCols() + 4], c.centre, 0.01);
    }
  }
}

TEST(HdrFusionGrid, NodeWithFewerThan49SamplesStartsEmptyAndIsSolved) {
  // Offsets of 100 everywhere; inside the window of node (4, 4) image A is
  // clipped except at `kept` lattice samples, which carry an offset of -120.
  for (int kept : {48, 49}) {
    SCOPED_TRACE(kept);
    auto planes = std::make_unique<FusionPlanes>(256, 256);
    planes->Square(planes->a, 0, 0, 256, 400);
    planes->Square(planes->b, 0, 0, 256, 300);
    // The square spans 112 to 144, which is 16 pixels either side of the node at 128. Its value
    // 3000 is above this pass's clip level of 2515, so these samples do not count.
    planes->Square(planes->a, 112, 112, 33, 3000);
    int placed = 0;
    // Steps of 4 from 116 to 140 give 7 x 7 = 49 positions; with 48 the last one stays clipped.
    // The offset of -120 is still within the limit of 127, so only the number of samples decides.
    for (int y = 116; y <= 140; y += 4) {
      for (int x = 116; x <= 140 && placed < kept; x += 4, ++placed) {
        for (int c = 0; c < 3; ++c) {
          planes->Set(planes->a, x, y, c, 400);
          planes->Set(planes->b, x, y, c, 520);
        }
      }
    }
    ASSERT_TRUE(planes->Fuse(1, 1, 0));
    const HdrFusion& fusion = *planes->fusion;
    ASSERT_TRUE(TablesAreIdentity(fusion, fusion.LastPass().clipLevel));
    const double node = fusion.Grid()[4 * fusion.GridCols() + 4];
    RecordProperty(kept == 48 ? "node_48" : "node_49", int(node * 100));
    if (kept == 48) {
      // An empty node is filled in from its neighbours, which all carry 100. With 49 samples its
      // own -120 enters the solution and pulls the value clearly lower.
      EXPECT_NEAR(node, 100.0, 1.0);
    } else {
      EXPECT_LT(node, 95.0);
    }
  }
}

TEST(HdrFusionGrid, SecondPassOfTheSameSizeReusesTheGridBuffer) {
  auto planes = MakePair(256, 256, FusionPlanes::Texture(2), 1.0, 1.0);
  ASSERT_TRUE(planes->Fuse(1, 1, 0));
  const double* grid = planes->fusion->Grid();
  ASSERT_NE(grid, nullptr);
  // A 256 x 256 image has 9 x 9 = 81 nodes per plane. Half as much again is reserved, and 3 * 81 *
  // 1.5 = 364.5 is cut to 364 values.
  EXPECT_EQ(planes->fusion->GridCapacity(), int(3 * 81 * 1.5));
  // Uses other pass parameters on purpose: reuse of the buffer depends on the size of the grid,
  // not on the kind of pass.
  ASSERT_TRUE(planes->Fuse(0, 2, 2));
  EXPECT_EQ(planes->fusion->Grid(), grid);
  EXPECT_EQ(planes->fusion->GridCapacity(), int(3 * 81 * 1.5));
  planes->fusion->FreeGrid();
  EXPECT_EQ(planes->fusion->Grid(), nullptr);
  EXPECT_EQ(planes->fusion->GridCapacity(), 0);
}

// A record keeps its pass tables between passes: a pass after another one,
// with other images and another tone exponent, gives what a fresh record
// gives.
TEST(HdrFusionPass, ARecordThatRanBeforeGivesWhatAFreshRecordGives) {
  auto used = MakePair(1024, 512, FusionPlanes::Texture(5), 0.85, 1.0);
  ASSERT_TRUE(used->Fuse(1, 1, 0));
  auto fresh = MakePair(1024, 512, FusionPlanes::Texture(7), 1.15, 1.0);
  // The planes must be copied before fresh->Fuse, which would otherwise hand over images that are
  // already mapped.
  used->a = fresh->a;
  used->b = fresh->b;
  used->params.firstFactor = fresh->params.firstFactor = 0.32;
  ASSERT_TRUE(used->Fuse(1, 1, 0));
  ASSERT_TRUE(fresh->Fuse(1, 1, 0));
  // Makes sure the comparison covers the fitted path in all three channels, where values left from
  // the earlier pass could do harm.
  for (int c = 0; c < 3; ++c) EXPECT_TRUE(fresh->fusion->LastPass().fitted[c]) << c;
  const int size = fresh->fusion->ExportSize();
  std::vector<uint8_t> expected(size), actual(size);
  fresh->fusion->ExportTables(expected.data());
  used->fusion->ExportTables(actual.data());
  EXPECT_TRUE(expected == actual);
  EXPECT_TRUE(fresh->a == used->a);
  EXPECT_TRUE(fresh->b == used->b);
}

TEST(HdrFusionMarks, OneClippedPixelMarksItsCellAboveTheReference) {
  auto planes = MakePair(64, 64, FusionPlanes::Uniform(100), 1.0, 1.0);
  // Pixel (21, 9) lies in cell (21 / 4 + 2, 9 / 4 + 2) = (7, 4), and (41, 41) in cell (12, 12). A
  // value equal to the clip level counts as clipped, and one channel is enough.
  planes->Set(planes->a, 21, 9, 1, 2515);   // Lc of this pass
  planes->Set(planes->a, 41, 41, 0, 2514);  // just below
  ASSERT_TRUE(planes->Fuse(1, 1, 0));
  ASSERT_EQ(planes->fusion->LastPass().clipLevel, 2515);
  EXPECT_EQ(planes->Mark(7, 4) & HdrFusion::kClipMark, HdrFusion::kClipMark);
  EXPECT_EQ(planes->Mark(12, 12) & HdrFusion::kClipMark, 0u);
}

TEST(HdrFusionMarks, BelowTheReferenceSevenClippedPixelsOf16MarkTheCell) {
  for (int clipped : {6, 7}) {
    SCOPED_TRACE(clipped);
    auto planes = MakePair(64, 64, FusionPlanes::Uniform(100), 1.0, 1.0);
    // Fills cell (7, 4) row by row: seven pixels are its first row of four and three of the
    // second.
    for (int i = 0; i < clipped; ++i) planes->Set(planes->a, 20 + i % 4, 8 + i / 4, 2, 3271);
    ASSERT_TRUE(planes->Fuse(0, 1, 0));
    ASSERT_EQ(planes->fusion->LastPass().clipLevel, 3271);
    EXPECT_EQ(planes->Mark(7, 4) & HdrFusion::kClipMark, clipped >= 7 ? HdrFusion::kClipMark : 0u);
  }
}

TEST(HdrFusionMarks, MovedSquareGetsStrongGhostMarksAroundItOnly) {
  auto planes = MakePair(320, 256, FusionPlanes::Texture(9), 1.0, 1.0);
  const int dark = planes->Working(30);
  planes->Square(planes->a, 96, 96, 32, dark);
  planes->Square(planes->b, 160, 96, 32, dark);
  ASSERT_TRUE(planes->Fuse(1, 1, 0));
  // Cells of the two squares: columns 26..33 and 42..49, rows 26..33.
  auto inSquare = [](int cx, int cy, int margin) {
    bool row = cy >= 26 - margin && cy <= 33 + margin;
    return row && ((cx >= 26 - margin && cx <= 33 + margin) || (cx >= 42 - margin && cx <= 49 + margin));
  };
  const HdrFusion& fusion = *planes->fusion;
  int strong = 0;
  for (int cy = 0; cy < fusion.CellsY(); ++cy) {
    for (int cx = 0; cx < fusion.CellsX(); ++cx) {
      const uint32_t mark = planes->Mark(cx, cy);
      // A margin of -1 leaves the inner 6 x 6 cells of each square, which must all be marked. The
      // ring up to three cells outside may go either way, and beyond it no ghost bit may be set.
      if (inSquare(cx, cy, -1)) {
        EXPECT_TRUE(mark & HdrFusion::kGhostStrong) << cx << "," << cy;
      } else if (!inSquare(cx, cy, 3)) {
        EXPECT_EQ(mark & kGhostBits, 0u) << cx << "," << cy;
      }
      if (mark & HdrFusion::kGhostStrong) {
        ++strong;
        // A strong ghost mark must come with the complete kClipLike mask, not just part of it.
        EXPECT_EQ(mark & HdrFusion::kClipLike, HdrFusion::kClipLike);
      }
    }
  }
  // Two squares with 36 inner cells each; this also fails if the loop never reached them.
  EXPECT_GE(strong, 2 * 36);
}

// Below 32 rows nothing is mapped; the writing still copies the cells that
// lie inside the image (none at height 0).
TEST(HdrFusionPass, HeightsBelow32AreNotMapped) {
  for (int height : {16, 0}) {
    SCOPED_TRACE(height);
    auto planes = MakePair(64, height, FusionPlanes::Texture(4), 1.1, 1.0);
    const std::vector<uint16_t> a = planes->a, b = planes->b;
    ASSERT_TRUE(planes->Fuse(1, 1, 0));
    EXPECT_EQ(planes->a, a);
    // Image B ends up equal to the original A although the gains differ, which shows that the
    // copying ran without any mapping.
    EXPECT_EQ(planes->b, a);
    for (int i = 0; i < planes->fusion->Cells(); ++i) ASSERT_EQ(planes->fusion->CellCost()[i], 1024);
    std::vector<uint8_t> block(planes->fusion->ExportSize());
    // The export must also work on these small sizes, including height 0; only that it completes
    // is tested here.
    planes->fusion->ExportTables(block.data());
  }
}

}  // namespace
