#include "stitch/seams/BucketReferenceScan.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "stitch/seams/SeamTables.h"

namespace {

using Reference = RegionTable::Reference;

const SeamDistanceTable& Table() {
  static const std::unique_ptr<SeamDistanceTable> table = [] {
    auto t = std::make_unique<SeamDistanceTable>();
    BuildSeamDistanceTable(t.get(), 1.0f);
    return t;
  }();
  return *table;
}

std::vector<int> Scan(bucketscan::ScanReferences scan, const std::vector<Reference>& refs,
                      const bucketscan::BucketWindow& window) {
  std::vector<int> out(refs.size() + 1, -7);
  const int n = scan(refs.data(), static_cast<int>(refs.size()), window, Table(), out.data());
  EXPECT_GE(n, 0);
  out.resize(static_cast<size_t>(n));
  return out;
}

// Reference (column, row, high, low) against the bucket at (200, 50), levels
// 20 .. 24, reach 128: passes or not. Each case stands nine times in a row,
// so that the vector steps and the plain tail both meet it.
TEST(BucketReferenceScan, WhichReferencesWeigh) {
  struct Case {
    Reference ref;
    bool passes;
  };
  const Case cases[] = {
      {{200, 50, 10, 5}, true},      // band far below, on the centre cell
      {{200, 50, 60, 40}, true},     // band far above
      {{200, 50, 30, 10}, false},    // band holds the level range
      {{200, 50, 24, 20}, false},    // band is the level range
      {{200, 50, 23, 20}, true},     // one level past the band on the centre cell
      {{327, 50, 23, 20}, false},    // one level past, 127 columns away: class 1 or less
      {{327, 50, -300, -300}, true}, // far past, 127 columns away
      {{328, 50, -300, -300}, false},  // 128 columns away
      {{73, 50, -300, -300}, true},    // 127 columns away on the other side
      {{72, 50, -300, -300}, false},   // 128 there
      {{200, 177, -300, -300}, true},  // 127 rows away
      {{200, -78, -300, -300}, false}, // 128 rows away
      {{320, 170, 20, 19}, false},   // far and five levels past: a low class
      {{-32768, 50, 0, 0}, false},   // the extremes of the fields
      {{32767, 32767, 32767, -32768}, false},
      {{200, 50, -32768, -32768}, true},
      {{200, 50, 32767, 32767}, true},
  };
  const bucketscan::BucketWindow window{200, 50, 20, 24, 128};
  std::vector<Reference> refs;
  std::vector<int> expected;
  for (const Case& c : cases)
    for (int k = 0; k < 9; ++k) {
      if (c.passes) expected.push_back(static_cast<int>(refs.size()));
      refs.push_back(c.ref);
    }
  EXPECT_EQ(Scan(bucketscan::PortableScan(), refs, window), expected);
  EXPECT_EQ(Scan(bucketscan::FastScan(), refs, window), expected);
}

TEST(BucketReferenceScan, VectorScanListsWhatThePlainScanLists) {
  if (!bucketscan::HaveFastScan()) GTEST_SKIP() << "no AVX2";
  std::mt19937 random(11);
  auto near = [&](int centre, int spread) { return static_cast<int16_t>(centre + static_cast<int>(random() % (2 * spread + 1)) - spread); };
  for (int trial = 0; trial < 3000; ++trial) {
    bucketscan::BucketWindow w{static_cast<int>(random() % 600) - 100, static_cast<int>(random() % 300),
                               static_cast<int>(random() % 60), 0, 1 + static_cast<int>(random() % 128)};
    w.high = w.low + static_cast<int>(random() % 6);
    std::vector<Reference> refs(random() % 70);
    for (Reference& ref : refs) {
      const int shape = static_cast<int>(random() % 8);
      if (shape == 0) {
        ref = Reference{static_cast<int16_t>(random()), static_cast<int16_t>(random()), static_cast<int16_t>(random()),
                        static_cast<int16_t>(random())};
        continue;
      }
      // Mostly near the reach's edge and around the level range.
      ref.column = near(w.column, shape == 1 ? 3 : 140);
      ref.row = near(w.row, shape == 2 ? 3 : 140);
      if (shape == 3) ref.column = static_cast<int16_t>(w.column + (random() % 2 ? w.reach : -w.reach) - 1 + static_cast<int>(random() % 3));
      ref.low = near(w.low, shape == 4 ? 300 : 30);
      ref.high = static_cast<int16_t>(ref.low + static_cast<int>(random() % 40) - 5);
    }
    ASSERT_EQ(Scan(bucketscan::FastScan(), refs, w), Scan(bucketscan::PortableScan(), refs, w)) << "trial " << trial;
  }
}

} // namespace
