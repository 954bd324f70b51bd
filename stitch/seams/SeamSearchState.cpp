#include "stitch/seams/SeamSearchState.h"

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "stitch/core/WorkerTeam.h"
#include "stitch/engine/LensCellGrid.h"
#include "stitch/engine/SeamCellFlags.h"
#include "stitch/seams/PathPointThreshold.h"
#include "stitch/seams/SeamTables.h"

namespace {

constexpr int kCorridor = 3;

float& Slot(SeamCandidate& c, bool coarse, bool backward) {
  if (coarse) return c.coarse;
  return backward ? c.backward : c.forward;
}

SearchNode* NodeAt(PanoCellGrid& grid, int column, int row) {
  PanoCell* cell = CellAt(grid, column, row);
  return cell ? cell->graphNode : nullptr;
}

double ThroughCost(const SeamCandidate& c) {
  return static_cast<double>(c.forward) + static_cast<double>(c.backward) - static_cast<double>(AskedDataCost(c));
}

// A pass on its own: its settled marks and predecessors in the candidates,
// data costs and constraint penalties made on demand.
class CandidateMarks {
public:
  CandidateMarks(const PatchComparator& comparator, RegionTable& table) : comparator_(comparator), table_(table) {}
  bool Settled(const SearchNode& m, int level) const { return m.Settled(level); }
  void Settle(SeamCandidate& c, int entry) {
    c.node->MarkSettled(c.level, true);
    c.chainIndex = entry;
  }
  int PredecessorEntry(const SeamCandidate& c) const { return c.predecessorEntry; }
  void Link(SeamCandidate& d, SeamCandidate* c, int entry) {
    d.predecessor = c;
    d.predecessorEntry = entry;
  }
  void Flag(SeamCandidate& c, uint8_t flag) { c.flags |= flag; }
  float Ask(SeamCandidate& c) { return DataCost(c, comparator_); }
  void Prefetch(SeamCandidate& c) { PrefetchDataCost(c, comparator_); }
  float AskPrefetched(SeamCandidate& c) { return PrefetchedDataCost(c, comparator_); }
  float Penalty(SeamCandidate& c) { return table_.ConstraintPenalty(c); }
  float& Distance(SeamCandidate& c, bool coarse, bool backward) { return Slot(c, coarse, backward); }

private:
  const PatchComparator& comparator_;
  RegionTable& table_;
};

} // namespace

// A pass beside another one, over costs, penalties and end flags made
// ahead: it only reads the candidates and keeps what it writes in a record
// per leaf of its own, so that neither pass writes a line the other reads.
class SeamSearchState::LaneMarks {
public:
  explicit LaneMarks(LaneLeaf* leaves) : leaves_(leaves) {}
  bool Settled(const SearchNode& m, int level) const {
    return leaves_[m.candidates[level - m.initialLow].queueLeaf].settled != 0;
  }
  void Settle(SeamCandidate& c, int) { leaves_[c.queueLeaf].settled = 1; }
  int PredecessorEntry(const SeamCandidate& c) const { return leaves_[c.queueLeaf].entry; }
  void Link(SeamCandidate& d, SeamCandidate*, int entry) { leaves_[d.queueLeaf].entry = entry; }
  float& Distance(SeamCandidate& c, bool, bool) { return leaves_[c.queueLeaf].distance; }
  void Flag(SeamCandidate&, uint8_t) {}
  float Ask(SeamCandidate& c) {
    leaves_[c.queueLeaf].asked = 1;
    return c.dataCost;
  }
  void Prefetch(SeamCandidate&) {}
  float AskPrefetched(SeamCandidate& c) { return Ask(c); }
  float Penalty(SeamCandidate& c) { return c.constraintPenalty; }

private:
  LaneLeaf* leaves_;
};

