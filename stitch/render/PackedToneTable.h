// A monotone lookup table (tone code of a linear value) packed for the
// cache: every run of 64 entries keeps its first value and a bit per entry
// telling whether the value steps up by one from the entry before. Runs where
// the value steps by more than one (the steep foot of a tone curve) or falls
// keep their 64 entries as they are. A lookup reads one 16-byte run record
// (and, in the steep runs, one entry), so the render pass touches 1/16 of the
// memory of the plain table for the same values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class PackedToneTable {
public:
  PackedToneTable() = default;
  // Packs size entries of table (size a multiple of 64).
  template <typename T>
  void Pack(const T* table, int size) {
    runs_.assign(static_cast<size_t>(size / kRun), Run());
    plain_.clear();
    for (int r = 0; r < size / kRun; ++r) PackRun(r, table + static_cast<size_t>(r) * kRun);
  }
  int Size() const { return static_cast<int>(runs_.size()) * kRun; }
  bool Empty() const { return runs_.empty(); }

  // The value of entry k (0 <= k < Size()).
  int32_t operator[](int k) const { return At<false>(k); }
  // The same; kCountInstruction counts the steps with the compiler's
  // population count, for code built for processors that have the
  // instruction (elsewhere the compiler calls a slow library routine).
  template <bool kCountInstruction>
  int32_t At(int k) const {
    const Run& run = runs_[static_cast<size_t>(k) >> 6];
    const int i = k & 63;
    if (run.plain >= 0) return plain_[static_cast<size_t>(run.plain) + i];
    // Steps at entries 1 .. i (bit 0 is never set).
    const uint64_t steps = run.steps & (~uint64_t{0} >> (63 - i));
    return run.first + (kCountInstruction ? __builtin_popcountll(steps) : PopCount(steps));
  }

  // The packed layout, for lookups of many entries at once: run k is the
  // four 32-bit words at RunWords() + 4 k (first value, start of its entries
  // in PlainEntries() or -1, then the 64 step bits, low word first).
  const void* RunWords() const { return runs_.data(); }
  const int32_t* PlainEntries() const { return plain_.data(); }

private:
  static constexpr int kRun = 64;
  struct Run {
    int32_t first = 0;
    int32_t plain = -1;  // start of the run's entries in plain_, or -1 when packed
    uint64_t steps = 0;
  };
  static_assert(sizeof(Run) == 16, "a run is four 32-bit words");

  template <typename T>
  void PackRun(int r, const T* e) {
    Run& run = runs_[static_cast<size_t>(r)];
    run.first = static_cast<int32_t>(e[0]);
    for (int i = 1; i < kRun; ++i) {
      const int64_t d = static_cast<int64_t>(e[i]) - static_cast<int64_t>(e[i - 1]);
      if (d == 1) run.steps |= uint64_t{1} << i;
      else if (d != 0) {
        run.steps = 0;
        run.plain = static_cast<int32_t>(plain_.size());
        for (int j = 0; j < kRun; ++j) plain_.push_back(static_cast<int32_t>(e[j]));
        return;
      }
    }
  }

  static int PopCount(uint64_t v) {
    v = v - ((v >> 1) & 0x5555555555555555ull);
    v = (v & 0x3333333333333333ull) + ((v >> 2) & 0x3333333333333333ull);
    v = (v + (v >> 4)) & 0x0f0f0f0f0f0f0f0full;
    return static_cast<int>((v * 0x0101010101010101ull) >> 56);
  }

  std::vector<Run> runs_;
  std::vector<int32_t> plain_;
};
