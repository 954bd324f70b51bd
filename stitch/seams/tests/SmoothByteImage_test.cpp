// The 3 x 3 smoothing, sixteen interior pixels a step, against its
// one-pixel form on random images of every awkward size: 1 and 2 pixels
// across, widths one short of and one past a whole vector of interior pixels.
#include <gtest/gtest.h>

#include <vector>

#include "stitch/seams/LineDetector.h"
#include "tests/support/RandomBytes.h"

namespace {

TEST(SmoothByteImage3x3, VectorStepsGiveThePlainBytes) {
  for (int w : {1, 2, 3, 4, 16, 17, 18, 19, 33, 34, 35, 50})
    for (int h : {1, 2, 3, 4, 7}) {
      const size_t n = static_cast<size_t>(w) * h;
      const std::vector<uint8_t> source = testsupport::RandomBytes(n, static_cast<uint32_t>(w * 31 + h));
      std::vector<uint8_t> plain(n + 1, 7), fast(n + 1, 7);
      SmoothByteImage3x3Plain(plain.data(), source.data(), w, h);
      SmoothByteImage3x3(fast.data(), source.data(), w, h);
      EXPECT_EQ(fast, plain) << w << " x " << h;  // the byte past the image stays 7 in both
    }
}

TEST(SmoothByteImage3x3, WhiteStaysWhiteInTheLanes) {
  // The largest interior sum, 256 x 255 + 127, fills the 16-bit lanes.
  const std::vector<uint8_t> white(static_cast<size_t>(40) * 3, 255);
  std::vector<uint8_t> out(white.size());
  SmoothByteImage3x3(out.data(), white.data(), 40, 3);
  EXPECT_EQ(out, white);
}

}  // namespace
