/*
 * Loads the network formed by seam paths already laid in a box, so that grouped search nodes end
 * with a penalty and a fixed byte. Two floods first leave distances and predecessors from each
 * side on the nodes. Linked nodes then get one ChainGroup each, groups without exactly two
 * neighbours become junctions, and load is spread between those. Each step reads what the earlier
 * ones left on the nodes, so RankJunctions must keep their order.
 */
#include "stitch/seams/JunctionList.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <numeric>

#include "stitch/core/BlockArena.h"
#include "stitch/engine/SeamCellFlags.h"
#include "stitch/seams/SeamGraph.h"

namespace {

// Bounds the chain walks, since a ring of two-neighbour groups has no end to stop at.
constexpr int kMaxWalk = 1000;

// Creates the rank data on first use; the result is null without an arena or when the allocation
// fails, so callers must test it.
NodeRankData* RankData(SearchNode* node, BlockArena* arena) {
  if (!node->ownedBuffer && arena) {
    void* p = arena->Allocate(static_cast<int>(sizeof(NodeRankData)));
    if (p) node->ownedBuffer = new (p) NodeRankData{{nullptr, nullptr}, nullptr};
  }
  return node->ownedBuffer;
}

ChainGroup* GroupOf(const SearchNode* node) { return node && node->ownedBuffer ? node->ownedBuffer->group : nullptr; }

float Distance(const SearchNode* a, const SearchNode* b) {
  const float dx = static_cast<float>(a->rawColumn - b->rawColumn), dy = static_cast<float>(a->rawRow - b->rawRow);
  return std::sqrt(dx * dx + dy * dy);
}

// The cell of the node a span's linked span lies on.
SearchNode* LinkedNode(PanoCellGrid& grid, const SeamPath* span) {
  if (!span) return nullptr;
  PanoCell* cell = CellAt(grid, span->column, span->row);
  return cell ? cell->graphNode : nullptr;
}

} // namespace

// Keeps the list a set without null or the group itself. A ninth neighbour is dropped silently, so
// a link may exist in one direction only.
void ChainGroup::AddNeighbour(ChainGroup* g) {
  if (!g || g == this || neighbourCount >= kMaxNeighbours) return;
  for (int i = 0; i < neighbourCount; ++i)
    if (neighbours[i] == g) return;
  neighbours[neighbourCount++] = g;
}

// With replace false an existing group is kept with its links; with replace true the node moves to
// a fresh, unlinked one.
ChainGroup* JunctionList::NewGroup(SearchNode* node, bool replace) {
  NodeRankData* data = RankData(node, grid_->arena);
  if (!data) return nullptr;
  if (data->group && !replace) return data->group;
  void* p = grid_->arena->Allocate(static_cast<int>(sizeof(ChainGroup)));
  if (!p) return nullptr;
  ChainGroup* g = new (p) ChainGroup{0.0f, 0.0f, {}, 0, -1};
  data->group = g;
  return g;
}

bool JunctionList::HasAssignedNode(const CellBox& box) {
  bool found = false;
  ForEachBoxCell(*grid_, box, [&](PanoCell& cell, int, int, int) {
    found = found || (cell.graphNode && (cell.flags & seam_flags::kAssigned));
  });
  return found;
}

