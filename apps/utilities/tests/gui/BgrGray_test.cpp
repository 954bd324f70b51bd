// The calibration tool's gray conversion, sixteen pixels a step, against its
// one-pixel form: the same bytes for every length, whatever the remainder.
#include <gtest/gtest.h>

#include <vector>

#include "apps/utilities/BgrGray.h"
#include "tests/support/RandomBytes.h"

namespace {

TEST(BgrGray, VectorStepsGiveThePlainBytesForEveryLength) {
  const size_t kLengths[] = {0, 1, 2, 15, 16, 17, 31, 33, 48, 1003};
  for (size_t n : kLengths) {
    const std::vector<uint8_t> bgr = testsupport::RandomBytes(3 * n, static_cast<uint32_t>(n) + 1);
    std::vector<uint8_t> plain(n + 1, 7), fast(n + 1, 7);
    bgrgray::GrayFromBgrPlain(plain.data(), bgr.data(), n);
    bgrgray::GrayFromBgr(fast.data(), bgr.data(), n);
    EXPECT_EQ(fast, plain) << n << " pixels";  // the byte past the end stays 7 in both
  }
}

TEST(BgrGray, ExtremesAndEachChannelAlone) {
  // White stays 255 (the weights sum to 256), and each channel carries its
  // own weight: the 16-bit sums must not overflow nor mix the channels up.
  std::vector<uint8_t> bgr;
  for (int k = 0; k < 20; ++k) {
    const uint8_t v = static_cast<uint8_t>(255 - k);
    const uint8_t pixels[5][3] = {{v, v, v}, {v, 0, 0}, {0, v, 0}, {0, 0, v}, {0, 0, 0}};
    for (const auto& p : pixels) bgr.insert(bgr.end(), p, p + 3);
  }
  const size_t n = bgr.size() / 3;
  std::vector<uint8_t> fast(n);
  bgrgray::GrayFromBgr(fast.data(), bgr.data(), n);
  for (size_t i = 0; i < n; ++i) {
    const int expected = (29 * bgr[3 * i] + 150 * bgr[3 * i + 1] + 77 * bgr[3 * i + 2] + 128) >> 8;
    ASSERT_EQ(fast[i], expected) << "pixel " << i;
  }
  EXPECT_EQ(fast[0], 255);
}

}  // namespace
