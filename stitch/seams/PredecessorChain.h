// The predecessor chains of the candidates a shortest-path search has
// settled, kept compact in settling order. A settled candidate never changes
// its predecessor, so an entry stays valid for the whole search. A walk from
// an entry back to its chain start visits the steps whose point lies inside
// the step's window around the entry (step n reads window n & 767); stretches
// of the chain that move by at most one cell a step and cannot come back
// into their window in time are jumped over.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <vector>

class PredecessorChain {
public:
  struct Entry {
    int16_t column, row, level;
    int32_t predecessor;  // -1 at a chain start
    int32_t localRun;     // steps back that move by at most one cell each
    int32_t depth;        // steps from the chain start
    // An ancestor on the skew-binary ladder (the chain start at the start),
    // so that any ancestor is reached in a number of steps logarithmic in
    // the distance.
    int32_t jump;
  };
  static constexpr int kWindowSteps = 1024;

  // window: kWindowSteps sizes (only entries 0 .. 767 are read).
  explicit PredecessorChain(const int* window);

  void Clear() { entries_.clear(); }
  // Adds a settled point after its predecessor (an entry, or -1); the new entry.
  int Add(int column, int row, int level, int predecessor);
  const Entry& operator[](int entry) const { return entries_[static_cast<size_t>(entry)]; }
  int Size() const { return static_cast<int>(entries_.size()); }
  // The entry `steps` steps back from `entry`, -1 past the chain start.
  int Ancestor(int entry, int steps) const;

  // Calls visit(point, n, dx, dy) for every step n back from `entry` (n = 0
  // is the entry itself) whose point lies less than the step's window from
  // the entry in both columns and rows, in chain order, until visit returns
  // false.
  template <typename Visit>
  void ForEachNear(int entry, Visit visit) const {
    const Entry& c = (*this)[entry];
    for (int at = entry, n = 0; at >= 0;) {
      const Entry& a = (*this)[at];
      const int w = window_[n & 767];
      const int dx = std::abs(a.column - c.column), dy = std::abs(a.row - c.row);
      if (dx < w && dy < w && !visit(a, n, dx, dy)) return;
      // While the chain moves by at most one cell a step, step n + k lies at
      // least D - k cells (Chebyshev) from the entry.
      const int D = dx > dy ? dx : dy;
      int skip = D - narrow_ < a.localRun ? D - narrow_ : a.localRun;
      if (skip > 0) {
        for (int m = n + 1 + nextWide_[(n + 1) & 1023]; m <= n + skip; m += 1 + nextWide_[(m + 1) & 1023])
          if (D - (m - n) < window_[m & 767]) {
            skip = m - n - 1;
            break;
          }
      } else {
        skip = 0;
      }
      at = Ancestor(at, skip + 1);
      n += skip + 1;
    }
  }

private:
  const int* window_;
  // The smallest window, and for every step n mod 1024 the distance to the
  // next step at or after it whose window is wider.
  int narrow_ = 0;
  int nextWide_[kWindowSteps];
  std::vector<Entry> entries_;
};
