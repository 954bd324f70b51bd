/*
 * Keeps the open candidates of a search in a flat 4-ary minimum tree whose root names the
 * cheapest. Build and CopyOpen size and align the leaves, and ShapeLevels lays the inner levels
 * over them; after that Pop and DecreaseKey mend just the path from one leaf towards the root.
 * Both builders empty the tree first and set built_ last, so a failed build leaves a tree that
 * reports no root.
 */
#include "stitch/seams/CandidateQueue.h"

#include <algorithm>
#include <new>

#include "stitch/seams/SeamGraph.h"

void CandidateQueue::Reset() {
  built_ = false;
  // A new generation makes the stamps of the former tree fail Current, with no need to visit its
  // candidates.
  ++generation_;
}

bool CandidateQueue::Build(PanoCellGrid& grid, const CellBox& box) {
  Reset();
  try {
    // Counting comes first because leaves_ points into leafStore_, which must not grow once
    // filling has begun; both walks have to pick the same nodes.
    int count = 0;
    ForEachBoxCell(grid, box, [&count](PanoCell& cell, int, int, int) {
      const SearchNode* node = cell.graphNode;
      if (node && node->active) count += node->initialHigh - node->initialLow + 1;
    });
    if (count == 0) return false;
    // Four spare leaves to start the leaves on a cache line.
    leafStore_.resize(static_cast<size_t>(count) + 3);
    const auto address = reinterpret_cast<uintptr_t>(leafStore_.data());
    // An address 16 bytes past a 64-byte boundary gives 48 / 16 = 3 skipped leaves, just what the
    // spare ones allow for; the outer modulo turns 64 into 0 when the address is already aligned.
    leaves_ = leafStore_.data() + ((64 - address % 64) % 64) / sizeof(Leaf);
    int n = 0;
    ForEachBoxCell(grid, box, [this, &n](PanoCell& cell, int, int, int) {
      SearchNode* node = cell.graphNode;
      if (!node || !node->active) return;
      for (int l = node->initialLow; l <= node->initialHigh; ++l) {
        SeamCandidate& c = node->Candidate(l);
        node->MarkSettled(l, false);
        c.predecessor = nullptr;
        c.predecessorEntry = -1;
        c.queueStamp = generation_;
        c.queueLeaf = static_cast<int32_t>(n);
        leaves_[n++] = Leaf{FLT_MAX, &c};
      }
    });
    ShapeLevels(count);
  } catch (const std::bad_alloc&) {
    Reset();
    return false;
  }
  built_ = true;
  return true;
}

void CandidateQueue::ShapeLevels(int count) {
  // The leaves lie one level below the root's fan-out.
  depth_ = 1;
  for (int a = CellArena::FanOut(count); a > 1; a /= 4) ++depth_;
  offset_.assign(static_cast<size_t>(depth_ + 1), 0);
  size_.assign(static_cast<size_t>(depth_ + 1), 0);
  int total = 0;
  for (int d = 0; d <= depth_; ++d) {
    const int leavesPerNode = 1 << (2 * (depth_ - d));
    // Rounded up, as the last node of a level may have fewer children. Twenty leaves at depth 3
    // give sizes 1, 2, 5, 20 and offsets 0, 1, 3, 8.
    size_[static_cast<size_t>(d)] = (count + leavesPerNode - 1) / leavesPerNode;
    offset_[static_cast<size_t>(d)] = total;
    total += size_[static_cast<size_t>(d)];
  }
  // The levels above the leaves; a node starts with the first leaf under it.
  const size_t inner = static_cast<size_t>(offset_[static_cast<size_t>(depth_)]);
  keys_.assign(inner, FLT_MAX);
  entries_.resize(inner);
  for (int d = 0; d < depth_; ++d) {
    const int leavesPerNode = 1 << (2 * (depth_ - d));
    for (int q = 0; q < size_[static_cast<size_t>(d)]; ++q)
      entries_[static_cast<size_t>(offset_[static_cast<size_t>(d)] + q)] = leaves_[q * leavesPerNode].candidate;
  }
}

bool CandidateQueue::CopyOpen(const CandidateQueue& built) {
  Reset();
  if (!built.built_) return false;
  try {
    const int count = built.size_[static_cast<size_t>(built.depth_)];
    leafStore_.resize(static_cast<size_t>(count) + 3);
    const auto address = reinterpret_cast<uintptr_t>(leafStore_.data());
    leaves_ = leafStore_.data() + ((64 - address % 64) % 64) / sizeof(Leaf);
    for (int n = 0; n < count; ++n) leaves_[n] = Leaf{FLT_MAX, built.leaves_[n].candidate};
    ShapeLevels(count);
  } catch (const std::bad_alloc&) {
    Reset();
    return false;
  }
  // Reset has advanced this queue's own stamp; taking the built one lets the queueStamp and
  // queueLeaf in the candidates serve this tree as well.
  generation_ = built.generation_;
  built_ = true;
  return true;
}

void CandidateQueue::Pop(int leaf) {
  leaves_[leaf].key = FLT_MAX;
  // The leaves' level: the four siblings of the leaf.
  int q = leaf >> 2;
  {
    const int first = 4 * q;
    const int count = std::min(4, size_[static_cast<size_t>(depth_)] - first);
    const Leaf* sibling = leaves_ + first;
    float k = sibling[0].key;
    SeamCandidate* e = sibling[0].candidate;
    for (int i = 1; i < count; ++i)
      if (sibling[i].key < k) {
        k = sibling[i].key;
        e = sibling[i].candidate;
      }
    const size_t slot = static_cast<size_t>(offset_[static_cast<size_t>(depth_ - 1)] + q);
    keys_[slot] = k;
    entries_[slot] = e;
  }
  // The lowest inner level was mended from the leaves themselves; from here up the keys come from
  // keys_.
  for (int d = depth_ - 2; d >= 0; --d) {
    const int child = q;
    q = child >> 2;
    const int first = 4 * q;
    const int count = std::min(4, size_[static_cast<size_t>(d + 1)] - first);
    const size_t at = static_cast<size_t>(offset_[static_cast<size_t>(d + 1)] + first);
    const float* key = keys_.data() + at;
    SeamCandidate* const* entry = entries_.data() + at;
    float k = key[0];
    SeamCandidate* e = entry[0];
    for (int i = 1; i < count; ++i)
      if (key[i] < k) {
        k = key[i];
        e = entry[i];
      }
    const size_t slot = static_cast<size_t>(offset_[static_cast<size_t>(d)] + q);
    keys_[slot] = k;
    entries_[slot] = e;
  }
}

void CandidateQueue::DecreaseKey(int leaf, float key) {
  Leaf& l = leaves_[leaf];
  l.key = key;
  int q = leaf;
  for (int d = depth_ - 1; d >= 0; --d) {
    q >>= 2;
    const size_t slot = static_cast<size_t>(offset_[static_cast<size_t>(d)] + q);
    // Ancestors further up hold keys no larger than this one, so the climb can stop. It only ever
    // lowers ancestors, hence a leaf given a higher key would leave them stale.
    if (!(key < keys_[slot])) break;
    keys_[slot] = key;
    entries_[slot] = l.candidate;
  }
}
