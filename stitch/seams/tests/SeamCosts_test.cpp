/*
 * Checks how joining two lenses is priced and how candidates are charged for straying from seams
 * laid earlier. Small hand-built images allow expected costs to be written out from the same curve
 * the comparator reads, and projections are compared with geometry worked out here from the lens
 * position. The region table tests depend on an order: flags and seam records go on the grid, then
 * the region graph is built, then the table, then penalties are looked up. Graph nodes live in an
 * arena that the grid only borrows.
 */
#include "stitch/seams/SeamCosts.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <vector>

#include "stitch/seams/SeamGraph.h"
#include "stitch/seams/SeamTables.h"
#include "stitch/seams/tests/SeamRig.h"

namespace {

// Pixels are stored blue, green, red with no padding between rows. A black pixel counts as a
// missing sample in the comparison, so the default fill of 0 gives an image without valid samples.
struct Image {
  int width = 20, height = 20;
  std::vector<uint8_t> bytes;
  explicit Image(uint8_t fill = 0) : bytes(static_cast<size_t>(3 * 20 * 20), fill) {}
  void Set(int x, int y, int b, int g, int r) {
    uint8_t* s = &bytes[static_cast<size_t>(3 * (y * width + x))];
    s[0] = static_cast<uint8_t>(b);
    s[1] = static_cast<uint8_t>(g);
    s[2] = static_cast<uint8_t>(r);
  }
  SeamPreview Preview() const {
    SeamPreview p;
    p.pixels = bytes.data();
    p.width = width;
    p.height = height;
    p.stride = 3 * width;
    return p;
  }
};

// The 41 sample offsets of the comparison.
std::vector<std::pair<int, int>> Offsets() {
  std::vector<std::pair<int, int>> o;
  // Two lattices: 5 by 5 even offsets and 4 by 4 odd ones, 25 + 16 = 41. The order matters to the
  // cases below: entry 12 is the centre (0, 0), so the first 5 or 11 entries leave it out.
  for (int j = -4; j <= 4; j += 2)
    for (int i = -4; i <= 4; i += 2) o.emplace_back(i, j);
  for (int j = -3; j <= 3; j += 2)
    for (int i = -3; i <= 3; i += 2) o.emplace_back(i, j);
  return o;
}

TEST(PatchComparator, CostCases) {
  PanoCellGrid grid;
  PatchComparator comparator(&grid, nullptr);
  const float* curve = seam_tables::CostCurve()->value;
  ASSERT_EQ(comparator.samples, 41);
  ASSERT_EQ(comparator.minimumCount, 10);
  EXPECT_EQ(comparator.missingSamplePenalty, curve[249]);
  EXPECT_EQ(comparator.noOverlapCost, curve[1]);
  EXPECT_EQ(comparator.lowOverlapPenalty, curve[225]);

  Image textured;
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 20; ++x) textured.Set(x, y, 1 + (x * 7 + y * 3) % 200, 1 + (x * 5) % 250, 1 + y * 11);
  const auto offsets = Offsets();
  struct Case {
    const char* name;
    Image first, second;
    int firstX, secondX;
    float cost;
    int missing;
  };
  std::vector<Case> cases;
  cases.push_back({"identical", textured, textured, 10, 10, 0.0f, 0});
  {
    Image a = textured, b = textured;
    b.Set(10 + 2, 10, 10, 20, 30);
    a.Set(10 + 2, 10, 12, 20, 30); // one sample differs by 2 in blue
    // Blue weighs 0.11 and the curve is read at 256 plus the difference, here 256 + 2. The other
    // 40 samples match, and the sum is averaged over 41.
    cases.push_back({"one difference", a, b, 10, 10, 0.11f * curve[258] / 41, 0});
  }
  {
    Image a = textured, b = textured;
    a.Set(6, 6, 0, 0, 0);
    b.Set(6, 6, 0, 0, 0);
    cases.push_back({"one missing in both", a, b, 10, 10, curve[249] / 41, 1});
  }
  {
    Image a = textured, b = textured;
    a.Set(6, 6, 0, 0, 0);
    b.Set(6, 6, 0, 0, 0);
    a.Set(8, 8, 0, 0, 0); // one-sided
    // A sample black in just one image costs the same penalty as one black in both, hence the
    // factor of 2.
    cases.push_back({"missing and one-sided", a, b, 10, 10, 2 * curve[249] / 41, 1});
  }
  // From x = -100 no offset reaches the first image, so the cost is the fixed no-overlap value,
  // not a sum of 41 missing penalties.
  cases.push_back({"first wholly outside", textured, textured, -100, 10, curve[1], 0});
  {
    Image a(0), b(50);
    for (int i = 0; i < 11; ++i) a.Set(10 + offsets[static_cast<size_t>(i)].first, 10 + offsets[static_cast<size_t>(i)].second, 53, 50, 50);
    a.Set(10, 10, 0, 0, 0);
    // Eleven valid samples pass the minimum of 10, so no low-overlap penalty is added and the sum
    // is expected undivided. Each differs by 3 in blue: curve[259].
    cases.push_back({"eleven valid, no centre", a, b, 10, 10, 11 * 0.11f * curve[259], 0});
  }
  {
    Image a(0), b(50);
    for (int i = 0; i < 5; ++i) a.Set(10 + offsets[static_cast<size_t>(i)].first, 10 + offsets[static_cast<size_t>(i)].second, 53, 50, 50);
    // Five is under the minimum of 10 and the first image's centre is black: the sum is divided by
    // 6 and the low-overlap penalty is added.
    cases.push_back({"five valid", a, b, 10, 10, 5 * 0.11f * curve[259] / 6 + curve[225], 0});
  }
  {
    Image a(0), b(50);
    for (int i = 0; i < 5; ++i) a.Set(10 + offsets[static_cast<size_t>(i)].first, 10 + offsets[static_cast<size_t>(i)].second, 53, 50, 50);
    a.Set(10, 10, 50, 50, 50); // both centres present: divisor 1
    // The centre pixels are equal and add no cost, yet their presence removes both the division by
    // 6 and the low-overlap penalty.
    cases.push_back({"five valid, centres", a, b, 10, 10, 5 * 0.11f * curve[259], 0});
  }
  for (const Case& c : cases) {
    // No case expects 7, so a call that leaves the flag unwritten fails the check below.
    uint8_t missing = 7;
    const float cost = comparator.Cost(c.first.Preview(), c.firstX, 10, c.second.Preview(), c.secondX, 10, &missing);
    EXPECT_NEAR(cost, c.cost, 1e-4f * (1 + c.cost)) << c.name;
    EXPECT_EQ(missing, c.missing) << c.name;
  }
}

