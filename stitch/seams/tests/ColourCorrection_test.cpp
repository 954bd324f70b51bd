/*
 * Exercises the colour-correction stage from its small arithmetic helpers up to a complete run.
 * Synthetic lens cells with known chroma or a known cast go in, and the tests compare the
 * resulting cast points, chroma maps and gains with values derived by hand. Results are read back
 * from the job singletons: the context holds the gains, tone curves and template block, and the
 * tables hold the chroma maps. Tests therefore set the white balance mode and reset old gains
 * before an estimate. The last test saves a template, rebuilds the singletons and replays it.
 */
#include "stitch/seams/ColourCorrection.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <string>
#include <vector>

#include "stitch/core/LensPose.h"
#include "stitch/core/StitchContext.h"
#include "stitch/core/StitchTemplate.h"
#include "stitch/engine/LensCellGrid.h"
#include "stitch/engine/PanoCellGrid.h"
#include "stitch/engine/JobSingletons.h"
#include "stitch/seams/ColourArithmetic.h"
#include "stitch/engine/StitchTables.h"
#include "stitch/seams/tests/ColourStageTest.h"

namespace {

namespace flag = lens_cell_flags;
using Points = ColourCorrection::CastPoints;

// A panorama grid without wrap and lenses whose windows cover it cell for
// cell (window cell (c, r) shows panorama cell (c, r)); cells are placed
// across the lens image so that every 4 x 4 region of it holds cells.
struct CellRig {
  PanoCellGrid grid;
  // One pose serves every window and is declared before them, so it outlives the windows built
  // with its raw pointer.
  std::unique_ptr<LensPose> pose;
  std::vector<std::unique_ptr<LensCellGrid>> lenses;

  CellRig(int lensCount, int columns, int rows) {
    grid.columns = columns;
    grid.rows = rows;
    grid.realColumns = -1;
    grid.cells.assign(static_cast<size_t>(columns) * rows, PanoCell());
    // The cast search looks at this row to decide how many rows it may count, so it must match the
    // grid height.
    grid.contentBox.lastRow = static_cast<int16_t>(rows - 1);
    const double position[3] = {0, 0, 0}, range[4] = {-1, 0, 1, 3};
    // No projection is needed, because the source positions are filled in below by formula.
    pose = std::make_unique<LensPose>(nullptr, position, 0.0, 1.5707963267949, 0.0, range);
    for (int i = 0; i < lensCount; ++i) {
      auto window = std::make_unique<LensCellGrid>(pose.get(), i, &grid);
      window->width = columns;
      window->height = rows;
      window->cells.assign(static_cast<size_t>(columns) * rows, LensCell{});
      for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c) {
          LensCell& cell = window->At(c, r);
          // Source positions are stored in units of 1/32 pixel of a 1600 x 1200 image, taken at
          // the cell centre: column 0 of 40 lies at pixel 20 and is stored as 640.
          cell.srcX = static_cast<int32_t>((c + 0.5) / columns * 1600 * 32);
          cell.srcY = static_cast<int32_t>((r + 0.5) / rows * 1200 * 32);
        }
      lenses.push_back(std::move(window));
    }
  }

  // The pointers are borrowed, so the rig has to live as long as the ColourCorrection that
  // receives them.
  std::vector<LensCellGrid*> Lenses() {
    std::vector<LensCellGrid*> out;
    for (auto& lens : lenses) out.push_back(lens.get());
    return out;
  }

  // Panorama cell (c, r) covered and owned by lens 0, inside its image.
  void Own(int c, int r) {
    PanoCell& cell = grid.At(c, r);
    cell.flags |= 1u;
    // Points into the lens's cell vector. Colours written to that lens cell later are seen through
    // the panorama cell, but resizing the vector would leave the pointer dangling.
    cell.ownerCell = &lenses[0]->At(c, r);
    cell.ownerCell->flags |= flag::kValid | flag::kInside;
  }
};

