/*
 * Lays out the search graph in the grid's arena and runs the priority tree over it. A graph
 * builder makes the nodes with their candidates in a first sweep of the cells and links neighbours
 * in a second. A queue build then gathers the active nodes of a box and gives each candidate or
 * node a leaf, stamped with the tree's generation. Pop and DecreaseKey start at such a leaf and
 * carry keys up through the parent pointers. Clearing the grid's arena ends the nodes, and
 * starting another tree ends the leaves, so pointers to either hold only until then.
 */
#include "stitch/seams/SeamGraph.h"

#include <algorithm>
#include <cstdint>
#include <new>

#include "stitch/engine/LensCellGrid.h"
#include "stitch/engine/SeamCellFlags.h"

namespace {

template <typename T> T* FromArena(BlockArena* arena, int count = 1) {
  // Counted in 64 bits so that a large count cannot overflow before the block size test. The
  // memory is handed back unconstructed.
  const long long bytes = static_cast<long long>(sizeof(T)) * count;
  if (!arena || count <= 0 || bytes > BlockArena::kBlockSize) return nullptr;
  return static_cast<T*>(arena->Allocate(static_cast<int>(bytes)));
}

// A node and its candidates from the arena, or null when they do not fit in
// one block (a cell with very many levels gets no node).
SearchNode* NewNode(BlockArena* arena, int column, int row, int rawColumn, int rawRow, const PanoCell& cell,
                    int firstLens, int secondLens, uint8_t active) {
  const int low = cell.depthStepLow;
  const int high = std::max<int>(low, cell.depthStepHigh);
  // A node starts a cache line, so that what a search reads of it is one
  // line (the arena hands out pieces on 8-byte bounds).
  constexpr int kLine = 64;
  // The 56 spare bytes cover the largest shift: a piece at remainder 8 of 64 moves up by 56, one
  // at remainder 0 stays put.
  auto* piece = static_cast<unsigned char*>(arena ? arena->Allocate(sizeof(SearchNode) + kLine - 8) : nullptr);
  SearchNode* node =
      piece ? reinterpret_cast<SearchNode*>(piece + (kLine - reinterpret_cast<uintptr_t>(piece) % kLine) % kLine) : nullptr;
  SeamCandidate* candidates = node ? FromArena<SeamCandidate>(arena, high - low + 1) : nullptr;
  if (!candidates) return nullptr;
  new (node) SearchNode();
  node->candidates = candidates;
  // Has to run before the loop, because Candidate(l) counts from initialLow, which is set here.
  // Levels 3 to 7 give five candidates, with level 3 at index 0.
  node->Init(column, row, rawColumn, rawRow, low, high, firstLens, secondLens, cell.seamNode, active);
  const uint8_t flags = cell.seamNode ? SeamCandidate::kHasPath : 0;
  for (int l = low; l <= high; ++l) {
    SeamCandidate& c = *new (&node->Candidate(l)) SeamCandidate();
    c.column = node->column;
    c.row = node->row;
    c.rawColumn = node->rawColumn;
    c.rawRow = node->rawRow;
    c.level = static_cast<int16_t>(l);
    c.node = node;
    c.dataCost = -1.0f;
    c.firstPosition[0] = c.firstPosition[1] = c.secondPosition[0] = c.secondPosition[1] = 0;
    // Level and node must be set by now: Reset clears the settled mark through the node, at the
    // index of this level.
    c.Reset(flags, false);
  }
  return node;
}

// The first lens of a cell: its owner's lens index, -1 without owner.
int OwnerLens(const PanoCell& cell) { return cell.owner ? cell.owner->lensIndex : -1; }

} // namespace