// A Dijkstra search that starts from all seeds of one side at once. It writes only the slots of
// that side, so both floods can be compared later. Unreached nodes must enter with a large
// nodeDistance[side], because only a shorter path replaces the value.
void JunctionList::FloodFromSide(const CellBox& box, SearchNode* start, SearchNode* end, int side) {
  if (!arena_->BuildNodeQueue(box)) return;
  const uint32_t seedBit = side == 0 ? seam_flags::kNewSide : seam_flags::kOldSide;
  const uint8_t mark = side == 0 ? SearchNode::kNewSideSeed : SearchNode::kOldSideSeed;
  ForEachBoxCell(*grid_, box, [&](PanoCell& cell, int, int, int) {
    SearchNode* node = cell.graphNode;
    if (!node || !arena_->Current(node->nodeQueueStamp) || !(cell.flags & seam_flags::kComponent) ||
        !(cell.flags & seedBit))
      return;
    node->pathByte |= mark;
    node->nodeDistance[side] = 0.0f;
    CellArena::DecreaseKey(node->nodeLeaf, 0.0f, node);
  });
  // Relaxation skips settled nodes, so settling the path ends here keeps the flood from running
  // through them.
  if (start) start->nodeSettled = 1;
  if (end) end->nodeSettled = 1;
  for (;;) {
    SearchNode* m = arena_->RootNode();
    if (!m) break;
    if (m->nodeSettled) {
      // A path end that is also a seed is never expanded, but it must not
      // end the flood either.
      if ((m == start || m == end) && arena_->RootKey() < FLT_MAX) {
        CellArena::Pop(m->nodeLeaf);
        continue;
      }
      break;
    }
    CellArena::Pop(m->nodeLeaf);
    m->nodeSettled = 1;
    for (int i = 0; i < m->neighbourCount; ++i) {
      SearchNode* o = m->neighbours[i];
      if (o->nodeSettled || !o->active || !arena_->Current(o->nodeQueueStamp)) continue;
      const float toEnds = std::min(end ? Distance(o, end) : FLT_MAX, start ? Distance(o, start) : FLT_MAX);
      // The last term makes steps near a path end dear: about 5 extra at distance 1, 0.5 at
      // distance 10.
      const float x = m->nodeDistance[side] + Distance(o, m) + 5.0f / (toEnds + 0.001f);
      if (o->nodeDistance[side] > x) {
        o->nodeDistance[side] = x;
        if (NodeRankData* data = RankData(o, grid_->arena)) data->predecessor[side] = m;
        CellArena::DecreaseKey(o->nodeLeaf, x, o);
      }
    }
  }
}

// Handles one set of linked nodes per call and returns false once no ungrouped assigned node is
// left. The set is collected through span links, its groups are joined, and it is tied to a side
// it does not touch.
bool JunctionList::NextChainGroup(const CellBox& box) {
  // Seed: the first assigned cell with a node and no group, in box order.
  // Cells before the last seed all have groups already: the scan starts at
  // that seed and stops at the first seed it meets.
  SearchNode* seed = nullptr;
  if (seedRow_ < 0) {
    seedRow_ = std::max<int>(box.firstRow, 0);
    seedColumn_ = box.firstColumn;
  }
  for (int y = seedRow_; !seed && y <= box.lastRow && y < grid_->rows; ++y)
    for (int x = y == seedRow_ ? seedColumn_ : box.firstColumn; x <= box.lastColumn; ++x) {
      const int c = grid_->WrapColumn(x);
      if (c < 0 || c >= grid_->columns) continue;
      PanoCell& cell = grid_->At(c, y);
      if (cell.graphNode && (cell.flags & seam_flags::kAssigned) && !GroupOf(cell.graphNode)) {
        seed = cell.graphNode;
        seedRow_ = y;
        seedColumn_ = x;
        break;
      }
    }
  if (!seed) return false;

  marked_.clear();
  stack_.clear();
  bool newSide = false, oldSide = false;
  seed->pathByte |= SearchNode::kGroupMark;
  stack_.push_back(seed);
  while (!stack_.empty()) {
    SearchNode* node = stack_.back();
    stack_.pop_back();
    marked_.push_back(node);
    NewGroup(node, true);
    const PanoCell& cell = grid_->At(node->column, node->row);
    newSide = newSide || (cell.flags & seam_flags::kNewSide);
    oldSide = oldSide || (cell.flags & seam_flags::kOldSide);
    if (!cell.seamNode) continue;
    for (const auto& span : cell.seamNode->spans)
      for (const SeamPath* link : {span->previous, span->next}) {
        SearchNode* other = LinkedNode(*grid_, link);
        if (other && !(other->pathByte & SearchNode::kGroupMark)) {
          other->pathByte |= SearchNode::kGroupMark;
          stack_.push_back(other);
        }
      }
  }
  // Row order of the marked nodes (for ties below).
  std::sort(marked_.begin(), marked_.end(), [](const SearchNode* a, const SearchNode* b) {
    return a->rawRow != b->rawRow ? a->rawRow < b->rawRow : a->rawColumn < b->rawColumn;
  });
  // This needs its own pass, because links can be made only once the whole set has groups.
  for (SearchNode* node : marked_) {
    ChainGroup* group = GroupOf(node);
    const PanoCell& cell = grid_->At(node->column, node->row);
    if (!group || !cell.seamNode) continue;
    group->cost = cell.seamNode->pathCost;
    for (const auto& span : cell.seamNode->spans)
      for (const SeamPath* link : {span->previous, span->next}) group->AddNeighbour(GroupOf(LinkedNode(*grid_, link)));
  }
  // A set that touches neither side is tied to it along the flood's predecessors.
  for (int side = 0; side < 2; ++side) {
    if (side == 0 ? newSide : oldSide) continue;
    SearchNode* best = nullptr;
    float bestRatio = FLT_MAX;
    for (SearchNode* node : marked_) {
      const float d = node->nodeDistance[side], o = node->nodeDistance[1 - side];
      // Small when the node is nearer this side than the other: distances 10 and 30 give about
      // 0.25. The 0.001 avoids 0 / 0.
      const float ratio = d / (d + 0.001f + o);
      if (!best || ratio < bestRatio) {
        best = node;
        bestRatio = ratio;
      }
    }
    ChainGroup* previous = GroupOf(best);
    int steps = 0;
    // Walks back towards the flood's seeds and links each pair both ways. Groups created here have
    // cost 0, so they pass load on without adding to it. The step limit ends the walk if
    // predecessors form a ring.
    for (SearchNode* node = best && best->ownedBuffer ? best->ownedBuffer->predecessor[side] : nullptr;
         node && previous && steps < grid_->rows * grid_->columns; ++steps) {
      ChainGroup* group = NewGroup(node, false);
      if (!group) break;
      group->AddNeighbour(previous);
      previous->AddNeighbour(group);
      previous = group;
      node = node->ownedBuffer->predecessor[side];
    }
  }
  for (SearchNode* node : marked_) node->pathByte &= static_cast<uint8_t>(~SearchNode::kGroupMark);
  return true;
}