std::array<int, PredecessorChain::kWindowSteps> SeamSearchState::PredecessorWindows() {
  // Far steps of the predecessor walk get the wide window.
  std::array<int, PredecessorChain::kWindowSteps> window{};
  int far = 0, nextFar = 0;
  for (int n = 0; n < PredecessorChain::kWindowSteps; ++n) {
    if (n == nextFar) {
      window[static_cast<size_t>(n)] = 128;
      nextFar = n + far / 4 + 1;
      ++far;
    } else {
      window[static_cast<size_t>(n)] = 10;
    }
  }
  return window;
}

SeamSearchState::SeamSearchState(PanoCellGrid* g, const LensRecordList* list)
    : grid(g), lenses(list), table(seam_tables::DistanceTable()), cellArena(g), regionTable(g, table),
      junctions(g, &cellArena), comparator(g, list), window_(PredecessorWindows()), pass_(window_.data()),
      second_(window_.data()) {
  pointClasses_ = std::make_unique<SeamPointClasses>();
  BuildSeamPointClasses(*table, pointClasses_.get());
}

SeamSearchState::PassState::PassState(const int* window)
    : chain(window), collected(kMaxPathPoints), points(kMaxPathPoints), near(kMaxPathPoints) {}

void SeamSearchState::Reset() {
  queue.Reset();
  cellArena.Reset();
  regionTable.Clear();
  junctions.DeleteAll();
}

void SeamSearchState::Free() {
  junctions.DeleteAll();
  regionTable.Clear();
  queue.Reset();
  cellArena.Reset();
}

void SeamSearchState::MarkPath(const LensCellGrid& lens, const CellBox& box) {
  int sc, sr, ec, er;
  grid->BuildRegionGraph(&sc, &sr, &ec, &er, box, lens.lensIndex);
  if (sc < 0 || ec < 0) return;
  junctions.RankJunctions(box, sc, sr, ec, er);
  PrepareBox(box);
  const std::vector<OldPathEntry> none;
  if (!Search(box, sc, sr, ec, er, true, false, false, none)) return;
  SearchBands(box, sc, sr, ec, er, false, none);
}

WorkerTeam* SeamSearchState::Team() {
  if (team) return team->Threads() >= 2 ? team : nullptr;
  if (threads < 2) return nullptr;
  if (!team_) team_ = std::make_unique<WorkerTeam>(threads);
  return team_.get();
}

void SeamSearchState::PrepareBox(const CellBox& box) {
  WorkerTeam* team = Team();
  if (team) {
    prepared_.clear();
    ForEachBoxCell(*grid, box, [&](PanoCell& cell, int, int, int) {
      if (cell.graphNode && cell.graphNode->active) prepared_.push_back(cell.graphNode);
    });
    // A box wider than the grid meets a cell twice; each node is one task.
    std::sort(prepared_.begin(), prepared_.end());
    prepared_.erase(std::unique(prepared_.begin(), prepared_.end()), prepared_.end());
    long long candidates = 0;
    for (const SearchNode* node : prepared_) candidates += std::max(node->high - node->low + 1, 0);
    // A small box is not worth the team's hand-overs.
    if (candidates < kPreparedCandidates) team = nullptr;
  }
  regionTable.Build(box, team);
  if (!team) return;
  buckets_.clear();
  for (SearchNode* node : prepared_)
    for (int l = node->low; l <= node->high; ++l) buckets_.push_back(regionTable.BucketIndex(node->Candidate(l)));
  std::sort(buckets_.begin(), buckets_.end());
  buckets_.erase(std::unique(buckets_.begin(), buckets_.end()), buckets_.end());
  regionTable.FillBuckets(buckets_, *team);
  team->For(static_cast<int>(prepared_.size()), [this](int i) {
    SearchNode& node = *prepared_[static_cast<size_t>(i)];
    // The path cost of a cell with seam spans depends on the spans its record
    // holds when the search asks, and a search writes spans: those data costs
    // stay on demand.
    const bool pure = node.seamPath == nullptr;
    for (int l = node.low; l <= node.high; ++l) {
      SeamCandidate& c = node.Candidate(l);
      if (pure) PrepareDataCost(c, comparator);
      regionTable.ConstraintPenalty(c);
    }
  });
}

