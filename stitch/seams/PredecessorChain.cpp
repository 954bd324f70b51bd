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
  e.column = static_cast<int16_t>(column);
  e.row = static_cast<int16_t>(row);
  e.level = static_cast<int16_t>(level);
  e.predecessor = predecessor;
  e.localRun = 0;
  const int added = Size();
  e.depth = 0;
  e.jump = added;
  if (predecessor >= 0) {
    const Entry& p = (*this)[predecessor];
    if (std::abs(p.column - e.column) <= 1 && std::abs(p.row - e.row) <= 1) e.localRun = p.localRun + 1;
    e.depth = p.depth + 1;
    // Two equal rungs below the predecessor join into one twice as long.
    const Entry& j = (*this)[p.jump];
    e.jump = p.depth - j.depth == j.depth - (*this)[j.jump].depth ? j.jump : predecessor;
  }
  entries_.push_back(e);
  return added;
}

int PredecessorChain::Ancestor(int entry, int steps) const {
  // A few steps go by the predecessors, without the ladder's look-ups.
  if (steps < 4) {
    for (; entry >= 0 && steps > 0; --steps) entry = (*this)[entry].predecessor;
    return entry;
  }
  if (entry < 0) return -1;
  const int target = (*this)[entry].depth - steps;
  if (target < 0) return -1;
  while ((*this)[entry].depth > target) {
    const Entry& e = (*this)[entry];
    entry = (*this)[e.jump].depth >= target ? e.jump : e.predecessor;
  }
  return entry;
}
