// The priority tree of the candidate searches in flat arrays. It is the same
// 4-ary tournament tree as CellArena's candidate queue: leaf n hangs under
// the base-4 digits of n from the root's fan-out down, a pop recomputes each
// ancestor from its first child, replacing it only by a strictly smaller key,
// and a decrease climbs while its key is strictly below the ancestor's; so it
// hands out the candidates in the same order, ties included. The four
// children of a node lie side by side, each level in one array; a leaf holds
// its key beside its candidate (four leaves to a cache line) and a node the
// candidate of its minimum, so that a pop and the root read no other array.
#pragma once

#include <cfloat>
#include <cstdint>
#include <vector>

#include "stitch/engine/PanoCellGrid.h"

struct SeamCandidate;

class CandidateQueue {
public:
  // One leaf per candidate of the active nodes of the box, nodes in box
  // order and levels upwards; each candidate is marked unsettled, loses its
  // predecessor and records its leaf (queueLeaf) and the tree (queueStamp).
  // False (and an empty tree) when there is nothing to queue or memory runs
  // out.
  bool Build(PanoCellGrid& grid, const CellBox& box);
  // The tree of a built queue with every key open again: the same leaves
  // under the same stamp, so that a second search can run beside the
  // built queue's over the same candidates. Writes no candidate.
  bool CopyOpen(const CandidateQueue& built);
  void Reset();

  // Whether a leaf recorded under this stamp belongs to the current tree.
  bool Current(uint32_t stamp) const { return built_ && stamp == generation_; }
  // Leaves of the current tree.
  int LeafCount() const { return built_ ? size_[static_cast<size_t>(depth_)] : 0; }
  float RootKey() const { return built_ ? keys_[0] : FLT_MAX; }
  SeamCandidate* RootCandidate() const { return built_ ? entries_[0] : nullptr; }
  // Takes a leaf out (its key becomes FLT_MAX).
  void Pop(int leaf);
  // Starts loading the line of a leaf that is about to be taken out.
  void PrefetchLeaf(int leaf) const { __builtin_prefetch(&leaves_[leaf]); }
  // Gives a leaf a key (meant to be lower than its last).
  void DecreaseKey(int leaf, float key);

private:
  struct alignas(16) Leaf {
    float key;
    SeamCandidate* candidate;
  };
  static_assert(sizeof(Leaf) == 16, "four leaves to a cache line");
  // The levels above count leaves, every node holding its first leaf.
  void ShapeLevels(int count);

  bool built_ = false;
  uint32_t generation_ = 1;
  int depth_ = 0;                 // level of the leaves; the root is level 0
  std::vector<int> offset_;       // first slot of each level
  std::vector<int> size_;         // nodes of each level
  std::vector<float> keys_;              // the levels above the leaves, root first
  std::vector<SeamCandidate*> entries_;  // the minimum's candidate per slot of those levels
  std::vector<Leaf> leafStore_;          // the leaves, from a 64-byte boundary on
  Leaf* leaves_ = nullptr;
};
