#include "stitch/seams/SeamSearchState.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>
#include <utility>

#include "stitch/seams/SeamSearch.h"
#include "stitch/seams/tests/SeamRig.h"

namespace {

constexpr int kTrueLevel = 30;
constexpr int kKeyStep = 20; // levels 0..60

struct PathCell {
  int column, row, level, low, high;
};

// The spans of the last path, from the start cell's span along the links.
std::vector<PathCell> FollowPath(PanoCellGrid& grid, int startColumn, int startRow) {
  std::vector<PathCell> path;
  CellCandidates* record = grid.At(startColumn, startRow).seamNode;
  if (!record || !record->LastSpan()) return path;
  for (SeamPath* span = record->LastSpan(); span && path.size() < 10000; span = span->next)
    path.push_back({span->column, span->row, span->middle, span->proposedLow, span->proposedHigh});
  return path;
}

class SeamPathSearch : public ::testing::Test {
protected:
  void SetUp() override {
    search = std::make_unique<SeamSearch>(&rig.grid, &rig.lenses, order);
  }
  void TearDown() override { search.reset(); }

  void RenderTrueLevel() {
    const double inverse = kTrueLevel * seam_rig::Rig::kLevelStep + 1e-7;
    rig.Render(0, inverse, 11);
    rig.Render(1, inverse, 11);
  }
  // The region graph over the whole grid from (sx, sy) to (ex, ey), with the
  // table of nearby seams; the ends come back in sc, sr, ec, er.
  void BuildGraph(int sx, int sy, int ex, int ey) {
    rig.MarkRegion(sx, sy, ex, ey);
    rig.grid.BuildRegionGraph(&sc, &sr, &ec, &er, rig.Box(), 1);
    search->state.regionTable.Build(rig.Box());
  }

  int sc = -1, sr = -1, ec = -1, er = -1;

