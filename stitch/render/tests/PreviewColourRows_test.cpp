#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "stitch/core/ColorProcessParams.h"
#include "stitch/render/PreviewHdrMerger.h"

namespace {

// Random pixels (every byte value among them) through the default curve and
// matrix and a random 16-bit code table, over a length that leaves a tail
// after the last group of eight: the fast row writes the portable row's codes.
TEST(PreviewColourRows, FastRowGivesThePortableRowsCodes) {
  const ColorProcessParams params;
  std::mt19937 random(81);
  std::uniform_int_distribution<int> byte(0, 255), code(0, 65535);
  constexpr int kCount = 1029;
  std::vector<uint8_t> bgr(3 * kCount);
  for (size_t i = 0; i < bgr.size(); ++i) bgr[i] = uint8_t(i < 256 ? i : byte(random));
  std::vector<int32_t> table(16384);
  for (int32_t& entry : table) entry = code(random);

  std::vector<uint16_t> fast(3 * kCount), portable(3 * kCount);
  previewcolour::FastRow()(bgr.data(), kCount, params.inverseCurve, params.inverseColorMatrix, table.data(),
                           fast.data(), fast.data() + kCount, fast.data() + 2 * kCount);
  previewcolour::PortableRow()(bgr.data(), kCount, params.inverseCurve, params.inverseColorMatrix, table.data(),
                               portable.data(), portable.data() + kCount, portable.data() + 2 * kCount);
  EXPECT_EQ(fast, portable);
}

}  // namespace
