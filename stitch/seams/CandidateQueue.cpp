#include "stitch/seams/CandidateQueue.h"

#include <algorithm>
#include <new>

#include "stitch/seams/SeamGraph.h"

void CandidateQueue::Reset() {
  built_ = false;
  ++generation_;
}

bool CandidateQueue::Build(PanoCellGrid& grid, const CellBox& box) {
  Reset();
  try {
    candidates_.clear();
    ForEachBoxCell(grid, box, [this](PanoCell& cell, int, int, int) {
      SearchNode* node = cell.graphNode;
      if (!node || !node->active) return;
      for (int l = node->initialLow; l <= node->initialHigh; ++l) {
        SeamCandidate& c = node->Candidate(l);
        node->MarkSettled(l, false);
        c.predecessor = nullptr;
        c.predecessorEntry = -1;
        c.queueStamp = generation_;
        c.queueLeaf = static_cast<int32_t>(candidates_.size());
        candidates_.push_back(&c);
      }
    });
    const int count = static_cast<int>(candidates_.size());
    if (count == 0) return false;
    // The leaves lie one level below the root's fan-out.
    depth_ = 1;
    for (int a = CellArena::FanOut(count); a > 1; a /= 4) ++depth_;
    offset_.assign(static_cast<size_t>(depth_ + 1), 0);
    size_.assign(static_cast<size_t>(depth_ + 1), 0);
    int total = 0;
    for (int d = 0; d <= depth_; ++d) {
      const int leavesPerNode = 1 << (2 * (depth_ - d));
      size_[static_cast<size_t>(d)] = (count + leavesPerNode - 1) / leavesPerNode;
      offset_[static_cast<size_t>(d)] = total;
      total += size_[static_cast<size_t>(d)];
    }
    keys_.assign(static_cast<size_t>(total), FLT_MAX);
    // A node starts with the first leaf under it.
    entries_.resize(static_cast<size_t>(offset_[static_cast<size_t>(depth_)]));
    for (int d = 0; d < depth_; ++d) {
      const int leavesPerNode = 1 << (2 * (depth_ - d));
      for (int q = 0; q < size_[static_cast<size_t>(d)]; ++q)
        entries_[static_cast<size_t>(offset_[static_cast<size_t>(d)] + q)] = q * leavesPerNode;
    }
  } catch (const std::bad_alloc&) {
    Reset();
    return false;
  }
  built_ = true;
  return true;
}

void CandidateQueue::Pop(int leaf) {
  keys_[static_cast<size_t>(offset_[static_cast<size_t>(depth_)] + leaf)] = FLT_MAX;
  int child = leaf;
  for (int d = depth_ - 1; d >= 0; --d) {
    const int q = child >> 2;
    const int first = 4 * q;
    const int count = std::min(4, size_[static_cast<size_t>(d + 1)] - first);
    const float* key = keys_.data() + offset_[static_cast<size_t>(d + 1)] + first;
    const bool leaves = d + 1 == depth_;
    const int32_t* entry = leaves ? nullptr : entries_.data() + offset_[static_cast<size_t>(d + 1)] + first;
    float k = key[0];
    int32_t e = leaves ? first : entry[0];
    for (int i = 1; i < count; ++i)
      if (key[i] < k) {
        k = key[i];
        e = leaves ? first + i : entry[i];
      }
    keys_[static_cast<size_t>(offset_[static_cast<size_t>(d)] + q)] = k;
    entries_[static_cast<size_t>(offset_[static_cast<size_t>(d)] + q)] = e;
    child = q;
  }
}

void CandidateQueue::DecreaseKey(int leaf, float key) {
  keys_[static_cast<size_t>(offset_[static_cast<size_t>(depth_)] + leaf)] = key;
  int q = leaf;
  for (int d = depth_ - 1; d >= 0; --d) {
    q >>= 2;
    const size_t slot = static_cast<size_t>(offset_[static_cast<size_t>(d)] + q);
    if (!(key < keys_[slot])) break;
    keys_[slot] = key;
    entries_[slot] = leaf;
  }
}