  seam_rig::Rig rig;
  const int order[2] = {0, 1};
  std::unique_ptr<SeamSearch> search;
};

TEST_F(SeamPathSearch, FindsTheLevelThatAlignsTheLenses) {
  RenderTrueLevel();
  rig.MarkRegion(2, 10, 27, 10);
  search->state.MarkPath(rig.lenses[1]->cellGrid, rig.Box());

  const auto path = FollowPath(rig.grid, 2, 10);
  ASSERT_GE(path.size(), 26u);
  EXPECT_EQ(path.back().column, 27);
  EXPECT_EQ(path.back().row, 10);
  int exact = 0;
  for (size_t i = 0; i < path.size(); ++i) {
    const PathCell& p = path[i];
    if (i > 0) {
      EXPECT_EQ(std::abs(p.column - path[i - 1].column) + std::abs(p.row - path[i - 1].row), 1);
    }
    const PanoCell& cell = rig.grid.At(p.column, p.row);
    EXPECT_TRUE(cell.flags & seam_flags::kPathCell);
    EXPECT_TRUE(cell.flags & seam_flags::kSeamCell);
    EXPECT_LE(std::abs(p.level - kTrueLevel), kKeyStep) << p.column << "," << p.row;
    EXPECT_LE(p.low, kTrueLevel) << p.column << "," << p.row;
    EXPECT_GE(p.high, kTrueLevel) << p.column << "," << p.row;
    EXPECT_LT(p.high - p.low, 60) << p.column << "," << p.row;
    exact += std::abs(p.level - kTrueLevel) <= 2;
  }
  EXPECT_GE(exact * 10, static_cast<int>(path.size()) * 9);
  // The spans know their lenses.
  const CellCandidates& first = *rig.grid.At(2, 10).seamNode;
  EXPECT_EQ(first.primaryLens, 0);
  EXPECT_EQ(first.LastSpan()->lensB, 1);
  EXPECT_EQ(first.LastSpan()->previous, nullptr);
}

TEST_F(SeamPathSearch, AvoidsACostlyStrip) {
  const double inverse = kTrueLevel * seam_rig::Rig::kLevelStep + 1e-7;
  rig.Render(0, inverse, 11);
  // Lens 1 shows other content over a strip along the straight line.
  rig.Render(1, inverse, 11, 70, 220, 80, 121, 99);
  rig.MarkRegion(2, 10, 27, 10);
  search->state.MarkPath(rig.lenses[1]->cellGrid, rig.Box());
  const auto path = FollowPath(rig.grid, 2, 10);
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(path.back().column, 27);
  for (const PathCell& p : path)
    EXPECT_FALSE(p.column >= 9 && p.column <= 20 && p.row >= 9 && p.row <= 11) << p.column << "," << p.row;
}

TEST_F(SeamPathSearch, StartEqualToEndWritesOneCell) {
  RenderTrueLevel();
  BuildGraph(5, 5, 5, 5);
  ASSERT_EQ(sc, ec);
  ASSERT_EQ(sr, er);
  EXPECT_TRUE(search->state.Search(rig.Box(), sc, sr, ec, er, true, false, false, {}));
  EXPECT_EQ(search->state.LastIterations(), 1);
  int pathCells = 0;
  for (const PanoCell& cell : rig.grid.cells) pathCells += (cell.flags & seam_flags::kPathCell) != 0;
  EXPECT_EQ(pathCells, 1);
  ASSERT_NE(rig.grid.At(5, 5).seamNode, nullptr);
  EXPECT_EQ(rig.grid.At(5, 5).seamNode->SpanCount(), 1);
}

TEST_F(SeamPathSearch, UnreachableEndOrMissingEndsWriteNothing) {
  RenderTrueLevel();
  rig.MarkRegion(2, 10, 27, 10);
  for (int y = 0; y < seam_rig::Rig::kRows; ++y) rig.grid.At(15, y).flags &= ~seam_flags::kRegion; // a wall
  search->state.MarkPath(rig.lenses[1]->cellGrid, rig.Box());
  for (const PanoCell& cell : rig.grid.cells) ASSERT_EQ(cell.seamNode, nullptr);
  rig.grid.At(27, 10).flags &= ~seam_flags::kPathEnd;
  search->state.MarkPath(rig.lenses[1]->cellGrid, rig.Box());
  for (const PanoCell& cell : rig.grid.cells) ASSERT_EQ(cell.seamNode, nullptr);
}

TEST_F(SeamPathSearch, DistancePassesRunPastTheTargetWithinTheSlack) {
  RenderTrueLevel();
  BuildGraph(2, 10, 12, 10);
  SeamSearchState& state = search->state;
  const CellBox box = rig.Box();
  ASSERT_TRUE(state.Search(box, sc, sr, ec, er, true, false, false, {}));
  auto settledWith = [&](float relative, float absolute) {
    state.relativeSlack = relative;
    state.absoluteSlack = absolute;
    EXPECT_TRUE(state.Search(box, sc, sr, ec, er, false, false, false, {}));
    return state.LastIterations();
  };
  const int tight = settledWith(0.0f, 0.0f);
  const int loose = settledWith(0.1f, 8.0f);
  EXPECT_GT(tight, 0);
  EXPECT_GT(loose, tight);
  // The end's best forward distance is reached.
  SearchNode* end = rig.grid.At(ec, er).graphNode;
  float best = FLT_MAX;
  for (int l = end->low; l <= end->high; ++l) best = std::min(best, end->Candidate(l).forward);
  EXPECT_LT(best, FLT_MAX);
}

TEST_F(SeamPathSearch, KeepSearchRewritesThePathAndItsBands) {
  RenderTrueLevel();
  BuildGraph(2, 10, 14, 10);
  SeamSearchState& state = search->state;
  const CellBox box = rig.Box();
  ASSERT_TRUE(state.Search(box, sc, sr, ec, er, true, false, false, {}));
  const size_t coarse = FollowPath(rig.grid, 2, 10).size();
  state.SearchBands(box, sc, sr, ec, er, true, {});
  // The forward pass of a keep search writes its own path after the coarse one.
  int twice = 0;
  for (const PanoCell& cell : rig.grid.cells) {
    if (!cell.seamNode) continue;
    twice += cell.seamNode->SpanCount() == 2;
    const SeamPath& last = *cell.seamNode->LastSpan();
    EXPECT_EQ(last.bandLow, last.proposedLow);
    EXPECT_EQ(last.bandHigh, last.proposedHigh);
    EXPECT_LE(last.proposedLow, last.middle);
    EXPECT_GE(last.proposedHigh, last.middle);
    EXPECT_LE(std::abs(last.middle - kTrueLevel), kKeyStep);
  }
  EXPECT_GE(twice, static_cast<int>(coarse) - 2);
}

// Where both lenses show one flat colour every level costs the same; the
// coarse path and the forward path of a keep search then stay at the lowest
// level (the far scene), the one the priority tree settles first on ties.
TEST_F(SeamPathSearch, FlatPreviewsKeepTheFarLevel) {
  for (auto& lens : rig.lenses) {
    LensCellStats& stats = lens->cellStats;
    std::fill(stats.image.get(), stats.image.get() + static_cast<size_t>(stats.imageStride) * stats.imageHeight, 120);
  }
  BuildGraph(2, 10, 27, 10);
  SeamSearchState& state = search->state;
  ASSERT_TRUE(state.Search(rig.Box(), sc, sr, ec, er, true, false, false, {}));
  state.SearchBands(rig.Box(), sc, sr, ec, er, true, {});
  int spans = 0;
  for (const PanoCell& cell : rig.grid.cells) {
    if (!cell.seamNode) continue;
    for (int i = 0; i < cell.seamNode->SpanCount(); ++i, ++spans)
      EXPECT_EQ(cell.seamNode->Span(i)->middle, 0) << cell.seamNode->column << "," << cell.seamNode->row << " " << i;
  }
  EXPECT_GE(spans, 50);
}

// Flat previews cost nothing, so a wall with two gaps leaves the path the
// choice of two equally long ways that differ only in the penalty of the
// gap's node. Stepping on or off a penalised node costs half its penalty
// each way; onto a fixed node its whole penalty and off it nothing.
TEST(SeamSearchPenalties, StepsOntoAndOffANodePayItsPenalty) {
  struct Case {
    float upper, lower;  // penalties of the gaps at rows 5 and 15
    bool lowerFixed;
    int row;             // the gap the path takes
  } cases[] = {{10, 13, true, 5}, {10, 7, true, 15}, {13, 10, false, 15}};
  for (const Case& t : cases) {
    seam_rig::Rig rig;
    const int order[2] = {0, 1};
    SeamSearch search(&rig.grid, &rig.lenses, order);
    for (auto& lens : rig.lenses) {
      LensCellStats& stats = lens->cellStats;
      std::fill(stats.image.get(), stats.image.get() + static_cast<size_t>(stats.imageStride) * stats.imageHeight, 120);
    }
    rig.MarkRegion(2, 10, 27, 10);
    for (int y = 0; y < rig.rows; ++y)
      if (y != 5 && y != 15) rig.grid.At(15, y).flags &= ~seam_flags::kRegion;
    int sc, sr, ec, er;
    rig.grid.BuildRegionGraph(&sc, &sr, &ec, &er, rig.Box(), 1);
    search.state.regionTable.Build(rig.Box());
    SearchNode* upper = rig.grid.At(15, 5).graphNode;
    SearchNode* lower = rig.grid.At(15, 15).graphNode;
    ASSERT_TRUE(upper && lower);
    upper->penalty = t.upper;
    lower->penalty = t.lower;
    lower->fixed = t.lowerFixed;
    ASSERT_TRUE(search.state.Search(rig.Box(), sc, sr, ec, er, true, false, false, {}));
    int row = -1;
    for (const PathCell& p : FollowPath(rig.grid, 2, 10))
      if (p.column == 15) row = p.row;
    EXPECT_EQ(row, t.row) << t.upper << " against " << t.lower << (t.lowerFixed ? " fixed" : "");
  }
}

// Two seams on one rig, the second crossing the first, so that path costs
// and constraint penalties from the first seam take part in the second's
// search (laid from the top left or, reversed, from the bottom right); the
// distance passes of the second give up after `cap` settled candidates.
struct TwoSeams {
  seam_rig::Rig rig;
  const int order[2] = {0, 1};
  SeamSearch search{&rig.grid, &rig.lenses, order};
  TwoSeams(int threads, int cap, bool reversed = false) {
    search.state.threads = threads;
    const double inverse = kTrueLevel * seam_rig::Rig::kLevelStep + 1e-7;
    rig.Render(0, inverse, 11);
    rig.Render(1, inverse, 11, 90, 200, 40, 120, 77);
    rig.MarkRegion(2, 10, 27, 10);
    search.state.MarkPath(rig.lenses[1]->cellGrid, rig.Box());
    if (reversed) rig.MarkRegion(20, 17, 6, 2);
    else rig.MarkRegion(6, 2, 20, 17);
    search.state.iterationCap = cap;
    search.state.MarkPath(rig.lenses[1]->cellGrid, rig.Box());
  }
};

struct SearchCounts {
  int asked = 0, prepared = 0, penalties = 0;
};

// Both runs laid the same seams with the same bands, their candidates hold
// the same distances, asked costs and penalties, and the costs computed now
// on demand are the same with the same flags.
SearchCounts ExpectSameSearch(seam_rig::Rig& oneRig, SeamSearchState& one, seam_rig::Rig& otherRig,
                              SeamSearchState& other) {
  SearchCounts counts;
  EXPECT_EQ(one.LastIterations(), other.LastIterations());
  for (size_t i = 0; i < oneRig.grid.cells.size(); ++i) {
    const PanoCell& a = oneRig.grid.cells[i];
    const PanoCell& b = otherRig.grid.cells[i];
    EXPECT_EQ(a.flags, b.flags) << i;
    EXPECT_EQ(a.seamNode == nullptr, b.seamNode == nullptr) << i;
    if (a.seamNode && b.seamNode) {
      EXPECT_EQ(a.seamNode->SpanCount(), b.seamNode->SpanCount()) << i;
      for (int k = 0; k < std::min(a.seamNode->SpanCount(), b.seamNode->SpanCount()); ++k) {
        const SeamPath& p = *a.seamNode->Span(k);
        const SeamPath& q = *b.seamNode->Span(k);
        EXPECT_EQ(p.middle, q.middle) << i;
        EXPECT_EQ(p.proposedLow, q.proposedLow) << i;
        EXPECT_EQ(p.proposedHigh, q.proposedHigh) << i;
      }
    }
    EXPECT_EQ(a.graphNode == nullptr, b.graphNode == nullptr) << i;
    if (!a.graphNode || !b.graphNode) continue;
    SearchNode& m = *a.graphNode;
    SearchNode& n = *b.graphNode;
    for (int l = m.initialLow; l <= m.initialHigh; ++l) {
      SeamCandidate& c = m.Candidate(l);
      SeamCandidate& d = n.Candidate(l);
      EXPECT_EQ(c.coarse, d.coarse) << i << " " << l;
      EXPECT_EQ(c.forward, d.forward) << i << " " << l;
      EXPECT_EQ(c.backward, d.backward) << i << " " << l;
      EXPECT_EQ(AskedDataCost(c), AskedDataCost(d)) << i << " " << l;
      counts.asked += AskedDataCost(c) != -1.0f;
      counts.prepared += AskedDataCost(d) == -1.0f && d.dataCost != -1.0f;
      counts.penalties += c.constraintPenalty > 0.0f;
      // On demand now: the prepared value and flags are those of one thread.
      EXPECT_EQ(DataCost(c, one.comparator), DataCost(d, other.comparator)) << i << " " << l;
      EXPECT_EQ(c.flags, d.flags) << i << " " << l;
      if (c.constraintPenalty != -1.0f) {
        EXPECT_EQ(c.constraintPenalty, d.constraintPenalty) << i << " " << l;
      }
    }
    if (::testing::Test::HasFailure()) break;
  }
  return counts;
}
SearchCounts ExpectSameSearch(TwoSeams& one, TwoSeams& other) {
  return ExpectSameSearch(one.rig, one.search.state, other.rig, other.search.state);
}

// Costs prepared on four threads ahead of the search give the search of one
// thread: the same distances, paths and bands, the same data costs as
// computed on demand, and a candidate the search never asked for still counts
// as not computed.
TEST(SeamSearchThreads, PreparedCostsGiveTheOneThreadSearch) {
  TwoSeams one(1, SeamSearchState::kIterationCap), four(4, SeamSearchState::kIterationCap);
  const SearchCounts counts = ExpectSameSearch(one, four);
  EXPECT_GT(counts.asked, 1000);
  EXPECT_GT(counts.prepared, 0);
  EXPECT_GT(counts.penalties, 0);
}

// With threads the backward pass runs beside the forward one; the outcome is
// that of the passes in turn, also when a pass gives up: after a forward pass
// that gave up the backward pass has not run, its distances and asks do not
// count; a backward pass that gives up keeps what it reached.
TEST(SeamSearchThreads, PassesSideBySideGiveThePassesInTurn) {
  // Settled candidates of the second seam's backward pass, per direction.
  int settled[2];
  for (int reversed = 0; reversed < 2; ++reversed) {
    TwoSeams full(1, SeamSearchState::kIterationCap, reversed == 1);
    settled[reversed] = full.search.state.LastIterations();
    ASSERT_GT(settled[reversed], 400);
    // The corridor is large enough for the passes side by side.
    long long corridor = 0;
    for (const PanoCell& cell : full.rig.grid.cells)
      if (cell.graphNode && cell.graphNode->active) corridor += cell.graphNode->high - cell.graphNode->low + 1;
    ASSERT_GE(corridor, SeamSearchState::kPreparedCandidates);
  }
  // From the top left the forward pass settles more than the backward one,
  // from the bottom right fewer.
  struct Case {
    bool reversed;
    int cap;
    bool backwardRuns, backwardGivesUp;
  } cases[] = {{false, settled[0] + 1, false, false},
               {true, SeamSearchState::kIterationCap, true, false},
               {true, settled[1] - 1, true, true}};
  for (const Case& t : cases) {
    SCOPED_TRACE(::testing::Message() << "reversed " << t.reversed << ", cap " << t.cap);
    TwoSeams one(1, t.cap, t.reversed), two(2, t.cap, t.reversed);
    int reached = 0;
    for (const PanoCell& cell : one.rig.grid.cells)
      if (cell.graphNode)
        for (int l = cell.graphNode->initialLow; l <= cell.graphNode->initialHigh; ++l)
          reached += cell.graphNode->Candidate(l).backward < FLT_MAX;
    EXPECT_EQ(reached > 0, t.backwardRuns);
    EXPECT_EQ(one.search.state.LastIterations() == t.cap, !t.backwardRuns || t.backwardGivesUp);
    ExpectSameSearch(one, two);
  }
}

// Without a coarse pass before them, the passes side by side mark the path
// ends as the passes in turn do; run again, they start from the distances
// the candidates hold, as the passes in turn do.
TEST(SeamSearchThreads, PassesSideBySideMarkTheEnds) {
  struct Graph {
    seam_rig::Rig rig;
    const int order[2] = {0, 1};
    SeamSearch search{&rig.grid, &rig.lenses, order};
    explicit Graph(int threads) {
      search.state.threads = threads;
      const double inverse = kTrueLevel * seam_rig::Rig::kLevelStep + 1e-7;
      rig.Render(0, inverse, 11);
      rig.Render(1, inverse, 11);
      rig.MarkRegion(2, 10, 27, 10);
      int sc, sr, ec, er;
      rig.grid.BuildRegionGraph(&sc, &sr, &ec, &er, rig.Box(), 1);
      search.state.regionTable.Build(rig.Box());
      for (int run = 0; run < 2; ++run) search.state.SearchBands(rig.Box(), sc, sr, ec, er, false, {});
    }
  };
  Graph one(1), two(2);
  EXPECT_GT(ExpectSameSearch(one.rig, one.search.state, two.rig, two.search.state).asked, 1000);
}

TEST(SeamDataCosts, PrefetchedCostsGiveTheOnDemandCosts) {
  // The second region crosses the first one's seam: some nodes have seam records.
  struct Run {
    seam_rig::Rig rig;
    const int order[2] = {0, 1};
    SeamSearch search{&rig.grid, &rig.lenses, order};
    Run() {
      const double inverse = kTrueLevel * seam_rig::Rig::kLevelStep + 1e-7;
      rig.Render(0, inverse, 11);
      rig.Render(1, inverse, 11, 90, 200, 40, 120, 77);
      rig.MarkRegion(2, 10, 27, 10);
      search.state.MarkPath(rig.lenses[1]->cellGrid, rig.Box());
      rig.MarkRegion(6, 2, 20, 17);
      int sc, sr, ec, er;
      rig.grid.BuildRegionGraph(&sc, &sr, &ec, &er, rig.Box(), rig.lenses[1]->cellGrid.lensIndex);
    }
  };
  Run plain, prefetched;
  int computed = 0, withPath = 0;
  for (size_t i = 0; i < plain.rig.grid.cells.size(); ++i) {
    SearchNode* m = plain.rig.grid.cells[i].graphNode;
    SearchNode* n = prefetched.rig.grid.cells[i].graphNode;
    ASSERT_EQ(m == nullptr, n == nullptr) << i;
    if (!m) continue;
    for (int l = n->initialLow; l <= n->initialHigh; ++l) PrefetchDataCost(n->Candidate(l), prefetched.search.state.comparator);
    for (int l = m->initialLow; l <= m->initialHigh; ++l) {
      SeamCandidate& c = m->Candidate(l);
      SeamCandidate& d = n->Candidate(l);
      computed += c.dataCost == -1.0f;
      withPath += (c.flags & SeamCandidate::kHasPath) != 0;
      const float a = DataCost(c, plain.search.state.comparator);
      const float b = PrefetchedDataCost(d, prefetched.search.state.comparator);
      ASSERT_EQ(std::memcmp(&a, &b, sizeof a), 0) << i << " " << l;
      ASSERT_EQ(c.flags, d.flags) << i << " " << l;
      ASSERT_EQ(c.firstPosition[0], d.firstPosition[0]) << i << " " << l;
      ASSERT_EQ(c.firstPosition[1], d.firstPosition[1]) << i << " " << l;
      ASSERT_EQ(c.secondPosition[0], d.secondPosition[0]) << i << " " << l;
      ASSERT_EQ(c.secondPosition[1], d.secondPosition[1]) << i << " " << l;
    }
  }
  EXPECT_GT(computed, 1000);
  EXPECT_GT(withPath, 0);
}

TEST(SeamSearchWindow, FarStepsAndWrap) {
  seam_rig::Rig rig;
  const int order[2] = {0, 1};
  SeamSearch search(&rig.grid, &rig.lenses, order);
  const std::set<int> far = {0, 1, 2, 3, 4, 6, 8, 10, 12, 15, 18, 21, 24, 28};
  for (int n = 0; n <= 28; ++n) EXPECT_EQ(search.state.Window(n), far.count(n) ? 128 : 10) << n;
  EXPECT_EQ(search.state.Window(256), search.state.Window(0));
  EXPECT_EQ(search.state.Window(257), search.state.Window(1));
}

} // namespace