void SeamCandidate::Reset(uint8_t newFlags, bool keepDataCost) {
  flags = newFlags;
  // Going through the node clears the byte and its bit in settledBits together; a bit left behind
  // would make a search pass over an open candidate.
  if (node) node->MarkSettled(level, false);
  else settled = 0;
  if (!keepDataCost) dataCost = -1.0f;
  coarse = forward = backward = FLT_MAX;
  constraintPenalty = -1.0f;
  ownCost = 0.0f;
  leaf = nullptr;
  // Generations count up from 1, so stamp 0 marks a candidate that is in no tree.
  queueStamp = 0;
  queueLeaf = -1;
  predecessor = nullptr;
  predecessorEntry = -1;
}

void SearchNode::Init(int c, int r, int rc, int rr, int lo, int hi, int first, int second, CellCandidates* path,
                      uint8_t isActive) {
  column = static_cast<int16_t>(c);
  row = static_cast<int16_t>(r);
  rawColumn = static_cast<int16_t>(rc);
  rawRow = static_cast<int16_t>(rr);
  // The initial range fixes which candidates exist and how they are indexed, so later narrowing
  // may touch only low and high. A high below low is raised to it, leaving one level.
  low = initialLow = static_cast<int16_t>(lo);
  high = initialHigh = static_cast<int16_t>(std::max(lo, hi));
  firstLens = static_cast<int16_t>(first);
  secondLens = static_cast<int16_t>(second);
  seamPath = path;
  for (uint64_t& word : settledBits) word = 0;
  for (int k = 0; k < 10; ++k) firstSamples[k][0] = firstSamples[k][1] = secondSamples[k][0] = secondSamples[k][1] = -1.0f;
  levelStep = KeyLevelStep(high - low);
  levelStepReciprocal = 1.0f / static_cast<float>(levelStep);
  for (auto& n : neighbours) n = nullptr;
  neighbourCount = 0;
  penalty = 0.0f;
  pathByte = 0;
  active = isActive;
  nodeLeaf = nullptr;
  nodeQueueStamp = 0;
  nodeSettled = 0;
  fixed = 0;
  nodeDistance[0] = nodeDistance[1] = FLT_MAX;
  ownedBuffer = nullptr;
}

void SearchNode::ResetForRefine(int rc, int rr, int first, int second, CellCandidates* path) {
  rawColumn = static_cast<int16_t>(rc);
  rawRow = static_cast<int16_t>(rr);
  pathByte = 0;
  // Data costs depend on the two lenses and the seam record, so they survive only when all three
  // are unchanged; otherwise the candidates fall back to -1 and the samples are cleared too.
  const bool same = first == firstLens && second == secondLens && path == seamPath;
  if (!same) {
    firstLens = static_cast<int16_t>(first);
    secondLens = static_cast<int16_t>(second);
    seamPath = path;
    for (int k = 0; k < 10; ++k)
      firstSamples[k][0] = firstSamples[k][1] = secondSamples[k][0] = secondSamples[k][1] = -1.0f;
  }
  // Runs over the initial range, not the current one, so that candidates outside a narrowed range
  // are reset as well.
  for (int l = initialLow; l <= initialHigh; ++l) {
    SeamCandidate& c = Candidate(l);
    c.rawColumn = rawColumn;
    c.rawRow = rawRow;
    // A kept cost that was only prepared stays unasked.
    const uint8_t kept = same ? SeamCandidate::kMissing | SeamCandidate::kPrepared : SeamCandidate::kMissing;
    const uint8_t flags = static_cast<uint8_t>((c.flags & kept) | (path ? SeamCandidate::kHasPath : 0));
    c.Reset(flags, same);
  }
}

// For 17 leaves, 16 / 1 and 16 / 4 exceed 3 and 16 / 16 is 1, so the result is 16 and leaves lie
// three steps below the root. Up to 4 leaves give 1, a single step.
int CellArena::FanOut(int count) {
  int a = 1;
  while ((count - 1) / a > 3) a *= 4;
  return a;
}

void CellArena::Reset() {
  arena_.Clear();
  root_ = nullptr;
  // Makes the stamps of earlier leaves stale, so Current rejects them once their memory is gone.
  ++generation_;
}