TEST(PatchComparator, ProjectsCellsThroughTheLensPosition) {
  seam_rig::Rig rig;
  PatchComparator comparator(&rig.grid, &rig.lenses);
  const double scale = seam_rig::Rig::kSamples / seam_rig::Rig::kCell;
  const int cases[][3] = {{5, 5, 0}, {5, 5, 30}, {20, 12, 60}, {0, 0, 1}, {29, 19, 45}};
  for (int lens = 0; lens < 2; ++lens)
    for (const auto& c : cases) {
      const double lon = rig.grid.ColumnLongitude(c[0]), polar = rig.grid.RowPolar(c[1]);
      // A level is a step in inverse distance. The added 1e-7 keeps level 0 finite, at a distance
      // of about 1e7, instead of dividing by zero.
      const double r = 1.0 / static_cast<float>(c[2] * seam_rig::Rig::kLevelStep + 1e-7);
      const double* p = rig.lenses[static_cast<size_t>(lens)]->position;
      const double d[3] = {r * std::sin(polar) * std::cos(lon) - p[0], r * std::sin(polar) * std::sin(lon) - p[1],
                           r * std::cos(polar) - p[2]};
      const double seenLon = std::atan2(d[1], d[0]);
      const double seenPolar = std::acos(d[2] / std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]));
      float x = 0, y = 0;
      ASSERT_TRUE(comparator.ProjectCellAtLevel(lens, c[0], c[1], c[2], &x, &y));
      EXPECT_NEAR(x, scale * (seenLon - rig.grid.originLon), 0.02) << lens << " " << c[2];
      EXPECT_NEAR(y, scale * (seenPolar - rig.grid.originPolar), 0.02) << lens << " " << c[2];
    }
  // Nearer levels move the two lenses' views of a cell apart.
  float x0, y0, x1, y1;
  comparator.ProjectCellAtLevel(0, 15, 10, 50, &x0, &y0);
  comparator.ProjectCellAtLevel(1, 15, 10, 50, &x1, &y1);
  EXPECT_GT(std::fabs(x0 - x1), 10.0f);
  // The lens's parallax shift is taken off on its image plane.
  float sx, sy;
  comparator.ProjectCellAtLevel(0, 15, 10, 0, &x0, &y0);
  rig.lenses[0]->cellGrid.At(15, 10).shiftX = 328; // 0.01 normalised units
  comparator.ProjectCellAtLevel(0, 15, 10, 0, &sx, &sy);
  // 328 / 32768 is about 0.01, which should move the position by about 0.01 times scale. The
  // direction is left open here; the next test fixes it.
  EXPECT_NEAR(std::fabs(sx - x0), scale * 0.01, 0.5);
  EXPECT_FALSE(comparator.ProjectCellAtLevel(5, 15, 10, 0, &sx, &sy));
}