// Adds conversions between linear colour, normalised chroma and stored cell codes to the common
// colour stage fixture. Channels are ordered blue, green, red throughout.
class ColourCorrectionTest : public ColourStageTest {
protected:
  void SetUp() override {
    ColourStageTest::SetUp();
    // Factors of 1 drop out of the gain formula, so estimated gains depend on the cell colours
    // alone unless a test sets other factors.
    for (int k = 0; k < 3; ++k) tables_->vignetStartMean[k] = tables_->whiteBalance[k] = 1.0;
  }

  // Takes linear values, rounds them to integers and encodes them through the tables, so reading a
  // colour back gives it only to within the code's precision.
  void SetColour(LensCell& cell, double b, double g, double r) const {
    const double lin[3] = {b, g, r};
    for (int k = 0; k < 3; ++k)
      cell.colour[k] = colour_math::LinearToCode(*tables_, static_cast<int64_t>(std::llround(lin[k])));
  }
  // A colour of luma y and normalised chroma (cb, cr).
  void SetChroma(LensCell& cell, double y, double cb, double cr) const {
    // The inverse of the usual YCbCr transform with chroma given as a fraction of luma. For y =
    // 200000, cb = 0.1, cr = 0 it gives blue 235440, green 193120 and red 200000.
    SetColour(cell, y * (1 + 1.772 * cb), y * (1 - 0.344 * cb - 0.714 * cr), y * (1 + 1.402 * cr));
  }
  // Normalised chroma of a cell's colour.
  void ChromaOf(const LensCell& cell, double* cb, double* cr) const {
    // Decodes the stored codes first; dividing by luma then cancels brightness, so two cells of
    // one tint compare equal at different levels. Luma must not be zero.
    int64_t lin[3];
    for (int k = 0; k < 3; ++k) lin[k] = colour_math::CodeToLinear(*tables_, cell.colour[k]);
    const colour_math::Ycc ycc = colour_math::ToYcc(lin[0], lin[1], lin[2]);
    *cb = static_cast<double>(ycc.cb) / ycc.y;
    *cr = static_cast<double>(ycc.cr) / ycc.y;
  }

  // Every cell of every lens a grey surface of varying brightness seen
  // through the cast (blue, green, red factors), with a little chroma noise.
  void FillCastGrey(CellRig& rig, const double cast[3]) const {
    for (size_t l = 0; l < rig.lenses.size(); ++l) {
      LensCellGrid& lens = *rig.lenses[l];
      for (int r = 0; r < lens.height; ++r)
        for (int c = 0; c < lens.width; ++c) {
          LensCell& cell = lens.At(c, r);
          cell.flags = flag::kValid | flag::kInside;
          // Brightness varies from cell to cell while the channel ratios stay those of the cast.
          // Noise of 0 gives a level of 230000.
          const double level = 40000 + 380000 * (0.5 + 0.5 * TestNoise(c, r, static_cast<int>(l)));
          double lin[3];
          // The noise seed differs per channel, so the noise shifts the chroma slightly instead of
          // only scaling the brightness.
          for (int k = 0; k < 3; ++k)
            lin[k] = level * cast[k] * (1 + 0.015 * TestNoise(c, r, 10 * static_cast<int>(l) + k + 1));
          SetColour(cell, lin[0], lin[1], lin[2]);
        }
    }
  }
};