void SeamSearchState::CollectPathPoints(PassState& pass, int entry) {
  const PredecessorChain& chain = pass.chain;
  pass.pointCount = 0;
  uint16_t histogram[32] = {}; // at most kMaxPathPoints in all
  uint32_t filled = 0;          // bit v: histogram[v] is not 0
  int greatestLower = -1;
  int remembered = -1;
  const int level = chain[entry].level;
  // The walk only gathers the visited points; their table look-ups then run
  // a batch at a time, in walk order, free of the walk's chain of loads.
  struct Seen {
    int16_t column, row, level;
    uint8_t dx, dy; // below the widest window, 128
  };
  constexpr int kBatch = 64;
  Seen seen[kBatch];
  int upperOf[kBatch];
  int count = 0;
  PathPoint* const collected = pass.collected.data();
  int collectedCount = 0;
  const SeamPointClasses& classes = *pointClasses_;
  auto take = [&]() {
    for (int i = 0; i < count; ++i)
      upperOf[i] = classes.Upper(seen[i].dy, seen[i].dx, std::min(std::abs(seen[i].level - level), 255));
    for (int i = 0; i < count; ++i) {
      const int upper = upperOf[i];
      if (upper < 2) continue;
      const Seen& a = seen[i];
      const int lower = classes.Lower(a.dy, a.dx, std::min(std::abs(a.level - level), 255));
      collected[collectedCount] = PathPoint{a.column, a.row, a.level, static_cast<uint8_t>(upper)};
      ++histogram[upper];
      filled |= 1u << upper;
      if (lower > greatestLower) {
        greatestLower = lower;
        remembered = collectedCount;
      }
      // Nothing more is collected past the cap.
      if (++collectedCount >= kMaxPathPoints) return false;
    }
    count = 0;
    return true;
  };
  bool open = true;
  chain.ForEachNear(entry, [&](const PredecessorChain::Point& a, int, int dx, int dy) {
    seen[count++] = Seen{static_cast<int16_t>(a.column), static_cast<int16_t>(a.row), static_cast<int16_t>(a.level),
                         static_cast<uint8_t>(dx), static_cast<uint8_t>(dy)};
    if (count < kBatch) return true;
    open = take();
    return open;
  });
  if (open) take();
  if (collectedCount == 0) return;
  const int threshold = PathPointThreshold(histogram, filled, std::min(greatestLower, 30));
  PathPoint* const points = pass.points.data();
  for (int i = 0; i < collectedCount; ++i)
    if (collected[i].upper >= threshold || i == remembered) points[pass.pointCount++] = collected[i];
}

bool SeamSearchState::Search(const CellBox& box, int startColumn, int startRow, int endColumn, int endRow,
                             bool coarse, bool backward, bool keep, const std::vector<OldPathEntry>& oldPath) {
  lastIterations_ = 0;
  pass_.chain.Clear();
  SearchNode* startNode = NodeAt(*grid, startColumn, startRow);
  SearchNode* endNode = NodeAt(*grid, endColumn, endRow);
  if (!startNode || !endNode || !queue.Build(*grid, box)) return false;
  CandidateMarks marks(comparator, regionTable);
  SeamCandidate* target = nullptr;
  const bool found =
      RunPass(marks, pass_, queue, startNode, endNode, coarse, backward, keep, &lastIterations_, &target);

  if (coarse) {
    coarseIterations_ = lastIterations_;
    if (!found || !target) return false;
    WriteCandidatePath(target, true);
    MakeCorridor(box);
    return true;
  }
  if (keep && !backward) {
    if (found && target) WriteCandidatePath(target, false);
    else if (!found) WriteOldPath(oldPath);
  }
  return found;
}

