// A monotone lookup table (tone code of a linear value) packed for the
// cache: every run of 64 entries keeps its first value and a bit per entry
// telling whether the value steps up by one from the entry before. Runs where
// the value steps by more than one (the steep foot of a tone curve) or falls
// keep their 64 entries as they are. A lookup reads one 16-byte run record
// (and, in the steep runs, one entry), so the render pass touches 1/16 of the
// memory of the plain table for the same values.
//
// Tables whose values all lie in 0 .. 131,070 get a second, narrower layout
// for lookups in vector lanes: one 32-bit word per 16 entries, so that a
// lookup is one 32-bit read (LaneWords).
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
    PackLaneWords(table, size);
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

  // The lane layout, or null when a value lies outside 0 .. kLaneTop - 1:
  // word r holds entries 16 r .. 16 r + 15. A run that steps by at most one
  // holds its first value in the high 17 bits and, in bit i - 1 (i = 1 ..
  // 15), whether entry i steps up by one from the entry before. A run kept
  // whole holds kLaneWhole in the high 17 bits and in the low 15 its number
  // n: its entries are LanePlainEntries() 16 n .. 16 n + 15.
  static constexpr int kLaneRun = 16, kLaneWhole = (1 << 17) - 1, kLaneTop = kLaneWhole;
  const uint32_t* LaneWords() const { return laneWords_.empty() ? nullptr : laneWords_.data(); }
  const int32_t* LanePlainEntries() const { return lanePlain_.data(); }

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

  template <typename T>
  void PackLaneWords(const T* table, int size) {
    laneWords_.assign(static_cast<size_t>(size / kLaneRun), 0);
    lanePlain_.clear();
    for (int r = 0; r < size / kLaneRun; ++r) {
      const T* e = table + static_cast<size_t>(r) * kLaneRun;
      uint32_t steps = 0;
      bool whole = false, fits = true;
      for (int i = 0; i < kLaneRun; ++i) {
        fits = fits && static_cast<int64_t>(e[i]) >= 0 && static_cast<int64_t>(e[i]) < kLaneTop;
        const int64_t d = i ? static_cast<int64_t>(e[i]) - static_cast<int64_t>(e[i - 1]) : 0;
        if (d == 1) steps |= 1u << (i - 1);
        else if (d != 0) whole = true;
      }
      const size_t number = lanePlain_.size() / kLaneRun;
      if (!fits || (whole && number >= (1u << 15))) {
        laneWords_.clear();
        lanePlain_.clear();
        return;
      }
      uint32_t& word = laneWords_[static_cast<size_t>(r)];
      if (!whole) {
        word = static_cast<uint32_t>(e[0]) << 15 | steps;
        continue;
      }
      word = static_cast<uint32_t>(kLaneWhole) << 15 | static_cast<uint32_t>(number);
      for (int i = 0; i < kLaneRun; ++i) lanePlain_.push_back(static_cast<int32_t>(e[i]));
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
  std::vector<uint32_t> laneWords_;
  std::vector<int32_t> lanePlain_;
};