// A shift field that grows along both window axes at different rates: each
// cell is drawn from where the lens sampling takes that cell (the sampling's
// own shifted far direction), and a shift of s normalised units moves the
// position by about s radians along its own axis (this lens looks along +x,
// so image x grows against longitude and image y against the polar angle).
// A mirrored, swapped or misplaced field lands elsewhere.
TEST(PatchComparator, ShiftFieldMovesEachCellWhereTheLensSamplesIt) {
  seam_rig::Rig rig;
  PatchComparator comparator(&rig.grid, &rig.lenses);
  const double inverse = 0.25;
  // ProjectCell, called at the end, takes no distance argument, so the cells get the same inverse
  // distance that ProjectCellAtInverse is given directly.
  for (PanoCell& cell : rig.grid.cells) cell.inverseDistance = static_cast<float>(inverse);
  LensCellGrid& window = rig.lenses[0]->cellGrid;
  const double scale = seam_rig::Rig::kSamples / seam_rig::Rig::kCell;
  const int places[][2] = {{3, 4}, {15, 10}, {26, 7}, {8, 16}, {21, 15}};
  float x0[5], y0[5];
  for (int k = 0; k < 5; ++k)
    ASSERT_TRUE(comparator.ProjectCellAtInverse(0, places[k][0], places[k][1], inverse, &x0[k], &y0[k]));
  // The x field changes sign across the window: -480 at column 3, 0 at column 15, 440 at column
  // 26. The y field falls from 160 at row 4 to -260 at row 16.
  auto fieldX = [](int i) { return 40 * i - 600; };
  auto fieldY = [](int j) { return 300 - 35 * j; };
  for (int j = 0; j < window.height; ++j)
    for (int i = 0; i < window.width; ++i) {
      window.At(i, j).shiftX = static_cast<int16_t>(fieldX(i));
      window.At(i, j).shiftY = static_cast<int16_t>(fieldY(j));
    }
  for (int k = 0; k < 5; ++k) {
    const int i = places[k][0], j = places[k][1];
    float x, y;
    ASSERT_TRUE(comparator.ProjectCellAtInverse(0, i, j, inverse, &x, &y));
    const double moveX = scale * fieldX(i) / 32768.0, moveY = scale * fieldY(j) / 32768.0;
    // An image plane shift matches an angle only approximately, so 15% is allowed; the constant
    // 0.05 covers column 15, where the expected move is 0.
    EXPECT_NEAR(x - x0[k], moveX, 0.15 * std::fabs(moveX) + 0.05) << i << " " << j;
    EXPECT_NEAR(y - y0[k], moveY, 0.15 * std::fabs(moveY) + 0.05) << i << " " << j;
    window.ProjectCell(i, j);
    const LensCell& cell = window.At(i, j);
    EXPECT_NEAR(x, cell.sampleX, 0.501) << i << " " << j;
    EXPECT_NEAR(y, cell.sampleY, 0.501) << i << " " << j;
  }
}

