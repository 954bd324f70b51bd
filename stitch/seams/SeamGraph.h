// The seam search graph: one SearchNode per region cell of the panorama cell
// grid, linked to its four grid neighbours, with one SeamCandidate per depth
// level of the cell; and the 4-ary tournament tree of QueueNodes from which
// the shortest-path searches take the cheapest open entry. Nodes and
// candidates live in the grid's node arena, tree entries in the CellArena.
#pragma once

#include <algorithm>
#include <cfloat>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "stitch/core/BlockArena.h"
#include "stitch/engine/PanoCellGrid.h"
#include "stitch/engine/CellCandidates.h"

struct SearchNode;
struct ChainGroup;
struct QueueNode;

struct SeamCandidate {
  // flags
  static constexpr uint8_t kStart = 1u << 0;
  static constexpr uint8_t kEnd = 1u << 1;
  static constexpr uint8_t kHasPath = 1u << 2;
  static constexpr uint8_t kMissing = 1u << 3; // cost made with samples missing in both lenses
  // dataCost was computed ahead of the search and not yet asked for: until
  // DataCost is called it counts as not computed.
  static constexpr uint8_t kPrepared = 1u << 4;

  // What a search reads and writes, in the record's first 64 bytes.
  SearchNode* node;
  SeamCandidate* predecessor;
  float dataCost;     // -1 = not computed
  float coarse, forward, backward;
  float constraintPenalty; // -1 = not computed
  float ownCost;
  uint32_t queueStamp;  // the tree the leaf belongs to
  int32_t queueLeaf;    // in a CandidateQueue
  int32_t chainIndex;        // entry in the search's settled chain (valid once settled)
  int32_t predecessorEntry;  // the predecessor's chainIndex, -1 without predecessor
  int16_t level;
  int16_t rawColumn, rawRow; // as the caller gave them
  uint8_t flags;
  uint8_t settled;
  int16_t column, row;       // column wrapped into 1 .. W
  int16_t firstPosition[2];  // in the first lens's seam preview
  int16_t secondPosition[2]; // in the second lens's seam preview
  QueueNode* leaf;      // in a CellArena tree

  void Reset(uint8_t newFlags, bool keepDataCost);
};

// Per-node data of the node penalty pass (junction ranking), from the node arena.
struct NodeRankData {
  SearchNode* predecessor[2]; // per side
  ChainGroup* group;
};

struct SearchNode {
  // path byte
  static constexpr uint8_t kOnPath = 1u << 0;
  static constexpr uint8_t kBandMark = 1u << 2;
  static constexpr uint8_t kNewSideSeed = 1u << 3;
  static constexpr uint8_t kOldSideSeed = 1u << 4;
  static constexpr uint8_t kGroupMark = 1u << 5;

  // What a search reads of a neighbour, in the record's first 64 bytes.
  int16_t column, row;
  int16_t rawColumn, rawRow;
  int16_t low, high;               // current level range
  int16_t initialLow, initialHigh; // candidates exist for these levels
  uint8_t active;
  uint8_t fixed;
  uint8_t pathByte;
  uint8_t nodeSettled;
  float penalty;
  SeamCandidate* candidates; // level initialLow first
  // Mirror of the settled bytes of the first kSettledBits candidates, so that
  // a search can pass over settled neighbours without reading them.
  uint64_t settledBits[4];
  SearchNode* neighbours[8];
  int16_t neighbourCount;
  int16_t firstLens, secondLens;
  int16_t levelStep;
  float levelStepReciprocal;
  uint32_t nodeQueueStamp;
  CellCandidates* seamPath;
  QueueNode* nodeLeaf;
  float nodeDistance[2];
  NodeRankData* ownedBuffer;
  float firstSamples[10][2];
  float secondSamples[10][2];

  void Init(int column, int row, int rawColumn, int rawRow, int low, int high, int firstLens, int secondLens,
            CellCandidates* path, uint8_t active);
  static constexpr int kSettledBits = 256;

