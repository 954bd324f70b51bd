// The matching library's vector loops against their plain forms on random
// inputs of awkward sizes: runs and rows shorter than a vector, one past a
// whole number of vectors, cells cut by the row's end. Results must be the
// same bits, so the comparisons are exact.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "libs/zentrava/DetectorRows.h"
#include "libs/zentrava/LensKeypoint.h"
#include "libs/zentrava/LevelImage.h"
#include "libs/zentrava/PairMatching.h"
#include "tests/support/RandomBytes.h"

namespace {

using namespace zentrava;

// The seed fixes the values, so a failing case comes back on the next run.
std::vector<float> RandomFloats(size_t n, float lo, float hi, uint32_t seed) {
  std::mt19937 generator(seed);
  std::uniform_real_distribution<float> value(lo, hi);
  std::vector<float> v(n);
  for (float& f : v) f = value(generator);
  return v;
}

// Compares bytes rather than values, so 0 and -0 count as different. The sizes are compared first,
// which keeps memcmp inside both arrays.
bool SameBits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// Lengths just below, at and above 8, 16 and 32, so that whole vectors are followed by leftovers
// of various sizes, and some runs have no whole vector at all.
const int kLengths[] = {1, 2, 3, 7, 8, 9, 15, 16, 17, 18, 19, 31, 32, 33, 34, 35, 63, 100};

TEST(DetectorRows, BlurRunAlongAndAcrossRows) {
  // A radius r comes with r + 1 taps: four for radius 3, six for radius 5. Radius 0 is handed
  // taps3 too.
  const float taps3[] = {0.2f, 0.17f, 0.12f, 0.05f};
  const float taps5[] = {0.15f, 0.14f, 0.11f, 0.08f, 0.05f, 0.02f};
  for (int n : kLengths)
    for (int r : {3, 5, 0})
      for (ptrdiff_t stride : {ptrdiff_t(1), ptrdiff_t(n + 2 * 5 + 3)}) {
        // A plane with room for the kernel on both sides of the run.
        const size_t margin = static_cast<size_t>(5 * stride);
        // The stride is the step between kernel samples, while the samples of the run are
        // neighbours. For n = 8 and stride 21 the margin is 105 and the plane has 218 floats; the
        // last sample reaches index 105 + 7 + 105 = 217, the final one.
        const std::vector<float> plane = RandomFloats(2 * margin + static_cast<size_t>(n), 0.0f, 9e4f, n + r);
        // One element more than the run, preset to -1: a vector store past n changes it and the
        // comparison of the whole arrays shows it.
        std::vector<float> plain(static_cast<size_t>(n) + 1, -1.0f), fast(plain);
        const float* taps = r == 5 ? taps5 : taps3;
        BlurRunPlain(plane.data() + margin, stride, plain.data(), n, taps, r);
        BlurRun(plane.data() + margin, stride, fast.data(), n, taps, r);
        EXPECT_TRUE(SameBits(plain, fast)) << n << " samples, radius " << r << ", stride " << stride;
#if defined(__SSE2__)
        std::vector<float> sse2(plain.size(), -1.0f);
        BlurRunSse2(plane.data() + margin, stride, sse2.data(), n, taps, r);
        EXPECT_TRUE(SameBits(plain, sse2)) << n << " samples, radius " << r << ", stride " << stride;
#endif
      }
}

TEST(DetectorRows, BlurRunPairIsTwoRuns) {
  const float taps3[] = {0.2f, 0.17f, 0.12f, 0.05f};
  const float taps5[] = {0.15f, 0.14f, 0.11f, 0.08f, 0.05f, 0.02f};
  for (int n : kLengths)
    for (int r : {3, 5}) {
      // The second run starts one stride after the first, which leaves a gap of 3 floats between
      // them.
      const ptrdiff_t stride = n + 3;
      const size_t margin = static_cast<size_t>(5 * stride);
      // Larger by one stride than a single run needs. For n = 8 the stride is 11 and the margin
      // 55; the second run reaches index 55 + 11 + 7 + 55 = 128 of 129 floats. The values take
      // both signs here, unlike the plane of the test above.
      const std::vector<float> plane = RandomFloats(2 * margin + static_cast<size_t>(stride + n), -9e4f, 9e4f, n * r);
      const float* taps = r == 5 ? taps5 : taps3;
      const size_t size = static_cast<size_t>(n) + 1;
      std::vector<float> plain0(size, -1.0f), plain1(size, -1.0f), fast0(size, -1.0f), fast1(size, -1.0f);
      BlurRunPlain(plane.data() + margin, stride, plain0.data(), n, taps, r);
      BlurRunPlain(plane.data() + margin + stride, stride, plain1.data(), n, taps, r);
      BlurRunPair(plane.data() + margin, stride, fast0.data(), fast1.data(), n, taps, r);
      EXPECT_TRUE(SameBits(plain0, fast0)) << n << " samples, radius " << r << ", first run";
      EXPECT_TRUE(SameBits(plain1, fast1)) << n << " samples, radius " << r << ", second run";
    }
}

TEST(DetectorRows, TensorRowOfEveryWidthAndBothVerticalScales) {
  for (int w : kLengths) {
    // Width 1 is left out; the narrowest row tested has two pixels.
    if (w < 2) continue;
    const std::vector<uint8_t> rows = testsupport::RandomBytes(3 * static_cast<size_t>(w), w);
    for (int yScale : {1, 2}) {
      std::vector<float> plain[3], fast[3];
      for (int p = 0; p < 3; ++p) plain[p] = fast[p] = std::vector<float>(static_cast<size_t>(w) + 1, -1.0f);
      // The three rows lie back to back in one buffer: for w = 16 they start at 0, 16 and 32.
      const uint8_t *up = rows.data(), *row = up + w, *down = row + w;
      TensorRowPlain(up, row, down, yScale, w, plain[0].data(), plain[1].data(), plain[2].data());
      TensorRow(up, row, down, yScale, w, fast[0].data(), fast[1].data(), fast[2].data());
      for (int p = 0; p < 3; ++p) EXPECT_TRUE(SameBits(plain[p], fast[p])) << w << " wide, plane " << p;
    }
  }
}

TEST(DetectorRows, ResponseRowAndItsCellSums) {
  for (int w : kLengths)
    for (int shift : {5, 2}) {
      // Tensor-like values: squares up to 9e4 and a product of either sign,
      // with a few pixels of no response (R clipped to 0).
      const size_t n = static_cast<size_t>(w);
      std::vector<float> sxx = RandomFloats(n, 0.0f, 9e4f, 3 * w), syy = RandomFloats(n, 0.0f, 9e4f, 3 * w + 1);
      const std::vector<float> sxy = RandomFloats(n, -9e4f, 9e4f, 3 * w + 2);
      // With a = b = 0 the response is -0.7 |c|, which is clipped to 0, so the first pixel has
      // none whatever the cross term.
      sxx[0] = syy[0] = 0;
      // For w = 100 and shift 5 this gives 4 cells, the last one cut to 4 pixels. For w = 32 it
      // gives 2, and the second receives no pixel.
      const size_t cells = (n >> shift) + 1;
      // The sums start at random values because the row is added to what the cells already hold.
      // Float addition depends on its order, so equal bits also require the same order of adding.
      std::vector<float> plainSums = RandomFloats(cells, 0.0f, 1e5f, w), fastSums = plainSums;
      // The response is written over the sxx row, so each form gets its own copy.
      std::vector<float> plain = sxx, fast = sxx;
      ResponseRowPlain(plain.data(), syy.data(), sxy.data(), w, plainSums.data(), shift);
      ResponseRow(fast.data(), syy.data(), sxy.data(), w, fastSums.data(), shift);
      EXPECT_TRUE(SameBits(plain, fast)) << w << " wide, cells of " << (1 << shift);
      EXPECT_TRUE(SameBits(plainSums, fastSums)) << w << " wide, cells of " << (1 << shift);
    }
}

TEST(DetectorRows, ColumnsAboveAThresholdBetweenTwoFloats) {
  // The threshold lies between two neighbouring floats: the float just
  // below it must not count, the one just above must.
  const double threshold = 7.0 + 1e-9;
  // Floats near 7 lie about 4.8e-7 apart, so the threshold itself would round to 7.0f. A
  // comparison made with that rounded value and >= would wrongly count below.
  const float below = 7.0f, above = std::nextafter(7.0f, 8.0f);
  for (int n : kLengths)
    for (int x0 : {0, 1, 3}) {
      std::vector<float> R(static_cast<size_t>(x0 + n));
      // 7919 leaves 4 when divided by 5, so above stands at every fifth index from 0; of the
      // others, multiples of 3 hold 0 and the rest hold below.
      for (size_t i = 0; i < R.size(); ++i) R[i] = (i * 7919 % 5 == 0) ? above : (i % 3 ? below : 0.0f);
      // Entries after the last column found are compared as well, so both forms must leave the
      // same contents there.
      std::vector<int> plain(R.size(), -1), fast(R.size(), -1);
      const int np = ColumnsAbovePlain(R.data(), x0, x0 + n, threshold, plain.data());
      const int nf = ColumnsAbove(R.data(), x0, x0 + n, threshold, fast.data());
      EXPECT_EQ(nf, np);
      EXPECT_EQ(fast, plain) << n << " columns from " << x0;
    }
}

TEST(DetectorRows, HalveByteImageOfOddSizesAndAWiderStride) {
  for (int w : {1, 2, 15, 16, 17, 31, 33, 50})
    for (int h : {1, 2, 3}) {
      // Each source row carries five bytes beyond the 2 w that are averaged; stepping by 2 w
      // instead of the stride would mix them in.
      const int stride = 2 * w + 5;
      const std::vector<uint8_t> source = testsupport::RandomBytes(static_cast<size_t>(2 * h) * stride, w * 7 + h);
      std::vector<uint8_t> plain(static_cast<size_t>(w) * h + 1, 9), fast(plain);
      HalveByteImagePlain(plain.data(), source.data(), w, h, stride);
      HalveByteImage(fast.data(), source.data(), w, h, stride);
      EXPECT_EQ(fast, plain) << w << " x " << h;
    }
  // A white block stays 255 (the sum 1020 fits the lanes).
  const std::vector<uint8_t> white(64, 255);
  // Two rows of 32 bytes make one row of 16, each value from four bytes: 1020 / 4 = 255.
  std::vector<uint8_t> out(16);
  HalveByteImage(out.data(), white.data(), 16, 1, 32);
  EXPECT_EQ(out, std::vector<uint8_t>(16, 255));
}

TEST(DetectorRows, DescriptorDistanceOverTheWholeUnsignedRange) {
  // Descriptors hold at most 8192, but the distance is defined for any
  // 16-bit values: differences up to 65535 and sums that wrap.
  std::mt19937 generator(5);
  for (int trial = 0; trial < 40; ++trial) {
    const int top = trial < 20 ? LensKeypoint::kDescriptorMax : 65535;
    std::uniform_int_distribution<int> value(0, top);
    uint16_t a[LensKeypoint::kDescriptorSize], b[LensKeypoint::kDescriptorSize];
    for (int i = 0; i < LensKeypoint::kDescriptorSize; ++i) {
      a[i] = static_cast<uint16_t>(value(generator));
      // Every fourth trial uses the complement, so the difference is |2 a - 65535|. With a at most
      // 8192 that is at least 49151, far beyond what two real descriptors can differ by.
      b[i] = static_cast<uint16_t>(trial % 4 == 3 ? 65535 - a[i] : value(generator));
    }
    // The largest difference in every place: 65535 squared is 4294836225, just under 2^32, so
    // adding the second one already wraps.
    if (trial == 39)
      for (int i = 0; i < LensKeypoint::kDescriptorSize; ++i) a[i] = 0, b[i] = 65535;
    EXPECT_EQ(DescriptorDistance(a, b), DescriptorDistancePlain(a, b)) << "trial " << trial;
    // The swapped order is held to the same plain result, so the sign of a difference must not
    // matter.
    EXPECT_EQ(DescriptorDistance(b, a), DescriptorDistancePlain(a, b)) << "trial " << trial;
  }
}

}  // namespace
