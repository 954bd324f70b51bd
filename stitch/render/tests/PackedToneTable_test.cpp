#include "stitch/render/PackedToneTable.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "stitch/engine/StitchTables.h"

namespace {

// Every entry of the packed table, read both ways, against the plain one;
// the first entry that differs, or -1.
template <typename T>
int FirstDifference(const PackedToneTable& packed, const T* plain, int size) {
  if (packed.Size() != size) return 0;
  for (int k = 0; k < size; ++k)
    if (packed[k] != static_cast<int32_t>(plain[k]) || packed.At<true>(k) != static_cast<int32_t>(plain[k])) return k;
  return -1;
}

// The job's tone encoders of every merge mode, with and without the
// brightness knee, read back entry for entry.
TEST(PackedToneTable, JobToneEncodersReadBackExactly) {
  const struct {
    int mergeMode, gammaMode;
    double luminance;
  } cases[] = {{0, 1, 1.0}, {1, 1, 1.0}, {1, 1, 1.3}, {2, 1, 1.5}, {3, 2, 1.0}, {5, 1, 1.2}};
  std::unique_ptr<StitchTables> tables(new StitchTables());
  for (const auto& c : cases) {
    tables->BuildColourCurves(25, c.mergeMode, c.gammaMode, nullptr, 10, c.luminance);
    PackedToneTable wide, bright;
    wide.Pack(tables->toneEncodeWide, StitchTables::kLinearWideSize);
    bright.Pack(tables->toneEncodeBright, StitchTables::kLinearSize);
    EXPECT_EQ(FirstDifference(wide, tables->toneEncodeWide, StitchTables::kLinearWideSize), -1)
        << "wide, merge mode " << c.mergeMode << " luminance " << c.luminance;
    EXPECT_EQ(FirstDifference(bright, tables->toneEncodeBright, StitchTables::kLinearSize), -1)
        << "bright, merge mode " << c.mergeMode << " luminance " << c.luminance;
  }
}

// Steps of one, of several, falls and flat runs, at the start, the middle
// and the end of runs.
TEST(PackedToneTable, AnyTableReadsBackExactly) {
  std::vector<int32_t> table(64 * 8);
  int32_t v = 100;
  for (size_t k = 0; k < table.size(); ++k) {
    const size_t run = k / 64, i = k % 64;
    if (run == 0) v += 1;                          // steps of one everywhere
    else if (run == 1) v += i == 0 ? 7 : 0;        // a jump into a flat run
    else if (run == 2) v += i % 3 == 0 ? 1 : 0;    // sparse steps
    else if (run == 3) v += i == 63 ? 2 : 1;       // a step of two at the run's end
    else if (run == 4) v -= i == 31 ? 5 : 0;       // a fall in the middle
    else if (run == 5) v += 3;                     // steep
    else if (run == 6) v += i == 1 ? 1 : 0;        // one step right after the first entry
    else v = 70000 + static_cast<int32_t>(i);      // values above 16 bits
    table[k] = v;
  }
  PackedToneTable packed;
  packed.Pack(table.data(), static_cast<int>(table.size()));
  EXPECT_EQ(FirstDifference(packed, table.data(), static_cast<int>(table.size())), -1);
}

// The lane words exist only where each value fits their 17 bits and the
// runs kept whole fit their 15-bit numbers.
TEST(PackedToneTable, LaneWordsOnlyForTablesThatFitThem) {
  const struct {
    const char* name;
    int size;
    int32_t (*entry)(int k);
    bool lanes;
  } cases[] = {
      {"largest value", 1024, [](int k) { return 131070 - 1023 + k; }, true},
      {"value past 17 bits", 1024, [](int k) { return 131071 - 1023 + k; }, false},
      {"negative value", 1024, [](int k) { return k - 1; }, false},
      {"32,768 steep runs", 16 * 32768, [](int k) { return 2 * (k % 32768); }, true},
      {"32,772 steep runs", 16 * 32772, [](int k) { return 2 * (k % 32768); }, false},
  };
  for (const auto& c : cases) {
    std::vector<int32_t> table(static_cast<size_t>(c.size));
    for (int k = 0; k < c.size; ++k) table[static_cast<size_t>(k)] = c.entry(k);
    PackedToneTable packed;
    packed.Pack(table.data(), c.size);
    EXPECT_EQ(packed.LaneWords() != nullptr, c.lanes) << c.name;
    EXPECT_EQ(FirstDifference(packed, table.data(), c.size), -1) << c.name;
  }
}

}  // namespace
