// The 33 lookup tables L0 .. L32 of the full-resolution merge and the
// saturation limits read from them. The preview fusion leaves, per exposure
// pair, six tone tables that carry values into the pair's common scale; the
// pairs chain, so a full-size exposure's level must pass up to five tables
// and then become the job's 16-bit tone code. The tables compose those chains
// once per lens:
//   - a first-stage table takes a matrix-corrected level of one exposure (in
//     1/16 steps) onto one pair's scale,
//   - a second-stage table takes a value on that scale (after the cell's
//     offset) through the remaining pairs into the tone code,
//   - a direct table does both for the exposure the others were aligned to.
// Every table has 16384 entries read at (v + 1024) & 16383; entries below
// the filled range repeat its first entry and entries above it its last, so
// out-of-range values clamp.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "stitch/core/ColorProcessParams.h"

class FullResLookupTables {
public:
  static constexpr int kCount = 33;
  static constexpr int kEntries = 16384;
  static constexpr int kOffset = 1024;
  // Values a second-stage table is filled for.
  static constexpr int kValueRange = kEntries - kOffset;  // 15360

  // Tone tables of one lens: tone[q][t] is table t (T0, T1, T2, I0, I1, I2)
  // of exposure pair q.
  using LensToneTables = std::array<std::array<const uint16_t*, 6>, 5>;

  FullResLookupTables();

  // The three-exposure tables (L0..L8, L18..L23) and their limits, or the
  // six-exposure tables (L0..L32); toneEncode is the job's tone table.
  void Build3(const ColorProcessParams& colour, int mergeMode, const LensToneTables& tone,
              const uint16_t* toneEncode);
  void Build6(const ColorProcessParams& colour, int mergeMode, const LensToneTables& tone,
              const uint16_t* toneEncode);
  // Limits of a three-exposure lens: the tone code that white level S of
  // exposure 1 becomes.
  void Limits3(const ColorProcessParams& colour, int32_t limits[3]) const;
  // Limits before exposure 2, 1 or 0 of a six-exposure lens: white level S
  // of the exposure processed before it.
  void Limits6(const ColorProcessParams& colour, int exposure, int32_t limits[3]) const;

  const uint16_t* Table(int k) const { return &tables_[static_cast<size_t>(k) * kEntries]; }
  uint16_t At(int k, int v) const { return Table(k)[(v + kOffset) & (kEntries - 1)]; }

  // Input code of level n (1/16 steps) at brightness factor f:
  // trunc((x^p - K) E + 0.5) with x = max(n/16 - b, 0) f + b.
  static int Code(const ColorProcessParams& colour, int n, int factor);

private:
  struct Scale;
  // Fills table k over `count` inputs (levels 0..count-1 or values) with
  // entry(i), then clamps below and above.
  template <typename Entry>
  void Fill(int k, int count, Entry entry);
  uint16_t* Mutable(int k) { return &tables_[static_cast<size_t>(k) * kEntries]; }

  std::unique_ptr<uint16_t[]> tables_;
  // out(h) of the lens being built, per value h (0..65535); -1 until needed.
  std::vector<int32_t> outCache_;
};