template <typename Marks>
bool SeamSearchState::RunPass(Marks& marks, PassState& pass, CandidateQueue& open, SearchNode* startNode,
                              SearchNode* endNode, bool coarse, bool backward, bool keep, int* iterations,
                              SeamCandidate** found) {
  for (int l = startNode->low; l <= startNode->high; ++l) {
    SeamCandidate& c = startNode->Candidate(l);
    const float constraint = marks.Penalty(c);
    const float cost = marks.Ask(c) + startNode->penalty + constraint;
    marks.Flag(c, SeamCandidate::kStart);
    if (backward) continue;
    marks.Distance(c, coarse, false) = cost;
    if (open.Current(c.queueStamp)) open.DecreaseKey(c.queueLeaf, cost);
  }
  for (int l = endNode->low; l <= endNode->high; ++l) {
    SeamCandidate& c = endNode->Candidate(l);
    const float constraint = marks.Penalty(c);
    const float cost = marks.Ask(c) + endNode->penalty + constraint;
    marks.Flag(c, SeamCandidate::kEnd);
    if (coarse || !backward) continue;
    marks.Distance(c, false, true) = cost;
    if (open.Current(c.queueStamp)) open.DecreaseKey(c.queueLeaf, cost);
  }

  const uint8_t targetFlag = coarse || !backward ? SeamCandidate::kEnd : SeamCandidate::kStart;
  const double bound1 = 1.0 + 1.2 * static_cast<double>(relativeSlack);
  const double bound2 = 1.2 * static_cast<double>(absoluteSlack);
  SeamCandidate* target = nullptr;
  double best = FLT_MAX;
  bool result = true;
  for (int iteration = 0;;) {
    SeamCandidate* c = open.RootCandidate();
    const float k = open.RootKey();
    if (!c || k == FLT_MAX) {
      // Nothing reachable is left open.
      if (coarse) result = false;
      break;
    }
    // Start the loads that settling c and relaxing its neighbours will wait
    // on: its leaf, its predecessor's chain entry, the neighbours' leading
    // lines, then their candidates within two levels of c. (Written out
    // here: the compiler drops a call that only prefetches.)
    {
      open.PrefetchLeaf(c->queueLeaf);
      const int predecessor = marks.PredecessorEntry(*c);
      if (predecessor >= 0) pass.chain.Prefetch(predecessor);
      const SearchNode& n = *c->node;
      for (int i = 0; i < n.neighbourCount; ++i) __builtin_prefetch(n.neighbours[i]);
      for (int i = 0; i < n.neighbourCount; ++i) {
        const SearchNode& m = *n.neighbours[i];
        const int lo = std::max<int>(m.low, c->level - 2), hi = std::min<int>(m.high, c->level + 2);
        if (lo > hi) continue;
        const auto first = reinterpret_cast<uintptr_t>(&m.candidates[lo - m.initialLow]) & ~uintptr_t{63};
        const auto last = reinterpret_cast<uintptr_t>(&m.candidates[hi - m.initialLow].settled);
        for (uintptr_t line = first; line <= last; line += 64) __builtin_prefetch(reinterpret_cast<const void*>(line));
      }
    }
    open.Pop(c->queueLeaf);
    // The next root, unless a neighbour's relaxation brings a cheaper one.
    __builtin_prefetch(open.RootCandidate());
    const int entry = pass.chain.Add(c->rawColumn, c->rawRow, c->level, marks.PredecessorEntry(*c));
    marks.Settle(*c, entry);
    if (c->flags & targetFlag) {
      if (coarse) {
        target = c;
        ++iteration;
        *iterations = iteration;
        break;
      }
      if (!target) {
        target = c;
        best = marks.Distance(*c, false, backward);
      }
    }
    // The path points of c are needed only for an open candidate next to it.
    bool pointsCollected = false;

    SearchNode& n = *c->node;
    const float distance = marks.Distance(*c, coarse, backward);
    for (int i = 0; i < n.neighbourCount; ++i) {
      SearchNode& m = *n.neighbours[i];
      if (!coarse && !m.active) continue;
      float step = 0.0f;
      if (!(keep && !coarse)) {
        if (m.fixed) step = m.penalty;
        else if (n.penalty < 1e-7f && m.penalty > 1e-7f) step = 0.5f * m.penalty;
        else if (n.penalty > 1e-7f && m.penalty < 1e-7f) step = n.fixed ? 0.0f : 0.5f * n.penalty;
      }
      const int lo = std::max<int>(m.low, c->level - 2), hi = std::min<int>(m.high, c->level + 2);
      // The open levels (at most five) and their smoothness terms.
      int levels[5];
      float smooth[5];
      int openCount = 0;
      for (int l = lo; l <= hi; ++l)
        if (!marks.Settled(m, l)) {
          levels[openCount] = l;
          smooth[openCount++] = marks.Penalty(m.Candidate(l));
        }
      if (openCount == 0) continue;
      // The preview rows that the open levels' data costs compare load
      // while the path points are collected.
      for (int k = 0; k < openCount; ++k) marks.Prefetch(m.Candidate(levels[k]));
      // The path points near m and their distance rows, once for all levels.
      if (!pointsCollected) {
        CollectPathPoints(pass, entry);
        pointsCollected = true;
      }
      NearPoint* const near = pass.near.data();
      int nearCount = 0;
      {
        // The distance rows capped at the slope table's last row, as F reads them.
        const PathPoint* const points = pass.points.data();
        const int pointCount = pass.pointCount, column = m.rawColumn, row = m.rawRow;
        const SeamDistanceTable& t = *table;
        for (int i = 0; i < pointCount; ++i) {
          const PathPoint& p = points[i];
          const int dx = std::abs(p.column - column), dy = std::abs(p.row - row);
          if (dx > 127 || dy > 127) continue;
          near[nearCount++] = NearPoint{std::min(t.T(0, dy, dx), SeamDistanceTable::kLongRows - 1), p.level};
        }
      }
      // Each level takes the maximum over the points in list order, as one
      // level at a time would; the levels run side by side.
      for (int i = 0; i < nearCount; ++i) {
        const float* const slope = table->slope[near[i].row];
        const int level = near[i].level;
        for (int k = 0; k < openCount; ++k)
          smooth[k] = std::max(smooth[k], slope[std::min(std::abs(level - levels[k]), 255)]);
      }
      for (int k = 0; k < openCount; ++k) {
        SeamCandidate& d = m.Candidate(levels[k]);
        const float data = marks.AskPrefetched(d);
        const float cost = step + distance + (data + smooth[k]);
        float& slot = marks.Distance(d, coarse, backward);
        if (cost < slot) {
          slot = cost;
          if (coarse) d.ownCost = data + smooth[k];
          marks.Link(d, c, entry);
          if (open.Current(d.queueStamp)) open.DecreaseKey(d.queueLeaf, cost);
        }
      }
    }
    ++iteration;
    *iterations = iteration;
    if (coarse) continue;
    if (iteration >= iterationCap) {
      result = false;
      break;
    }
    if (static_cast<double>(k) > bound1 * best + bound2) break;
  }

  *found = target;
  return result;
}