QueueNode* CellArena::NewQueueNode(QueueNode* parent, void* entry) {
  QueueNode* q = FromArena<QueueNode>(&arena_);
  if (!q) return nullptr;
  q->key = FLT_MAX;
  q->entry = entry;
  q->parent = parent;
  for (auto& c : q->child) c = nullptr;
  q->childCount = 0;
  return q;
}

// Reads n as base 4 digits, highest first, as the path from the root. With fan-out 4, leaf 7 goes
// to child 1 (7 / 4) and then child 3 (7 % 4). Inner nodes are made on the way and shared by later
// leaves.
bool CellArena::Place(int n, int fanOut, void* entry, QueueNode** leaf) {
  QueueNode* q = root_;
  for (int e = fanOut;; e /= 4) {
    const int index = (n / e) % 4;
    q->childCount = static_cast<int16_t>(std::max<int>(q->childCount, index + 1));
    if (!q->child[index]) {
      q->child[index] = NewQueueNode(q, entry);
      if (!q->child[index]) return false;
    }
    q = q->child[index];
    if (e < 4) break;
  }
  *leaf = q;
  return true;
}

void CellArena::CollectActiveNodes(const CellBox& box) {
  nodes_.clear();
  ForEachBoxCell(*grid_, box, [this](PanoCell& cell, int, int, int) {
    if (cell.graphNode && cell.graphNode->active) nodes_.push_back(cell.graphNode);
  });
}

// Resets first, so the old tree is gone even when there is nothing to queue.
bool CellArena::StartTree(int count, void* firstEntry) {
  Reset();
  if (count == 0) return false;
  fanOut_ = FanOut(count);
  root_ = NewQueueNode(nullptr, firstEntry);
  return root_ != nullptr;
}

bool CellArena::BuildCandidateQueue(const CellBox& box) {
  CollectActiveNodes(box);
  int count = 0;
  // Must count the same levels as the loop below, since the fan-out is sized from it; a larger n
  // would wrap onto a leaf already taken.
  for (const SearchNode* node : nodes_) count += node->CandidateCount();
  if (!StartTree(count, count ? nodes_.front()->candidates : nullptr)) return false;
  int n = 0;
  for (SearchNode* node : nodes_)
    for (int l = node->initialLow; l <= node->initialHigh; ++l) {
      SeamCandidate& c = node->Candidate(l);
      node->MarkSettled(l, false);
      c.predecessor = nullptr;
      c.predecessorEntry = -1;
      c.queueStamp = generation_;
      if (!Place(n++, fanOut_, &c, &c.leaf)) {
        // Candidates placed so far already carry this generation; the reset raises it, so their
        // leaves no longer count as current.
        Reset();
        return false;
      }
    }
  return true;
}

bool CellArena::BuildNodeQueue(const CellBox& box) {
  CollectActiveNodes(box);
  const int count = static_cast<int>(nodes_.size());
  if (!StartTree(count, count ? nodes_.front() : nullptr)) return false;
  for (int n = 0; n < count; ++n) {
    SearchNode* node = nodes_[static_cast<size_t>(n)];
    node->nodeSettled = 0;
    node->nodeQueueStamp = generation_;
    if (!Place(n, fanOut_, node, &node->nodeLeaf)) {
      Reset();
      return false;
    }
  }
  return true;
}

// The removed key may have been the minimum at each ancestor, so the minimum is taken afresh up to
// the root. When no open leaf remains the root key is FLT_MAX but its entry is still set, so
// emptiness shows in the key, not in the entry.
void CellArena::Pop(QueueNode* leaf) {
  leaf->key = FLT_MAX;
  for (QueueNode* q = leaf->parent; q; q = q->parent) {
    // Child 0 exists in every inner node because leaves are placed in order from 0. On equal keys
    // the lower child wins.
    q->key = q->child[0]->key;
    q->entry = q->child[0]->entry;
    for (int i = 1; i < q->childCount; ++i) {
      const QueueNode* c = q->child[i];
      if (c && c->key < q->key) {
        q->key = c->key;
        q->entry = c->entry;
      }
    }
  }
}