TEST(RegionTable, PenaltiesFromNearbySeams) {
  seam_rig::Rig rig;
  BlockArena arena;
  rig.grid.arena = &arena;
  // Region: columns 0..9, rows 0..9; a seam cell at (5, 15) with band 40..45.
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 10; ++x) rig.grid.At(x, y).flags = seam_flags::kRegion;
  CellCandidates* record = new CellCandidates();
  rig.grid.At(5, 15).seamNode = record;
  record->Init(5, 15, 0, 60, 42, 0, 2);
  record->AddSpan(1, 40, 45, 42, nullptr);
  CellBox box;
  box.firstColumn = 0;
  box.firstRow = 0;
  box.lastColumn = 9;
  box.lastRow = 9;
  int sc, sr, ec, er;
  rig.grid.BuildRegionGraph(&sc, &sr, &ec, &er, box, 1);
  RegionTable table(&rig.grid, seam_tables::DistanceTable());
  table.Build(box);
  ASSERT_EQ(table.references.size(), 1u);
  EXPECT_EQ(table.nx, 2);
  EXPECT_EQ(table.ny, 2);
  EXPECT_EQ(table.nl, 13);
  SearchNode& node = *rig.grid.At(5, 9).graphNode;
  EXPECT_EQ(table.ConstraintPenalty(node.Candidate(42)), 0.0f); // inside the band
  const float far = table.ConstraintPenalty(node.Candidate(5));
  EXPECT_GT(far, 0.0f);
  EXPECT_GT(far, table.ConstraintPenalty(node.Candidate(35)));
  // Stored once.
  node.Candidate(5).constraintPenalty = 1.5f;
  EXPECT_EQ(table.ConstraintPenalty(node.Candidate(5)), 1.5f);
  // A candidate whose raw position lies outside the bucket grid.
  SeamCandidate outside = node.Candidate(5);
  // -1 marks the penalty as not yet computed; without it the lookup would answer the copied 1.5.
  outside.constraintPenalty = -1.0f;
  outside.rawColumn = -40;
  EXPECT_EQ(table.ConstraintPenalty(outside), 0.0f);
  outside.constraintPenalty = -1.0f;
  outside.rawColumn = 5;
  outside.level = 2000;
  EXPECT_EQ(table.ConstraintPenalty(outside), 0.0f);
  // The arena is declared after the rig and so destroyed first; the grid has to let go of its
  // nodes before that.
  rig.grid.ForgetSearchNodes();
  rig.grid.arena = nullptr;
}

// A 300 x 3 grid whose middle row's first nine cells are region cells.
struct RegionRow {
  PanoCellGrid grid;
  BlockArena arena;
  CellBox box;

  RegionRow() {
    grid.columns = 300;
    grid.rows = 3;
    grid.realColumns = -1;
    grid.cells.assign(900, PanoCell());
    grid.arena = &arena;
    for (int x = 0; x < 9; ++x) {
      grid.At(x, 1).flags = seam_flags::kRegion;
      grid.At(x, 1).depthStepHigh = 10;
    }
    box.firstColumn = 0;
    box.lastColumn = 8;
    box.firstRow = box.lastRow = 1;
  }
  ~RegionRow() {
    grid.ForgetSearchNodes();
    grid.arena = nullptr;
  }
  // The region graph of the row's box and its table.
  RegionTable& Table() {
    // Seam records must be on the grid before this call, since Build gathers the references from
    // them.
    int sc, sr, ec, er;
    grid.BuildRegionGraph(&sc, &sr, &ec, &er, box, 1);
    table.emplace(&grid, seam_tables::DistanceTable());
    table->Build(box);
    return *table;
  }
  std::optional<RegionTable> table;
};

TEST(RegionTable, ReferencesFromOneHundredTwentyEightCellsAwayAreIgnored) {
  // The candidate is in column 4, the seam in column 131 or 132. The reference is listed in both
  // runs, so it is the penalty lookup that ignores the one 128 cells away.
  for (int away : {127, 128}) {
    RegionRow row;
    PanoCellGrid& grid = row.grid;
    CellCandidates* record = new CellCandidates();
    grid.At(4 + away, 1).seamNode = record;
    record->Init(4 + away, 1, 0, 120, 105, 0, 2);
    record->AddSpan(1, 100, 110, 105, nullptr);
    RegionTable& table = row.Table();
    ASSERT_EQ(table.references.size(), 1u);
    const float penalty = table.ConstraintPenalty(grid.At(4, 1).graphNode->Candidate(2));
    if (away == 127)
      EXPECT_GT(penalty, 0.0f);
    else
      EXPECT_EQ(penalty, 0.0f);
  }
}

TEST(RegionTable, BucketTakesItsReferencesFromTheWholeList) {
  RegionRow row;
  RegionTable& table = row.Table();
  ASSERT_EQ(table.BucketCount(), 3);
  // Far references all through a long list, two near ones deep inside it.
  table.references.assign(1500, RegionTable::Reference{250, 1, 100, 100});
  table.references[600] = RegionTable::Reference{3, 1, 100, 100};
  table.references[1100] = RegionTable::Reference{5, 2, 90, 90};
  // The list was replaced after Build, so the bucket has to be filled from it on this request,
  // with the near entries kept in list order.
  const std::vector<RegionTable::Reference>* bucket = table.Bucket(0, 0, 0);
  ASSERT_NE(bucket, nullptr);
  ASSERT_EQ(bucket->size(), 2u);
  EXPECT_EQ((*bucket)[0].column, 3);
  EXPECT_EQ((*bucket)[1].column, 5);
  EXPECT_EQ((*bucket)[1].low, 90);
}

} // namespace