// Passes through groups with exactly two neighbours and returns the first with another count,
// possibly first itself; null means the limit was reached.
ChainGroup* JunctionList::WalkChain(ChainGroup* from, ChainGroup* first) {
  ChainGroup* previous = from;
  ChainGroup* g = first;
  for (int steps = 1; g; ++steps) {
    if (g->neighbourCount != 2) return g;
    if (steps >= kMaxWalk) return nullptr;
    ChainGroup* next = g->neighbours[0] == previous ? g->neighbours[1] : g->neighbours[0];
    previous = g;
    g = next;
  }
  return nullptr;
}

// A link stays -1 when its walk ends on a group without a junction record, such as one outside the
// box.
void JunctionList::LinkJunctions() {
  for (SeamJunction& j : junctions_) {
    for (int k = 0; k < j.neighbourCount && k < 8; ++k) {
      ChainGroup* end = WalkChain(j.group, j.group->neighbours[k]);
      j.links[k] = end ? end->junction : -1;
    }
  }
}

// Carries value to the next junction, growing it by the cost of each group passed. Value 2 over
// costs 3, 4 and 5 gives loads 5, 9 and 14, the last at the far junction.
void JunctionList::SpreadAlong(SeamJunction& from, int link, float value) {
  ChainGroup* previous = from.group;
  ChainGroup* g = from.group->neighbours[link];
  float v = value;
  for (int steps = 0; g && steps < kMaxWalk; ++steps) {
    // A load near 0 means untouched, so the group's own cost enters with the first arrival only.
    g->load = g->load < 1e-7f ? g->cost + v : g->load + v;
    if (g->neighbourCount != 2) break;
    v = g->cost + v;
    ChainGroup* next = g->neighbours[0] == previous ? g->neighbours[1] : g->neighbours[0];
    previous = g;
    g = next;
  }
}