void SeamSearchState::WritePathCell(int column, int row, SearchNode* node, int level, float ownCost, bool coarse,
                                    SeamPath** previous) {
  PanoCell* cell = CellAt(*grid, column, row);
  if (!cell || !node) return;
  cell->flags |= seam_flags::kSeamCell | seam_flags::kCurrentPath;
  if (!cell->seamNode) {
    cell->seamNode = new CellCandidates();
    cell->seamNode->Init(node->column, node->row, node->initialLow, node->initialHigh, level, node->firstLens,
                         LensCount());
  }
  SeamPath* span = cell->seamNode->AddSpan(node->secondLens, node->low, node->high, level, *previous);
  if (*previous) (*previous)->previous = span;
  *previous = span;
  if (coarse) {
    cell->flags |= seam_flags::kPathCell;
    cell->seamNode->pathCost = ownCost;
    node->pathByte |= SearchNode::kOnPath;
  }
}

void SeamSearchState::WriteCandidatePath(SeamCandidate* target, bool coarse) {
  SeamPath* previous = nullptr;
  // A predecessor chain has no cycles; the bound only guards the walk.
  long long limit = static_cast<long long>(grid->columns) * grid->rows * 4096;
  for (SeamCandidate* a = target; a && limit-- > 0; a = a->predecessor)
    WritePathCell(a->column, a->row, a->node, a->level, a->ownCost, coarse, &previous);
}

