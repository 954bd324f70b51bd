/*
 * Keeps two parallel records per settled point: the packed moves that a walk reads, and a ladder
 * of jumps that finds distant ancestors. Add builds both from the predecessor's records, so the
 * predecessor must have been added first. The constructor tabulates where the windows widen and
 * keeps a pointer to them, so that array must outlive the object unchanged.
 */
#include "stitch/seams/PredecessorChain.h"

#include <algorithm>

PredecessorChain::PredecessorChain(const int* window) : window_(window) {
  narrow_ = window_[0];
  for (int n = 0; n < kWindowSteps; ++n) narrow_ = std::min(narrow_, window_[n & 767]);
  for (int n = 0; n < kWindowSteps; ++n) {
    int d = 0;
    while (d < kWindowSteps && window_[(n + d) & (kWindowSteps - 1) & 767] <= narrow_) ++d;
    nextWide_[n] = d;
  }
}

int PredecessorChain::Add(int column, int row, int level, int predecessor) {
  Entry e;
  e.history = 0;
  e.column = static_cast<int16_t>(column);
  e.row = static_cast<int16_t>(row);
  e.level = static_cast<int16_t>(level);
  e.known = 0;
  e.localRun = 0;
  e.block = predecessor;
  const int added = Size();
  Rung r{predecessor, 0, added};
  if (predecessor >= 0) {
    const Entry& p = (*this)[predecessor];
    const int dx = p.column - e.column, dy = p.row - e.row, dl = p.level - e.level;
    const bool local = std::abs(dx) <= 1 && std::abs(dy) <= 1;
    if (local) e.localRun = p.localRun + 1;
    // A byte holds dx + 1, dy + 1 and dl + 8: the move (-1, 0, 2) packs to 0 | 1 << 2 | 10 << 4 =
    // 164. After eight moves the word is full and the next entry starts a new stretch.
    if (local && std::abs(dl) <= 7 && p.known < kKnown) {
      e.known = static_cast<uint8_t>(p.known + 1);
      e.history = p.history << 8 | static_cast<uint64_t>((dx + 1) | (dy + 1) << 2 | (dl + 8) << 4);
      e.block = p.block;
    }
    const Rung& q = rungs_[static_cast<size_t>(predecessor)];
    r.depth = q.depth + 1;
    // Two equal rungs below the predecessor join into one twice as long.
    const Rung& j = rungs_[static_cast<size_t>(q.jump)];
    // Depth 3, for example, takes over the jump of depth 1 to the chain start, as both rungs below
    // it span one step.
    r.jump = q.depth - j.depth == j.depth - rungs_[static_cast<size_t>(j.jump)].depth ? j.jump : predecessor;
  }
  entries_.push_back(e);
  rungs_.push_back(r);
  return added;
}

int PredecessorChain::Ancestor(int entry, int steps) const {
  // A few steps go by the predecessors, without the ladder's look-ups.
  if (steps < 4) {
    for (; entry >= 0 && steps > 0; --steps) entry = Predecessor(entry);
    return entry;
  }
  if (entry < 0) return -1;
  const int target = rungs_[static_cast<size_t>(entry)].depth - steps;
  if (target < 0) return -1;
  while (rungs_[static_cast<size_t>(entry)].depth > target) {
    const Rung& e = rungs_[static_cast<size_t>(entry)];
    // A jump that would pass the target is replaced by a single step to the predecessor.
    entry = rungs_[static_cast<size_t>(e.jump)].depth >= target ? e.jump : e.predecessor;
  }
  return entry;
}
