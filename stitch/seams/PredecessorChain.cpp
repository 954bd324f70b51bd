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
  if (predecessor >= 0) {
    const Entry& p = (*this)[predecessor];
    if (std::abs(p.column - e.column) <= 1 && std::abs(p.row - e.row) <= 1) e.localRun = p.localRun + 1;
  }
  const int added = Size();
  entries_.push_back(e);
  // Ancestor 8 by single steps, 64 and 512 by eight of the span below.
  for (int k = 0; k < 3; ++k) {
    int at = added;
    for (int step = 0; step < 8 && at >= 0; ++step) at = k == 0 ? (*this)[at].predecessor : (*this)[at].jump[k - 1];
    entries_.back().jump[k] = at;
  }
  return added;
}

int PredecessorChain::Ancestor(int entry, int steps) const {
  for (int k = 2; k >= 0; --k)
    while (entry >= 0 && steps >= kJumpSpans[k] && (*this)[entry].jump[k] >= 0) {
      entry = (*this)[entry].jump[k];
      steps -= kJumpSpans[k];
    }
  for (; entry >= 0 && steps > 0; --steps) entry = (*this)[entry].predecessor;
  return entry;
}