void SeamSearchState::WriteOldPath(const std::vector<OldPathEntry>& oldPath) {
  SeamPath* previous = nullptr;
  for (auto it = oldPath.rbegin(); it != oldPath.rend(); ++it)
    WritePathCell(it->column, it->row, NodeAt(*grid, it->column, it->row), it->level, 0.0f, false, &previous);
}

void SeamSearchState::MakeCorridor(const CellBox& box) {
  ForEachBoxCell(*grid, box, [](PanoCell& cell, int, int, int) {
    if (cell.graphNode) cell.graphNode->active = 0;
  });
  ForEachBoxCell(*grid, box, [&](PanoCell& cell, int, int x, int y) {
    if (!cell.graphNode || !(cell.graphNode->pathByte & SearchNode::kOnPath)) return;
    for (int j = std::max<int>(y - kCorridor, box.firstRow); j <= std::min<int>(y + kCorridor, box.lastRow); ++j)
      for (int i = x - kCorridor; i <= x + kCorridor; ++i)
        if (SearchNode* node = NodeAt(*grid, i, j)) node->active = 1;
  });
}

void SeamSearchState::SearchBands(const CellBox& box, int startColumn, int startRow, int endColumn, int endRow,
                                  bool keep, const std::vector<OldPathEntry>& oldPath) {
  // A keep search's forward pass writes the spans whose costs the backward
  // pass then reads: those passes run in turn.
  WorkerTeam* team = keep ? nullptr : Team();
  SearchNode* startNode = NodeAt(*grid, startColumn, startRow);
  SearchNode* endNode = NodeAt(*grid, endColumn, endRow);
  if (!team || !startNode || !endNode || !SearchSideBySide(*team, box, startNode, endNode)) {
    if (Search(box, startColumn, startRow, endColumn, endRow, false, false, keep, oldPath))
      Search(box, startColumn, startRow, endColumn, endRow, false, true, keep, oldPath);
  }
  BandPass(box, keep);
}

