// The predecessor chains of the candidates a shortest-path search has
// settled, kept compact in settling order. A settled candidate never changes
// its predecessor, so an entry stays valid for the whole search. A walk from
// an entry back to its chain start visits the steps whose point lies inside
// the step's window around the entry (step n reads window n & 767); stretches
// of the chain that move by at most one cell a step and cannot come back
// into their window in time are jumped over.
//
// An entry carries the moves of up to kKnown steps behind it, one byte each,
// while those steps move by at most one cell and seven levels; a walk reads
// the points of such a stretch from the entry that starts it and loads the
// next entry only past it. Stretches start every kKnown + 1 steps, so a walk
// loads about one entry in nine of the steps it passes.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <vector>

class PredecessorChain {
public:
  // What a walk reads of a step.
  struct Entry {
    uint64_t history;  // byte k: the move from step k to step k + 1 behind the entry
    int16_t column, row, level;
    uint8_t known;     // steps behind the entry that the history holds
    int32_t localRun;  // steps back that move by at most one cell each
    int32_t block;     // the entry known + 1 steps back, -1 past the chain start
  };
  static constexpr int kWindowSteps = 1024;
  static constexpr int kKnown = 8;

  // window: kWindowSteps sizes (only entries 0 .. 767 are read).
  explicit PredecessorChain(const int* window);

  void Clear() {
    entries_.clear();
    rungs_.clear();
  }
  // Adds a settled point after its predecessor (an entry, or -1); the new entry.
  int Add(int column, int row, int level, int predecessor);
  const Entry& operator[](int entry) const { return entries_[static_cast<size_t>(entry)]; }
  int Predecessor(int entry) const { return rungs_[static_cast<size_t>(entry)].predecessor; }
  int Size() const { return static_cast<int>(entries_.size()); }
  // Starts loading what adding a point after this entry reads of it.
  void Prefetch(int entry) const {
    __builtin_prefetch(&entries_[static_cast<size_t>(entry)]);
    __builtin_prefetch(&rungs_[static_cast<size_t>(entry)]);
  }
  // The entry `steps` steps back from `entry`, -1 past the chain start.
  int Ancestor(int entry, int steps) const;

  // Where a walk stands.
  struct Point {
    int column, row, level;
  };

  // Calls visit(point, n, dx, dy) for every step n back from `entry` (n = 0
  // is the entry itself) whose point lies less than the step's window from
  // the entry in both columns and rows, in chain order, until visit returns
  // false.
  template <typename Visit>
  void ForEachNear(int entry, Visit visit) const {
    const Entry* b = &(*this)[entry];
    // The next stretch's entry loads while this stretch's steps are read.
    if (b->block >= 0) PrefetchEntry(b->block);
    const int column = b->column, row = b->row;
    Point p{b->column, b->row, b->level};
    int run = b->localRun;
    uint64_t history = b->history;
    int left = b->known; // steps past p that the history still holds
    for (int n = 0;;) {
      const int w = window_[n & 767];
      const int dx = std::abs(p.column - column), dy = std::abs(p.row - row);
      if (dx < w && dy < w && !visit(p, n, dx, dy)) return;
      // While the chain moves by at most one cell a step, step n + k lies at
      // least D - k cells (Chebyshev) from the entry.
      const int D = dx > dy ? dx : dy;
      int skip = D - narrow_ < run ? D - narrow_ : run;
      if (skip > 0) {
        for (int m = n + 1 + nextWide_[(n + 1) & 1023]; m <= n + skip; m += 1 + nextWide_[(m + 1) & 1023])
          if (D - (m - n) < window_[m & 767]) {
            skip = m - n - 1;
            break;
          }
      } else {
        skip = 0;
      }
      n += skip + 1;
      for (int s = skip + 1; s > 0;) {
        if (s <= left) {
          left -= s;
          run -= s;
          for (; s > 0; --s) {
            const int move = static_cast<int>(history & 0xffu);
            history >>= 8;
            p.column += (move & 3) - 1;
            p.row += ((move >> 2) & 3) - 1;
            p.level += (move >> 4) - 8;
          }
          break;
        }
        // Past the stretch: its block entry is step left + 1 from here.
        s -= left + 1;
        const int at = s > kLadderSteps ? Ancestor(b->block, s) : b->block;
        if (at < 0) return;
        if (s > kLadderSteps) s = 0;
        b = &(*this)[at];
        if (b->block >= 0) PrefetchEntry(b->block);
        p = Point{b->column, b->row, b->level};
        run = b->localRun;
        history = b->history;
        left = b->known;
      }
    }
  }

private:
  // Further than this many steps a walk takes the ladder instead of the stretches.
  static constexpr int kLadderSteps = 64;
  // What the ancestor look-ups read.
  struct Rung {
    int32_t predecessor; // -1 at a chain start
    int32_t depth;       // steps from the chain start
    // An ancestor on the skew-binary ladder (the chain start at the start),
    // so that any ancestor is reached in a number of steps logarithmic in
    // the distance.
    int32_t jump;
  };

  // Both lines of an entry that straddles two.
  void PrefetchEntry(int entry) const {
    const char* first = reinterpret_cast<const char*>(&entries_[static_cast<size_t>(entry)]);
    __builtin_prefetch(first);
    __builtin_prefetch(first + sizeof(Entry) - 1);
  }

  const int* window_;
  // The smallest window, and for every step n mod 1024 the distance to the
  // next step at or after it whose window is wider.
  int narrow_ = 0;
  int nextWide_[kWindowSteps];
  std::vector<Entry> entries_;
  std::vector<Rung> rungs_;
};