// The key must not exceed the leaf's present one, as ancestors are only ever lowered. The climb
// stops at the first ancestor that is already as cheap: key 3 under ancestors 4 and 2 changes the
// 4 and leaves the 2. The entry must be the leaf's own, since Pop copies it from there.
void CellArena::DecreaseKey(QueueNode* leaf, float key, void* entry) {
  leaf->key = key;
  for (QueueNode* q = leaf->parent; q && key < q->key; q = q->parent) {
    q->key = key;
    q->entry = entry;
  }
}

// The graph builders belong to the grid but live with the graph records.

void PanoCellGrid::BuildRegionGraph(int* startColumn, int* startRow, int* endColumn, int* endRow, const CellBox& box,
                                    int searchLens) {
  *startColumn = *startRow = *endColumn = *endRow = -1;
  // Comes before the clear, which takes away the memory the cells' nodes live in.
  ForgetSearchNodes();
  if (arena) arena->Clear();
  if (!arena) return;
  ForEachBoxCell(*this, box, [&](PanoCell& cell, int c, int x, int y) {
    if (!(cell.flags & seam_flags::kRegion)) return;
    SearchNode* node = NewNode(arena, c, y, x, y, cell, OwnerLens(cell), searchLens, 1);
    cell.graphNode = node;
    if (!node) return;
    // Reached only for cells that got a node. If several cells carry the flag, the last one
    // visited is reported; without one the outputs stay -1.
    if (cell.flags & seam_flags::kPathStart) {
      *startColumn = c;
      *startRow = y;
    }
    if (cell.flags & seam_flags::kPathEnd) {
      *endColumn = c;
      *endRow = y;
    }
  });
  static constexpr int kLinks[4][2] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}};
  // A second sweep, because a link needs the neighbour's node to exist already. Neighbours are
  // looked up by raw column and wrapped, so links also cross the panorama's left and right edge.
  ForEachBoxCell(*this, box, [&](PanoCell& cell, int, int x, int y) {
    SearchNode* node = cell.graphNode;
    if (!node || !(cell.flags & seam_flags::kRegion)) return;
    for (const auto& d : kLinks) {
      const PanoCell* other = CellAt(*this, x + d[0], y + d[1]);
      if (other && (other->flags & seam_flags::kRegion) && other->graphNode)
        node->neighbours[node->neighbourCount++] = other->graphNode;
    }
  });
}

void PanoCellGrid::BuildGraph() {
  ForgetSearchNodes();
  if (arena) arena->Clear();
  if (!arena || cells.empty()) return;
  // With realColumns at 100 the sweep covers columns 1 to 100; a negative value means the whole
  // range from 0 to columns - 1.
  const int first = realColumns < 0 ? 0 : 1;
  const int end = realColumns < 0 ? columns : realColumns + 1;
  CellBox whole;
  whole.firstColumn = static_cast<int16_t>(first);
  whole.lastColumn = static_cast<int16_t>(end - 1);
  whole.firstRow = 0;
  whole.lastRow = static_cast<int16_t>(rows - 1);
  ForEachBoxCell(*this, whole, [&](PanoCell& cell, int c, int, int y) {
    // Nodes start inactive and without lenses or raw position, so queue builds skip them until
    // they are activated; ResetForRefine supplies the lenses and position.
    if (cell.flags & seam_flags::kInOverlapRegion) cell.graphNode = NewNode(arena, c, y, -1, -1, cell, -1, -1, 0);
  });
  static constexpr int kLinks[4][2] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}};
  ForEachBoxCell(*this, whole, [&](PanoCell& cell, int, int x, int y) {
    SearchNode* node = cell.graphNode;
    if (!node) return;
    for (const auto& d : kLinks) {
      const PanoCell* other = CellAt(*this, x + d[0], y + d[1]);
      if (other && (other->flags & seam_flags::kInOverlapRegion) && other->graphNode)
        node->neighbours[node->neighbourCount++] = other->graphNode;
    }
  });
}