  SeamCandidate& Candidate(int level) { return candidates[level - initialLow]; }
  // Whether the candidate of a level is settled, resp. marks it (settled or not).
  bool Settled(int level) const {
    const int i = level - initialLow;
    return i < kSettledBits ? ((settledBits[i >> 6] >> (i & 63)) & 1u) != 0 : candidates[i].settled != 0;
  }
  void MarkSettled(int level, bool settled) {
    const int i = level - initialLow;
    candidates[i].settled = settled ? 1 : 0;
    if (i >= kSettledBits) return;
    const uint64_t bit = uint64_t{1} << (i & 63);
    uint64_t& word = settledBits[i >> 6];
    word = settled ? word | bit : word & ~bit;
  }
  bool HasLevel(int level) const { return level >= initialLow && level <= initialHigh; }
  int CandidateCount() const { return initialHigh - initialLow + 1; }
  // Keeps the computed data costs when the lenses and path are unchanged.
  void ResetForRefine(int rawColumn, int rawRow, int firstLens, int secondLens, CellCandidates* path);
};

// Arena records are never destroyed one by one.
static_assert(std::is_trivially_destructible<SeamCandidate>::value, "arena record");
static_assert(std::is_trivially_destructible<SearchNode>::value, "arena record");
static_assert(offsetof(SeamCandidate, settled) < 64 && offsetof(SearchNode, settledBits) + 32 <= 64,
              "the search's fields lead the records");

struct QueueNode {
  float key;
  void* entry; // SeamCandidate or SearchNode
  QueueNode* parent;
  QueueNode* child[4];
  int16_t childCount;
};

// Owner of the priority tree.
class CellArena {
public:
  explicit CellArena(PanoCellGrid* grid) : grid_(grid) {}

  // One leaf per candidate, resp. per node, of the active nodes of the box.
  // False (and an empty tree) when there is nothing to queue or memory runs out.
  bool BuildCandidateQueue(const CellBox& box);
  bool BuildNodeQueue(const CellBox& box);
  void Reset();

  static void Pop(QueueNode* leaf);
  static void DecreaseKey(QueueNode* leaf, float key, void* entry);

  QueueNode* Root() const { return root_; }
  // Whether a leaf recorded under this stamp belongs to the current tree
  // (leaves of earlier trees point into freed blocks).
  bool Current(uint32_t stamp) const { return root_ && stamp == generation_; }
  float RootKey() const { return root_ ? root_->key : FLT_MAX; }
  SeamCandidate* RootCandidate() const { return root_ ? static_cast<SeamCandidate*>(root_->entry) : nullptr; }
  SearchNode* RootNode() const { return root_ ? static_cast<SearchNode*>(root_->entry) : nullptr; }
  int BlockCount() const { return arena_.BlockCount(); }

  // Fan-out of the root for a count of leaves: the smallest power of 4 with
  // (count - 1) / a <= 3.
  static int FanOut(int count);

private:
  void CollectActiveNodes(const CellBox& box);
  bool StartTree(int count, void* firstEntry);
  QueueNode* NewQueueNode(QueueNode* parent, void* entry);
  bool Place(int n, int fanOut, void* entry, QueueNode** leaf);

  PanoCellGrid* grid_;
  QueueNode* root_ = nullptr;
  int fanOut_ = 1;
  uint32_t generation_ = 1;
  std::vector<SearchNode*> nodes_; // active nodes of the box, in box order
  BlockArena arena_;
};

// Visits the cells of a box (rows y0..y1 from row 0 on, columns wrapped),
// skipping cells outside the grid. f(cell, wrapped column, raw column, row).
template <typename F> void ForEachBoxCell(PanoCellGrid& grid, const CellBox& box, F f) {
  for (int y = std::max<int>(box.firstRow, 0); y <= box.lastRow && y < grid.rows; ++y)
    for (int x = box.firstColumn; x <= box.lastColumn; ++x) {
      const int c = grid.WrapColumn(x);
      if (c < 0 || c >= grid.columns) continue;
      f(grid.At(c, y), c, x, y);
    }
}

// The cell at a raw column (wrapped) and row, or null outside the grid.
inline PanoCell* CellAt(PanoCellGrid& grid, int column, int row) {
  const int c = grid.WrapColumn(column);
  if (c < 0 || c >= grid.columns || row < 0 || row >= grid.rows) return nullptr;
  return &grid.At(c, row);
}