bool SeamSearchState::SearchSideBySide(WorkerTeam& team, const CellBox& box, SearchNode* startNode,
                                       SearchNode* endNode) {
  if (!startNode->active || !endNode->active || !queue.Build(*grid, box)) return false;
  // The corridor: the nodes both passes may reach, each once. Every active
  // neighbour of one must have its leaves in the queue, so that what a pass
  // marks per leaf covers all it touches.
  corridor_.clear();
  bool closed = true;
  ForEachBoxCell(*grid, box, [&](PanoCell& cell, int, int, int) {
    SearchNode* node = cell.graphNode;
    if (!node || !node->active) return;
    corridor_.push_back(node);
    for (int i = 0; i < node->neighbourCount; ++i) {
      const SearchNode& m = *node->neighbours[i];
      closed = closed && (!m.active || queue.Current(m.candidates[0].queueStamp));
    }
  });
  std::sort(corridor_.begin(), corridor_.end());
  corridor_.erase(std::unique(corridor_.begin(), corridor_.end()), corridor_.end());
  long long candidates = 0;
  for (const SearchNode* node : corridor_) candidates += std::max(node->high - node->low + 1, 0);
  // A small corridor is not worth the hand-overs.
  if (!closed || candidates < kPreparedCandidates) return false;

  // Everything the passes would compute on demand, made now, so that they
  // only read what they share: the penalties' buckets, then every data cost
  // and penalty of the corridor's levels. No span changes before both
  // passes end, so a cell's path cost is the one either pass would find. The
  // cells with seam records are made on one thread: records may be shared.
  buckets_.clear();
  for (SearchNode* node : corridor_)
    for (int l = node->low; l <= node->high; ++l) {
      const SeamCandidate& c = node->Candidate(l);
      if (c.constraintPenalty == -1.0f) buckets_.push_back(regionTable.BucketIndex(c));
    }
  std::sort(buckets_.begin(), buckets_.end());
  buckets_.erase(std::unique(buckets_.begin(), buckets_.end()), buckets_.end());
  regionTable.FillBuckets(buckets_, team);
  const auto pure = std::partition(corridor_.begin(), corridor_.end(),
                                   [](const SearchNode* node) { return node->seamPath != nullptr; });
  const int recorded = static_cast<int>(pure - corridor_.begin());
  const int first = recorded > 0 ? 1 : 0;
  auto prepare = [this](SearchNode& node) {
    for (int l = node.low; l <= node.high; ++l) {
      SeamCandidate& c = node.Candidate(l);
      PrepareDataCost(c, comparator);
      regionTable.ConstraintPenalty(c);
    }
  };
  team.For(static_cast<int>(corridor_.size()) - recorded + first, [&](int i) {
    if (i < first) {
      for (int k = 0; k < recorded; ++k) prepare(*corridor_[static_cast<size_t>(k)]);
      return;
    }
    prepare(*corridor_[static_cast<size_t>(recorded + i - first)]);
  });
  for (int l = startNode->low; l <= startNode->high; ++l) startNode->Candidate(l).flags |= SeamCandidate::kStart;
  for (int l = endNode->low; l <= endNode->high; ++l) endNode->Candidate(l).flags |= SeamCandidate::kEnd;
  if (!secondQueue_.CopyOpen(queue)) return false;

  const size_t leaves = static_cast<size_t>(queue.LeafCount());
  bool forwardFound = false;
  int iterations[2] = {0, 0};
  team.For(2, [&](int lane) {
    // A lane starts from the distances the candidates hold.
    std::vector<LaneLeaf>& own = lane == 0 ? forwardLeaves_ : backwardLeaves_;
    own.assign(leaves, LaneLeaf{FLT_MAX, -1, 0, 0});
    for (const SearchNode* node : corridor_)
      for (int l = node->low; l <= node->high; ++l) {
        const SeamCandidate& c = node->candidates[l - node->initialLow];
        own[static_cast<size_t>(c.queueLeaf)].distance = lane == 0 ? c.forward : c.backward;
      }
    PassState& pass = lane == 0 ? pass_ : second_;
    pass.chain.Clear();
    LaneMarks marks(own.data());
    SeamCandidate* target = nullptr;
    const bool found = RunPass(marks, pass, lane == 0 ? queue : secondQueue_, startNode, endNode, false, lane == 1,
                               false, &iterations[lane], &target);
    if (lane == 0) forwardFound = found;
  });
  secondQueue_.Reset();

  // As in turn: the backward pass runs only after a forward pass that did
  // not give up, and its distances and asks count only then.
  for (SearchNode* node : corridor_)
    for (int l = node->low; l <= node->high; ++l) {
      SeamCandidate& c = node->Candidate(l);
      const LaneLeaf& f = forwardLeaves_[static_cast<size_t>(c.queueLeaf)];
      const LaneLeaf& b = backwardLeaves_[static_cast<size_t>(c.queueLeaf)];
      c.forward = f.distance;
      if (forwardFound) c.backward = b.distance;
      if (f.asked || (forwardFound && b.asked)) c.flags &= static_cast<uint8_t>(~SeamCandidate::kPrepared);
    }
  lastIterations_ = forwardFound ? iterations[1] : iterations[0];
  return true;
}