// Blueness is blue minus twice the sum of a fifth of green and a fifth of red, rounded and divided
// by 32. The second case would give 510 and is held at 411; the third would give -408 and is held
// at -100.
TEST_F(ColourCorrectionTest, BluenessOfCellCodes) {
  struct Case {
    int16_t colour[3];
    int blueness;
  } cases[] = {
      {{8000, 8000, 8000}, 50},      // (8000 - 3200 x 2 + 16) >> 5
      {{16320, 0, 0}, 411},          // clamped
      {{0, 16320, 16320}, -100},     // clamped
      {{100, 9, 9}, 3},              // 9 / 5 = 1: (100 - 4 + 16) >> 5
      {{0, 0, 0}, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(ColourCorrection::Blueness(c.colour), c.blueness) << c.colour[0];
}

// Each output bin is the sum over the 12 bins on either side of it in both directions. The spike
// at row 300, column 200 therefore reaches rows 288 .. 312 and columns 188 .. 212 with its full
// value, and nothing beyond.
TEST_F(ColourCorrectionTest, TheBoxSumSpreadsASpikeOverTwentyFiveByTwentyFiveBins) {
  std::vector<int64_t> histogram(512 * 512, 0);
  histogram[300 * 512 + 200] = 7;
  histogram[5 * 512 + 3] = 1;  // near the corner: the box is cut by the edges
  ColourCorrection::SmoothChromaHistogram(histogram);
  EXPECT_EQ(histogram[288 * 512 + 188], 7);
  EXPECT_EQ(histogram[312 * 512 + 212], 7);
  EXPECT_EQ(histogram[287 * 512 + 200], 0);
  EXPECT_EQ(histogram[300 * 512 + 213], 0);
  int64_t total = 0;
  for (int64_t v : histogram) total += v;
  // The first spike fills a whole 25 x 25 box. The one at row 5, column 3 keeps only rows 0 .. 17
  // and columns 0 .. 15, which is 18 x 16 bins.
  EXPECT_EQ(total, 7 * 625 + 1 * 18 * 16);
}

// Bin b stands for chroma (b - 256) / 256, so bin 300 gives 44 / 256. A second peak counts when it
// has at least a third of the first one's value (33 against 99, not against 100) and lies more
// than 24 bins away in straight-line distance: an offset of (24, 1) has square 577, just above
// 576. An empty window still reports one point, at (-1, -1).
TEST_F(ColourCorrectionTest, PeaksOfTheSmoothedChromaHistogram) {
  struct Bin {
    int x, y;
    int64_t value;
  };
  struct Case {
    const char* what;
    std::vector<Bin> bins;
    // The layout selects the part of the histogram that is searched. In the layout-1 case the
    // higher bin at column 35 lies outside it, so the lower one at column 40 wins.
    int layout;
    Points expected;
  } cases[] = {
      {"empty window", {}, 0, {1, {-1, 0}, {-1, 0}}},
      {"one peak", {{300, 200, 10}}, 0, {1, {44 / 256.0, 0}, {-56 / 256.0, 0}}},
      {"second at a third, 25 bins away", {{300, 200, 99}, {325, 200, 33}}, 0,
       {2, {44 / 256.0, 69 / 256.0}, {-56 / 256.0, -56 / 256.0}}},
      {"second below a third", {{300, 200, 100}, {325, 200, 33}}, 0, {1, {44 / 256.0, 0}, {-56 / 256.0, 0}}},
      {"second exactly 24 bins away", {{300, 200, 100}, {324, 200, 90}}, 0, {1, {44 / 256.0, 0}, {-56 / 256.0, 0}}},
      {"second just beyond 24 bins", {{300, 200, 100}, {324, 201, 40}}, 0,
       {2, {44 / 256.0, 68 / 256.0}, {-56 / 256.0, -55 / 256.0}}},
      {"ties: the first found row by row", {{300, 320, 50}, {350, 300, 50}}, 0,
       {2, {94 / 256.0, 44 / 256.0}, {44 / 256.0, 64 / 256.0}}},
      {"a peak on the edge of the layout-1 window", {{40, 300, 9}, {35, 300, 20}}, 1,
       {1, {-216 / 256.0, 0}, {44 / 256.0, 0}}},
      {"outside the layout-2 window", {{40, 300, 9}}, 2, {1, {-1, 0}, {-1, 0}}},
  };
  for (const Case& c : cases) {
    std::vector<int64_t> histogram(512 * 512, 0);
    for (const Bin& b : c.bins) histogram[static_cast<size_t>(b.y) * 512 + b.x] = b.value;
    const Points found = ColourCorrection::ChromaPeaks(histogram, c.layout);
    ASSERT_EQ(found.count, c.expected.count) << c.what;
    // Only the reported points are compared, since a second entry means nothing when the count is
    // 1.
    for (int i = 0; i < found.count; ++i) {
      EXPECT_DOUBLE_EQ(found.cb[i], c.expected.cb[i]) << c.what << " point " << i;
      EXPECT_DOUBLE_EQ(found.cr[i], c.expected.cr[i]) << c.what << " point " << i;
    }
  }
}

TEST_F(ColourCorrectionTest, AContentBoxBelowRowTwentyGivesTheSinglePointMinusOne) {
  CellRig rig(1, 40, 40);
  for (int r = 0; r < 40; ++r)
    for (int c = 0; c < 40; ++c) {
      rig.Own(c, r);
      SetChroma(*rig.grid.At(c, r).ownerCell, 200000, 0.1, -0.05);
    }
  // Rows 10 up to lastRow - 10 are counted. A last row of 19 leaves none, while 20 leaves just row
  // 10, which is enough to find the tint.
  for (int lastRow : {19, 20}) {
    rig.grid.contentBox.lastRow = static_cast<int16_t>(lastRow);
    const Points points = ColourCorrection(rig.grid, rig.Lenses()).FindColourCasts();
    const StitchTemplate& stored = StitchContext::Instance()->stitchTemplate;
    // The points are also written to the template block, which a later template run reads, so both
    // copies have to agree.
    ASSERT_EQ(stored.colorCastPointCount, points.count);
    EXPECT_EQ(stored.colorCastPointsA[0], points.cb[0]);
    EXPECT_EQ(stored.colorCastPointsB[0], points.cr[0]);
    if (lastRow == 19) {
      EXPECT_EQ(points.count, 1);
      EXPECT_EQ(points.cb[0], -1.0);
      EXPECT_EQ(points.cr[0], -1.0);
    } else {
      EXPECT_GT(points.cb[0], 0.0);
    }
  }
}

// A capture tinted toward one chroma: the first cast point lies within 2
// bins of it, and the chroma map then draws nearby lens cells toward it.
// The bright fifth of the cells (the bluest) spreads around the tint as a
// tent, count (13 - |i|) (13 - |j|) at i, j bins from it, so that the box
// sum peaks on the tint itself; the other cells are darker neutral greys.
TEST_F(ColourCorrectionTest, ATintedGridGivesItsChromaAsTheFirstCastPoint) {
  // Bin 287 is 31 bins right of the neutral bin 256 and bin 236 is 20 below it.
  const int tintX = 287, tintY = 236;  // bins: Cb/Y 0.1211, Cr/Y -0.0781
  const double tint[2] = {(tintX - 256) / 256.0, (tintY - 256) / 256.0};
  constexpr int kColumns = 500, kRows = 306;  // rows 10 .. 295 counted
  CellRig rig(2, kColumns, kRows);
  // One entry per bright cell, repeated as often as the tent's height at that offset. The counts
  // along one axis add up to 169, so there are 169 x 169 = 28561 entries.
  std::vector<std::pair<int, int>> tent;
  for (int i = -12; i <= 12; ++i)
    for (int j = -12; j <= 12; ++j)
      for (int n = 0; n < (13 - std::abs(i)) * (13 - std::abs(j)); ++n) tent.emplace_back(i, j);
  size_t next = 0;
  for (int r = 0; r < kRows; ++r)
    for (int c = 0; c < kColumns; ++c) {
      rig.Own(c, r);
      LensCell& cell = *rig.grid.At(c, r).ownerCell;
      // Every fifth column gives 100 bright cells per row, so the entries fill rows 10 .. 294 and
      // 61 cells of row 295, the last counted row. Starting above row 10 would lose part of the
      // tent.
      const bool bright = r >= 10 && c % 5 == 0 && next < tent.size();
      if (bright) {
        SetChroma(cell, 300000, (tintX + tent[next].first - 256) / 256.0, (tintY + tent[next].second - 256) / 256.0);
        ++next;
      } else {
        SetChroma(cell, 20000 + 60000 * (0.5 + 0.5 * TestNoise(c, r, 3)), 0, 0);
      }
    }
  // Guards the setup: leftover entries would make the tent lopsided and move its peak.
  ASSERT_EQ(next, tent.size());
  // Lens 1: cells 8, 30 and 60 bins from the tint.
  LensCellGrid& other = *rig.lenses[1];
  const double reach[3] = {8, 30, 60};
  // These cells differ from the tint in Cb only, so one coordinate is enough to measure the pull.
  for (int i = 0; i < 3; ++i) {
    other.At(i, 0).flags = flag::kValid;
    SetChroma(other.At(i, 0), 200000, tint[0] + reach[i] / 256, tint[1]);
  }

  const Points points = ColourCorrection(rig.grid, rig.Lenses()).FindColourCasts();
  std::printf("first cast point (%.4f, %.4f), tint (%.4f, %.4f), %d point(s)\n", points.cb[0], points.cr[0], tint[0],
              tint[1], points.count);
  // The neutral greys also form a cluster, at bin 256, but must not show up as a second cast
  // point.
  EXPECT_EQ(points.count, 1);
  // Multiplying by 256 turns a chroma difference into bins.
  EXPECT_LE(std::fabs(points.cb[0] - tint[0]) * 256, 2.0);
  EXPECT_LE(std::fabs(points.cr[0] - tint[1]) * 256, 2.0);

  double before[3], after[3], cr;
  for (int i = 0; i < 3; ++i) ChromaOf(other.At(i, 0), &before[i], &cr);
  // Uses the chroma maps that the cast search has just left in the tables, so it has to come after
  // FindColourCasts.
  other.ApplyChromaMap();
  for (int i = 0; i < 3; ++i) {
    ChromaOf(other.At(i, 0), &after[i], &cr);
    std::printf("cell %g bins away: Cb/Y %.4f -> %.4f\n", reach[i], before[i], after[i]);
  }
  // Within the inner radius (10 bins for layout 0) a cell comes to a
  // thirty-second of its distance; up to 36 bins it is drawn in part; beyond
  // it stays.
  EXPECT_LT(std::fabs(after[0] - points.cb[0]) * 256, 1.0);
  // The cell 30 bins away must come closer by more than one bin, which rounding of the colour
  // codes alone should not produce.
  EXPECT_LT(std::fabs(after[1] - points.cb[0]), std::fabs(before[1] - points.cb[0]) - 1.0 / 256);
  EXPECT_NEAR(after[2], before[2], 0.5 / 256);
}

// The maps have 512 bins per axis. Cb/Y 0.98 falls in bin 506 and is looked up; 1.02 would be bin
// 517, past the end, so such a colour keeps its chroma instead of reading outside the map.
TEST_F(ColourCorrectionTest, ChromaOutsideTheMapsRangeIsKept) {
  // A cast point near the upper edge of the maps (Cb/Y 0.95).
  const double xs[1] = {0.95}, ys[1] = {0.0};
  tables_->ApplyStoredChroma(xs, ys, 1, 0);
  CellRig rig(1, 2, 1);
  LensCellGrid& lens = *rig.lenses[0];
  struct Case {
    double cb;
    bool pulled;
  } cases[] = {{0.98, true}, {1.02, false}, {1.5, false}};
  for (const Case& c : cases) {
    LensCell& cell = lens.At(0, 0);
    cell.flags = flag::kValid;
    SetChroma(cell, 150000, c.cb, 0.0);
    // Same colour but not valid: the map would move it if the flag were not checked.
    LensCell invalid = cell;
    invalid.flags = 0;
    lens.At(1, 0) = invalid;
    double before, after, cr;
    ChromaOf(cell, &before, &cr);
    lens.ApplyChromaMap();
    ChromaOf(cell, &after, &cr);
    if (c.pulled)
      EXPECT_NEAR(after, 0.95, 1.5 / 256) << c.cb;
    else
      EXPECT_NEAR(after, before, 0.003) << c.cb;
    // Invalid cells are not touched.
    EXPECT_EQ(std::memcmp(lens.At(1, 0).colour, invalid.colour, sizeof invalid.colour), 0);
  }
}

// Gains are stored as Q14 integers, with 16384 for 1.0, after division by the smallest. In the
// second case 2.0 / 1.25 = 1.6 becomes 26214 and 1.5 / 1.25 = 1.2 becomes 19661. One zero,
// negative, NaN or infinite gain, or a ratio too large for an int, resets all three to unity.
TEST_F(ColourCorrectionTest, StoredGainsScaleTheSmallestToOneOrFallBackToUnity) {
  const double nan = std::nan("");
  struct Case {
    double gains[3];
    int expected[3];
  } cases[] = {
      {{1.0, 2.0, 3.0}, {16384, 32768, 49152}},
      {{2.0, 1.5, 1.25}, {26214, 19661, 16384}},
      {{0.0, 1.0, 1.0}, {16384, 16384, 16384}},
      {{-1.0, 1.0, 1.0}, {16384, 16384, 16384}},
      {{1.0, nan, 1.0}, {16384, 16384, 16384}},
      {{1.0, 1.0, HUGE_VAL}, {16384, 16384, 16384}},
      {{1e-300, 1.0, 1.0}, {16384, 16384, 16384}},  // too large for a Q14 int
  };
  for (const Case& c : cases) {
    ColourCorrection::StoreGains(c.gains);
    const StitchContext& context = *StitchContext::Instance();
    for (int k = 0; k < 3; ++k) {
      // The gains go both to the context, for this job, and to the template block, for later
      // replay.
      EXPECT_EQ(context.colorGains[k], c.expected[k]) << c.gains[0] << " " << c.gains[1] << " " << c.gains[2];
      EXPECT_EQ(context.stitchTemplate.templateLensGains[k], c.expected[k]);
    }
  }
}

// In mode 2 the gains come from the user's values divided by the vignetting and white balance
// factors, so a rig without lenses and one with a strong cast must give identical results.
TEST_F(ColourCorrectionTest, ManualWhiteBalanceIgnoresTheCells) {
  StitchContext& context = *StitchContext::Instance();
  context.SetWbMode(2);
  context.SetWhiteBalance(1.2, 1.0, 0.8);
  const double vignet[3] = {1.1, 1.0, 0.9}, factor[3] = {1.040896, 1.0, 0.893688};
  for (int k = 0; k < 3; ++k) {
    tables_->vignetStartMean[k] = vignet[k];
    tables_->whiteBalance[k] = factor[k];
  }
  double gains[3];
  for (int k = 0; k < 3; ++k) gains[k] = context.wbGains[k] / (vignet[k] * factor[k]);
  // Scales the smallest gain to exactly 16384; adding 0.5 before truncation rounds the others,
  // which are positive.
  const double s = 16384 / std::min({gains[0], gains[1], gains[2]});
  int expected[3];
  for (int k = 0; k < 3; ++k) expected[k] = static_cast<int>(std::trunc(gains[k] * s + 0.5));

  CellRig empty(0, 4, 4), cast(3, 20, 16);
  const double warm[3] = {0.8, 1.0, 1.3};
  FillCastGrey(cast, warm);
  for (CellRig* rig : {&empty, &cast}) {
    // Overwrites the previous rig's result, so that an estimate that stored nothing would be
    // noticed.
    context.SetColorGains(1, 1, 1);
    ColourCorrection(rig->grid, rig->Lenses()).EstimateWhiteBalance();
    for (int k = 0; k < 3; ++k) EXPECT_EQ(context.colorGains[k], expected[k]) << k;
  }
}

// Grey surfaces under a known cast: mode 1 undoes the cast; mode 0 gives
// the same gains unless the green gain exceeds the red one, where it
// softens every gain toward 1 (0.4 g + 0.6).
TEST_F(ColourCorrectionTest, WhiteBalanceUndoesACastOnGreySurfaces) {
  struct Case {
    const char* what;
    double cast[3];  // blue, green, red
    bool softened;
  } cases[] = {
      {"cool", {1.15, 1.0, 0.90}, false},
      {"warm", {0.90, 1.0, 1.15}, true},
      {"green", {1.0, 1.10, 1.0}, false},
      {"blue and a little red", {1.10, 1.0, 1.05}, true},
  };
  StitchContext& context = *StitchContext::Instance();
  for (const Case& c : cases) {
    CellRig rig(4, 40, 30);
    FillCastGrey(rig, c.cast);
    double mode1[3];
    // Mode 1 runs first because its gains are kept as the reference for the mode 0 comparison
    // below.
    for (int mode : {1, 0}) {
      context.SetWbMode(mode);
      context.SetColorGains(0, 0, 0);
      ColourCorrection(rig.grid, rig.Lenses()).EstimateWhiteBalance();
      double gains[3], expected[3];
      for (int k = 0; k < 3; ++k) gains[k] = context.colorGains[k] / 16384.0;
      const double m = std::max({c.cast[0], c.cast[1], c.cast[2]});
      // The ideal gain is inverse to the cast. The warm cast gives 1.278, 1.15 and 1; green
      // exceeds red there, so mode 0 softens them to 1.111, 1.06 and 1.
      for (int k = 0; k < 3; ++k) expected[k] = m / c.cast[k];
      if (mode == 0 && c.softened)
        for (double& e : expected) e = 0.4 * e + 0.6;
      // The stored gains have their smallest at 1, so the expected ones are brought to the same
      // scale after softening.
      const double least = std::min({expected[0], expected[1], expected[2]});
      for (double& e : expected) e /= least;
      std::printf("%s cast, mode %d: gains %.4f %.4f %.4f, expected %.4f %.4f %.4f\n", c.what, mode, gains[0],
                  gains[1], gains[2], expected[0], expected[1], expected[2]);
      // One percent leaves room for the chroma noise and for rounding in the colour codes.
      for (int k = 0; k < 3; ++k) EXPECT_NEAR(gains[k] / expected[k], 1.0, 0.01) << c.what << " mode " << mode;
      if (mode == 1) {
        for (int k = 0; k < 3; ++k) mode1[k] = gains[k];
      } else if (!c.softened) {
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(gains[k] / mode1[k], 1.0, 0.005) << c.what;
      }
    }
  }
}

TEST_F(ColourCorrectionTest, WithoutNeutralCellsTheGainsAreUnity) {
  StitchContext& context = *StitchContext::Instance();
  for (int mode : {0, 1}) {
    context.SetWbMode(mode);
    CellRig rig(2, 8, 8);  // no valid cell
    // Unequal starting gains show that the fallback writes unity and does not simply leave the old
    // values.
    context.SetColorGains(1, 2, 3);
    ColourCorrection(rig.grid, rig.Lenses()).EstimateWhiteBalance();
    for (int k = 0; k < 3; ++k) EXPECT_EQ(context.colorGains[k], 16384) << mode;
  }
  // A vignetting factor of 0 in mode 0.
  CellRig rig(2, 20, 16);
  const double grey[3] = {1, 1, 1};
  FillCastGrey(rig, grey);
  context.SetWbMode(0);
  // The cells are good neutral greys here, but the gain formula would divide by this zero. One
  // unusable channel sends all three gains back to unity.
  tables_->vignetStartMean[2] = 0;
  ColourCorrection(rig.grid, rig.Lenses()).EstimateWhiteBalance();
  for (int k = 0; k < 3; ++k) EXPECT_EQ(context.colorGains[k], 16384);
}

// A normal run's template block, saved to a file and read back in template
// mode 5, gives the same chroma maps, gains and tone curves, with nothing
// estimated (the grid of the second run has no cells and no colour image).
TEST_F(ColourCorrectionTest, TemplateModeFiveReproducesTheStoredResults) {
  std::vector<uint16_t> chromaX, chromaY;
  std::vector<uint16_t> colorModel(kColorModelTiles * kColorModelCurveValues);
  int gains[3];
  const std::string path = ::testing::TempDir() + "colour_template.bin";
  {
    // The inner scope destroys the first rig and ends this reference before the singletons are
    // freed below.
    StitchContext& context = *StitchContext::Instance();
    context.SetWbMode(1);
    CellRig rig(3, 60, 40);
    const double cast[3] = {1.1, 1.0, 0.92};
    FillCastGrey(rig, cast);
    for (int r = 0; r < 40; ++r)
      for (int c = 0; c < 60; ++c) rig.Own(c, r);
    rig.grid.AllocColourImage();
    uint16_t* image = rig.grid.colourImage.get();
    // Two halves of clearly different brightness, with a small offset per channel, give the tone
    // curves an uneven image to work on.
    for (int y = 0; y < 1024; ++y)
      for (int x = 0; x < 2048; ++x)
        for (int k = 0; k < 3; ++k)
          image[(static_cast<size_t>(y) * 2048 + x) * 3 + k] =
              static_cast<uint16_t>((x < 1024 ? 9000 : 42000) + 3000 * TestNoise(x, y, k) + 1500 * k);
    ColourCorrection(rig.grid, rig.Lenses()).Run();
    // Run releases the colour image once it is finished with it.
    EXPECT_EQ(rig.grid.colourImage, nullptr);
    // The maps and curves are copied out because the tables and context they live in are about to
    // be freed.
    chromaX.assign(&tables_->chromaMapX[0][0], &tables_->chromaMapX[0][0] + 512 * 512);
    chromaY.assign(&tables_->chromaMapY[0][0], &tables_->chromaMapY[0][0] + 512 * 512);
    std::memcpy(colorModel.data(), context.colorModel, sizeof context.colorModel);
    EXPECT_EQ(std::memcmp(context.stitchTemplate.colorModelCopy, context.colorModel, sizeof context.colorModel), 0);
    std::memcpy(gains, context.colorGains, sizeof gains);
    ASSERT_TRUE(SaveTemplateBlock(path.c_str(), context.stitchTemplate));
  }
  // The pointer to the tables has to be fetched again after the rebuild, and the colour curves
  // built anew, since nothing of the first run carries over except the file and the local copies.
  FreeJobSingletons();
  SetupJobSingletons();
  tables_ = StitchTables::Instance();
  tables_->BuildColourCurves(25, 0, 1, nullptr, 10, 1.0);
  StitchContext& context = *StitchContext::Instance();
  // Static storage keeps the block, which includes a full copy of the tone curves, off the stack.
  static StitchTemplate block;
  ASSERT_TRUE(LoadTemplateFile(path.c_str(), block));
  // The file is gone before the context gets its path, so the second run has to work from the
  // block already loaded.
  std::remove(path.c_str());
  context.LoadTemplate(block);
  context.SetTemplate(5, path.c_str());
  CellRig bare(0, 1, 1);
  // With no cells, lenses or colour image there is nothing to estimate from, so matching results
  // can only come from the template.
  bare.grid.cells.clear();
  ColourCorrection(bare.grid, bare.Lenses()).Run();
  // The comparison is exact, byte for byte: a replay has to reproduce the stored curves, not
  // approximate them.
  EXPECT_EQ(std::memcmp(context.colorModel, colorModel.data(), sizeof context.colorModel), 0);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(context.colorGains[k], gains[k]);
  EXPECT_TRUE(std::equal(chromaX.begin(), chromaX.end(), &tables_->chromaMapX[0][0]));
  EXPECT_TRUE(std::equal(chromaY.begin(), chromaY.end(), &tables_->chromaMapY[0][0]));
}

}  // namespace