// Load moves from the old side towards the new one, as weight is small near the old side. A
// junction must receive from all its done neighbours before it is done, because it later divides
// that total.
void JunctionList::Spread() {
  // Weights never change: the not-done junction with the smallest weight is
  // the next one in ascending (stable) weight order.
  std::vector<int> order(junctions_.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [this](int a, int b) { return junctions_[static_cast<size_t>(a)].weight < junctions_[static_cast<size_t>(b)].weight; });
  std::vector<int> sources;
  for (int p : order) {
    SeamJunction& target = junctions_[static_cast<size_t>(p)];
    // Done junctions linked to P: P links back to each of them.
    sources.clear();
    for (int k = 0; k < target.neighbourCount && k < 8; ++k) {
      const int d = target.links[k];
      if (d >= 0 && junctions_[static_cast<size_t>(d)].done &&
          std::find(sources.begin(), sources.end(), d) == sources.end())
        sources.push_back(d);
    }
    std::sort(sources.begin(), sources.end());
    for (int d : sources) {
      SeamJunction& done = junctions_[static_cast<size_t>(d)];
      int open = 0;
      // Cut links lead back to junctions that fed this one, so they get no share: a load of 14
      // with two open links sends 7 down each.
      for (int k = 0; k < done.neighbourCount && k < 8; ++k) open += done.cut[k] == 0;
      for (int k = 0; k < done.neighbourCount && k < 8; ++k) {
        if (done.links[k] != p) continue;
        SpreadAlong(done, k, done.group->load / (static_cast<float>(open) + 1e-7f));
      }
      // Closing the links to d keeps them out of the count when the target splits its own load.
      for (int k = 0; k < target.neighbourCount && k < 8; ++k)
        if (target.links[k] == d) target.cut[k] = 1;
    }
    target.done = 1;
  }
}

// Without an assigned node the junction list ends up empty and the nodes keep their penalty and
// fixed byte.
void JunctionList::RankJunctions(const CellBox& box, int startColumn, int startRow, int endColumn, int endRow) {
  DeleteAll();
  if (!HasAssignedNode(box)) return;
  PanoCell* startCell = CellAt(*grid_, startColumn, startRow);
  PanoCell* endCell = CellAt(*grid_, endColumn, endRow);
  SearchNode* start = startCell ? startCell->graphNode : nullptr;
  SearchNode* end = endCell ? endCell->graphNode : nullptr;
  FloodFromSide(box, start, end, 0);
  FloodFromSide(box, start, end, 1);
  seedRow_ = -1;
  while (NextChainGroup(box)) {
  }

  ForEachBoxCell(*grid_, box, [&](PanoCell& cell, int, int, int) {
    SearchNode* node = cell.graphNode;
    ChainGroup* group = GroupOf(node);
    if (!group || group->neighbourCount == 2 || group->junction >= 0) return;
    SeamJunction j{};
    j.group = group;
    j.neighbourCount = group->neighbourCount;
    for (int& l : j.links) l = -1;
    const float d0 = node->nodeDistance[0], d1 = node->nodeDistance[1];
    // Distances of 3 from the old side and 9 from the new one give about 0.25, an early place in
    // Spread.
    j.weight = d1 / (d1 + 0.001f + d0);
    group->junction = static_cast<int>(junctions_.size());
    junctions_.push_back(j);
  });
  LinkJunctions();
  Spread();

  ForEachBoxCell(*grid_, box, [&](PanoCell& cell, int, int, int) {
    SearchNode* node = cell.graphNode;
    ChainGroup* group = GroupOf(node);
    if (!group) return;
    node->penalty = group->load;
    // Nodes where chains branch are fixed, and so are nodes beside a grouped node that their own
    // group is not linked to.
    bool fixed = group->neighbourCount > 2;
    for (int i = 0; i < node->neighbourCount && !fixed; ++i) {
      ChainGroup* other = GroupOf(node->neighbours[i]);
      if (!other) continue;
      if (group->neighbourCount == 0) fixed = true;
      else fixed = std::find(group->neighbours, group->neighbours + group->neighbourCount, other) ==
                   group->neighbours + group->neighbourCount;
    }
    node->fixed = fixed ? 1 : 0;
  });
}