void SeamSearchState::BandPass(const CellBox& box, bool keep) {
  ForEachBoxCell(*grid, box, [&](PanoCell& cell, int, int x, int y) {
    SearchNode* k = cell.graphNode;
    if (!(cell.flags & seam_flags::kCurrentPath) || !k || !cell.seamNode || !cell.seamNode->LastSpan()) return;
    SeamPath& span = *cell.seamNode->LastSpan();
    auto missingAtTop = [&](SearchNode* node) {
      SeamCandidate& top = node->Candidate(node->high);
      DataCost(top, comparator);
      return (top.flags & SeamCandidate::kMissing) != 0;
    };
    bool missing = missingAtTop(k);
    for (int j = y - 1; j <= y + 1 && !missing; ++j)
      for (int i = x - 1; i <= x + 1 && !missing; ++i) {
        if (i == x && j == y) continue;
        PanoCell* other = CellAt(*grid, i, j);
        if (other && (other->flags & seam_flags::kCurrentPath) && other->graphNode) missing = missingAtTop(other->graphNode);
      }

    int low = k->low, high = k->high;
    if (!missing) {
      int h = k->low;
      double best = ThroughCost(k->Candidate(h));
      for (int l = k->low + 1; l <= k->high; ++l) {
        const double t = ThroughCost(k->Candidate(l));
        if (t < best) {
          best = t;
          h = l;
        }
      }
      const double threshold = (1.0 + relativeSlack) * best + absoluteSlack;
      // The run of a node around h within the threshold.
      auto run = [&](SearchNode* node, int* lo, int* hi) {
        int up = std::max<int>(h, node->low);
        while (up + 1 <= node->high && ThroughCost(node->Candidate(up + 1)) <= threshold) ++up;
        int down = std::min<int>(h, node->high);
        while (down - 1 >= node->low && ThroughCost(node->Candidate(down - 1)) <= threshold) --down;
        *lo = std::max<int>(std::min(down, up), node->low);
        *hi = std::min<int>(std::max(down, up), node->high);
      };
      run(k, &low, &high);

      // Off-path widening over the 7 x 7 cells around the path cell.
      listed_.clear();
      for (int j = y - kCorridor; j <= y + kCorridor; ++j)
        for (int i = x - kCorridor; i <= x + kCorridor; ++i) {
          PanoCell* other = CellAt(*grid, i, j);
          if (!other || !other->graphNode || !other->graphNode->active) continue;
          if (other->flags & seam_flags::kCurrentPath) {
            other->graphNode->pathByte |= SearchNode::kBandMark;
            listed_.push_back(other->graphNode);
          } else {
            other->graphNode->pathByte &= static_cast<uint8_t>(~SearchNode::kBandMark);
          }
        }
      auto chebyshev = [&](const SearchNode* node) {
        return std::max(std::abs(node->rawColumn - k->rawColumn), std::abs(node->rawRow - k->rawRow));
      };
      for (int j = y - kCorridor; j <= y + kCorridor; ++j)
        for (int i = x - kCorridor; i <= x + kCorridor; ++i) {
          PanoCell* other = CellAt(*grid, i, j);
          SearchNode* seed = other ? other->graphNode : nullptr;
          if (!seed || !seed->active || (seed->pathByte & SearchNode::kBandMark)) continue;
          const int d = chebyshev(seed);
          seed->pathByte |= SearchNode::kBandMark;
          flood_.assign(1, seed);
          while (!flood_.empty()) {
            SearchNode* node = flood_.back();
            flood_.pop_back();
            bool shadowed = false;
            for (const SearchNode* p : listed_)
              shadowed = shadowed ||
                         std::abs(p->rawColumn - node->rawColumn) + std::abs(p->rawRow - node->rawRow) < d;
            if (!shadowed) {
              int lo, hi;
              run(node, &lo, &hi);
              low = std::min(low, lo);
              high = std::max(high, hi);
            }
            for (int n = 0; n < node->neighbourCount; ++n) {
              SearchNode* next = node->neighbours[n];
              if (!next->active || (next->pathByte & SearchNode::kBandMark) || chebyshev(next) != d) continue;
              next->pathByte |= SearchNode::kBandMark;
              flood_.push_back(next);
            }
          }
        }
    }
    low = std::min<int>(low, span.middle);
    high = std::max<int>(high, span.middle);
    low = std::max<int>(low, k->low);
    high = std::min<int>(high, k->high);
    low = std::min(std::max<int>(low, span.first), int{span.last});
    high = std::min(std::max<int>(high, span.first), int{span.last});
    span.proposedLow = static_cast<int16_t>(low);
    span.proposedHigh = static_cast<int16_t>(high);
    if (keep) {
      span.bandLow = span.proposedLow;
      span.bandHigh = span.proposedHigh;
    }
  });
}
