/*
 * Checks the line detector stage by stage on inputs small enough to work out by hand: byte
 * smoothing, Sobel gradients and their 16-bit codes, edge marks grown by hysteresis, then
 * great-circle geometry and chain storage. The stages are tested apart from each other: the
 * gradient tests pass plain vectors, while the mark tests write gradients and codes straight into
 * the detector's planes and call TraceEdges alone. One test runs the whole detection, on a
 * constant image that must yield nothing. Buffers are prefilled with known values, so that stray
 * or missing writes show up.
 */
#include "stitch/seams/LineDetector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "stitch/core/TrigTables.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

// --- Smoothing ----------------------------------------------------------------

struct SmoothCase {
  // index is the row-major position of the one pixel compared with expected. The divisors follow
  // from a kernel of 52 in the centre, 32 beside it and 19 at the corners. All nine add up to 256,
  // hence the shift by 8 inside; at a border only the weights that fall on the image count, as in
  // 52 + 32 + 32 + 19 = 135 for a corner.
  const char* name;
  int width, height;
  std::vector<uint8_t> pixels;
  int index;
  int expected;
};

TEST(SmoothByteImage3x3, BorderAndInteriorRules) {
  std::vector<uint8_t> spike(9, 0);
  spike[4] = 255;
  const SmoothCase cases[] = {
      {"single pixel divides by the centre weight", 1, 1, {100}, 0, 102},  // (100 x 52 + 127) / 52
      {"2x2 corner divides by 135", 2, 2, {100, 100, 100, 100}, 3, 100},   // (100 x 135 + 127) / 135
      {"interior constant", 3, 3, std::vector<uint8_t>(9, 100), 4, 100},   // (25600 + 127) >> 8
      {"interior spike keeps 52/256", 3, 3, spike, 4, 52},                  // (13260 + 127) >> 8
      {"edge pixel of the spike", 3, 3, spike, 1, (255 * 32 + 127) / 186},  // top edge: 19+32+19+32+52+32
  };
  // The output starts at 7, which no case expects, so a pixel that is never written fails.
  for (const SmoothCase& c : cases) {
    std::vector<uint8_t> out(c.pixels.size(), 7);
    const std::vector<uint8_t> before = c.pixels;
    SmoothByteImage3x3(out.data(), c.pixels.data(), c.width, c.height);
    EXPECT_EQ(out[static_cast<size_t>(c.index)], c.expected) << c.name;
    EXPECT_EQ(c.pixels, before) << c.name << ": the source is never written";
  }
  // With a width of 0 there is no pixel to smooth, and the output byte must keep its 9.
  uint8_t untouched = 9, source = 1;
  SmoothByteImage3x3(&untouched, &source, 0, 1);
  EXPECT_EQ(untouched, 9);
}

// --- Gradients ----------------------------------------------------------------

TEST(GradientCode, SquaredLengthBelowTheKneeCompressedAbove) {
  // Up to 32768 the code is the squared length itself; beyond that it grows more slowly. A Sobel
  // component of byte pixels reaches at most 4 x 255 = 1020, so the last case bounds every input,
  // and its code still fits in 16 bits.
  const struct {
    int32_t q;
    int code;
  } cases[] = {{0, 0}, {100, 100}, {32768, 32768}, {32769, 32768}, {2 * 1020 * 1020, 61312}};
  for (const auto& c : cases) EXPECT_EQ(GradientCode(c.q), c.code) << c.q;
}

TEST(ComputeGradients, VectorPassEqualsTheScalarRuleBitForBit) {
  std::mt19937 random(17);
  const struct {
    int width, height, rowsUsed;
  } sizes[] = {{40, 20, 20}, {2056, 64, 60}, {37, 30, 25}, {123, 41, 41}};
  // Widths 37 and 123 are no multiple of 8, so a vector loop has leftover columns to handle, and
  // three of the sizes leave rows or columns unused or odd. The patterns are noise, hard vertical
  // stripes, and dark and bright tiles with noise, which mix both gradient directions.
  for (const auto& size : sizes)
    for (int pattern = 0; pattern < 3; ++pattern) {
      const size_t n = static_cast<size_t>(size.width) * size.height;
      std::vector<uint8_t> image(n);
      for (size_t i = 0; i < n; ++i) {
        const int x = static_cast<int>(i % size.width), y = static_cast<int>(i / size.width);
        if (pattern == 0) image[i] = static_cast<uint8_t>(random() & 255);
        else if (pattern == 1) image[i] = ((x / 2) & 1) ? 255 : 0;  // codes above the knee
        else image[i] = ((x / 3 + y / 2) & 1) ? static_cast<uint8_t>(random() % 40) : static_cast<uint8_t>(215 + random() % 41);
      }
      // Both passes start from the same 5s, so comparing whole buffers also catches a pass that
      // writes into the margins where the other does not.
      std::vector<int16_t> gx1(n, 5), gy1(n, 5), gx2(n, 5), gy2(n, 5);
      std::vector<uint16_t> m1(n, 5), m2(n, 5);
      ComputeGradientsScalar(image.data(), gx1.data(), gy1.data(), m1.data(), size.width, size.rowsUsed, 2, 2);
      ComputeGradients(image.data(), gx2.data(), gy2.data(), m2.data(), size.width, size.rowsUsed, 2, 2);
      EXPECT_EQ(gx1, gx2) << size.width << " pattern " << pattern;
      EXPECT_EQ(gy1, gy2) << size.width << " pattern " << pattern;
      EXPECT_EQ(m1, m2) << size.width << " pattern " << pattern;
      if (pattern == 1) {
        // The stripes repeat every 4 columns, so the pixels left and right of any pixel differ by
        // 255 and gx is +1020 or -1020. Rows are alike, so gy is 0.
        EXPECT_EQ(*std::max_element(m1.begin(), m1.end()), GradientCode(1020 * 1020));
      }
    }
}

TEST(ComputeGradients, SobelSignsAndMargins) {
  // A vertical step (dark left, bright right) and a horizontal one (dark top).
  const int w = 16, h = 12;
  std::vector<uint8_t> image(static_cast<size_t>(w) * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) image[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>((x >= 8 ? 10 : 0) + (y >= 6 ? 20 : 0));
  std::vector<int16_t> gx(image.size(), 0), gy(image.size(), 0);
  std::vector<uint16_t> m(image.size(), 0);
  ComputeGradients(image.data(), gx.data(), gy.data(), m.data(), w, h, 2, 2);
  EXPECT_EQ(gx[3 * w + 8], 40);  // 10 x (1 + 2 + 1)
  EXPECT_EQ(gy[6 * w + 4], 80);  // positive downwards
  EXPECT_EQ(m[6 * w + 4], 6400);
  // Outside rows 3 .. h - 4 and columns 3 .. w - 4 nothing is written.
  EXPECT_EQ(gx[2 * w + 8], 0);
  EXPECT_EQ(gy[9 * w + 4], 0);
  EXPECT_EQ(gx[3 * w + 12], 0);
}

// --- Edge marks ---------------------------------------------------------------

struct MarkRig {
  // Lets a test place gradients and codes by hand. The 16-bit planes start at 2, 4 and 6, and the
  // marks are in plane 8. Pixels that are not Set must read as 0, since suppression compares
  // against them.
  LineDetector detector{nullptr, true};
  int w = 32, h = 24;
  MarkRig() { detector.Allocate(w, h, w - 8, h); }
  void Set(int x, int y, int gx, int gy, int code) {
    const size_t i = static_cast<size_t>(y) * w + x;
    detector.Plane16(2)[i] = static_cast<int16_t>(gx);
    detector.Plane16(4)[i] = static_cast<int16_t>(gy);
    detector.PlaneU16(6)[i] = static_cast<uint16_t>(code);
  }
  int Mark(int x, int y) { return detector.Plane(8)[static_cast<size_t>(y) * w + x]; }
};

// Thresholds here are 192 and 60. Code 200 is strong and gets 3, which spreads through the
// touching 100s; the 150s pass the low threshold but touch no strong pixel, so they stay at 1.
TEST(TraceEdges, HysteresisGrowsFromStrongPixelsOnly) {
  MarkRig rig;
  // A row of candidates with a vertical gradient (suppression compares the
  // pixels above and below, which are 0): one strong pixel joins its chain.
  rig.Set(6, 10, 0, 50, 200);
  for (int x = 7; x <= 12; ++x) rig.Set(x, 10, 0, 50, 100);
  for (int x = 16; x <= 19; ++x) rig.Set(x, 10, 0, 50, 150);  // not connected
  rig.Set(22, 10, 0, 50, 59);                                 // below the low threshold
  rig.detector.TraceEdges(3, 3, 192, 60);
  for (int x = 6; x <= 12; ++x) EXPECT_EQ(rig.Mark(x, 10), 3) << x;
  for (int x = 16; x <= 19; ++x) EXPECT_EQ(rig.Mark(x, 10), 1) << x;
  EXPECT_EQ(rig.Mark(22, 10), 0);
  EXPECT_EQ(rig.Mark(13, 10), 0);
}

// The uneven tie rule thins a ridge two pixels wide to one: with equal codes at rows 10 and 11,
// row 10 sees its equal below and stays, while row 11 sees it above and is dropped.
TEST(TraceEdges, SuppressionTiesDropOnSideOneKeepOnSideTwo) {
  const struct {
    const char* name;
    int gx, gy;
    int nx, ny;  // the neighbour given the pixel's own code
    int mark;
  } cases[] = {
      {"vertical gradient, equal above (side 1)", 0, 40, 10, 9, 0},
      {"vertical gradient, equal below (side 2)", 0, 40, 10, 11, 1},
      {"horizontal gradient, equal left (side 1)", 40, 0, 9, 10, 0},
      {"horizontal gradient, equal right (side 2)", 40, 0, 11, 10, 1},
      {"larger neighbour below", 0, 40, 10, 11, 0},
  };
  for (const auto& c : cases) {
    MarkRig rig;
    rig.Set(10, 10, c.gx, c.gy, 100);
    const bool larger = std::strncmp(c.name, "larger", 6) == 0;
    // Both codes lie between 60 and 192, so neither pixel is strong and a surviving centre pixel
    // is marked 1, never 3.
    rig.Set(c.nx, c.ny, 0, 0, larger ? 101 : 100);
    rig.detector.TraceEdges(3, 3, 192, 60);
    EXPECT_EQ(rig.Mark(10, 10), c.mark) << c.name;
  }
}

TEST(LineDetector, ConstantImageHasNoMarksAndNoLines) {
  LineDetector detector(nullptr, false);
  detector.Allocate(264, 128, 256, 125);
  std::memset(detector.Plane(0), 128, static_cast<size_t>(detector.planeSize));
  detector.DetectLines();
  // The whole plane is checked, including margins and unused columns. ASSERT stops at the first
  // bad pixel instead of reporting up to 33792 of them.
  for (int i = 0; i < detector.planeSize; ++i) {
    ASSERT_EQ(detector.PlaneU16(6)[i], 0);
    ASSERT_EQ(detector.Plane(8)[i], 0);
  }
  EXPECT_TRUE(detector.lines.empty());
  EXPECT_TRUE(detector.edgeChains.empty());
}

TEST(LineDetector, AllocateAndClearSizes) {
  LineDetector detector(nullptr, true);
  detector.Allocate(2056, 1024, 2048, 1004);
  EXPECT_EQ(detector.planeSize, 2056 * 1024);
  EXPECT_EQ(detector.planeCount, 9);
  EXPECT_EQ(detector.rowsUsed, 1004);
  // A negative width and a size of 2^32 pixels, too large for a 32-bit int, must both be refused
  // with bad_alloc.
  EXPECT_THROW(detector.Allocate(-8, 10, 0, 0), std::bad_alloc);
  EXPECT_THROW(detector.Allocate(1 << 20, 1 << 12, 0, 0), std::bad_alloc);
  // After a failed Allocate the detector is empty; it does not keep the earlier 2056 x 1024
  // planes. Free must accept that state.
  EXPECT_EQ(detector.planes, nullptr);
  EXPECT_EQ(detector.width, 0);
  detector.Free();
  EXPECT_EQ(detector.planeSize, 0);
}

// --- Sphere geometry ------------------------------------------------------------

struct Geometry : ::testing::Test {
  // Directions are {longitude, polar angle} in radians, with polar 0 at the zenith and pi / 2 on
  // the horizon.
  TrigTableRef* ref = TrigTableRef::First();
};

TEST_F(Geometry, DistanceSmallAngleAndGeneral) {
  EXPECT_NEAR(GreatCircleDistance(ref, {0.3, 0.02}, {0.3, 0.03}), 0.01, 1e-12);
  EXPECT_NEAR(GreatCircleDistance(ref, {0.3, 0.02}, {0.3 + kPi, 0.03}), 0.05, 1e-5);  // over the pole
  EXPECT_NEAR(GreatCircleDistance(ref, {-1.0, 1.2}, {0.5, 2.0}),
              std::acos(std::cos(1.2) * std::cos(2.0) + std::sin(1.2) * std::sin(2.0) * std::cos(1.5)), 1e-6);
  // Equal points need more than a plain acos: a cosine rounded to just below 1 would already give
  // about 1.5e-8, far outside this bound.
  EXPECT_NEAR(GreatCircleDistance(ref, {0.0, 0.3}, {0.0, 0.3}), 0.0, 1e-12);
}

// Courses are signed, positive towards growing longitude. Straight down lies on the seam between
// +pi and -pi, and +pi is expected.
TEST_F(Geometry, CourseZeroUpPiDownQuarterEast) {
  const struct {
    SphereDirection from, to;
    double course;
  } cases[] = {
      {{0.4, 1.0}, {0.4, 0.5}, 0.0},
      {{0.4, 1.0}, {0.4, 1.5}, kPi},
      {{0.0, kPi / 2}, {0.1, kPi / 2}, kPi / 2},
      {{0.0, kPi / 2}, {-0.1, kPi / 2}, -kPi / 2},
  };
  for (const auto& c : cases) EXPECT_NEAR(GreatCircleCourse(ref, c.from, c.to), c.course, 1e-6);
}

TEST_F(Geometry, LineSetMeridianIsSteepHorizonIsNot) {
  GreatCircleLine meridian;
  // Unit normal of the plane through the zenith and longitude 0.5; the line's direction then comes
  // out as that longitude.
  const double nm[3] = {-std::sin(0.5), std::cos(0.5), 0};
  meridian.Set(ref, {0.5, 1.2}, {0.5, 1.9}, nm);
  EXPECT_TRUE(meridian.steep);
  EXPECT_NEAR(meridian.steepExcess, kPi / 4, 1e-6);
  EXPECT_NEAR(meridian.length, 0.7, 1e-6);
  EXPECT_NEAR(meridian.lengthExcess, 0.66, 1e-6);
  EXPECT_NEAR(meridian.direction, 0.5, 1e-12);
  EXPECT_NEAR(meridian.start.lon, 0.5, 1e-6);
  EXPECT_NEAR(meridian.end.polar, 1.9, 1e-6);

  GreatCircleLine horizon;
  const double nh[3] = {0, 0, 1};
  horizon.Set(ref, {0.0, kPi / 2}, {0.5, kPi / 2}, nh);
  EXPECT_FALSE(horizon.steep);
  // The excess stops at 0 for a line that is not steep and does not turn negative.
  EXPECT_EQ(horizon.steepExcess, 0.0);
  EXPECT_NEAR(horizon.length, 0.5, 1e-6);

  // Ends off the plane are projected onto it; the length keeps the ends given.
  GreatCircleLine off;
  // The end lies 0.1 in longitude beside the plane of nm, and projection brings it back to 0.5. nm
  // has no z part, so two products suffice for the plane check.
  off.Set(ref, {0.5, 1.2}, {0.6, 1.9}, nm);
  double v[3];
  SphereToVector(*ref->tables, off.end.lon, off.end.polar, v);
  EXPECT_NEAR(v[0] * nm[0] + v[1] * nm[1], 0.0, 1e-6);
  EXPECT_NEAR(off.end.lon, 0.5, 1e-6);
}

// Samples hold positions in 1/64 pixel as 16-bit integers: 1.5 becomes 96, and 600 would be 38400,
// so it saturates at 32767. The box keeps the unrounded coordinates, which is why maxColumn is
// still 600.
TEST(EdgeChain, AddPointRoundsSaturatesAndWidensTheBox) {
  EdgeChain chain;
  chain.AddPoint(600, 1.5, 0.25);
  chain.AddPoint(3.01, -2.0, 0.5);
  ASSERT_EQ(chain.samples.size(), 2u);
  EXPECT_EQ(chain.samples[0].column, 32767);
  EXPECT_EQ(chain.samples[0].row, 96);
  EXPECT_EQ(chain.samples[0].sample, 0.25f);
  EXPECT_EQ(chain.samples[0].fitted, 0.25f);
  EXPECT_EQ(chain.samples[1].column, 193);   // (int)(192.64 + 0.5)
  EXPECT_EQ(chain.samples[1].row, -127);     // (int)(-128 + 0.5) truncates towards zero
  EXPECT_EQ(chain.maxColumn, 600);
  EXPECT_EQ(chain.minColumn, 3.01);
  EXPECT_EQ(chain.minRow, -2.0);
  EXPECT_EQ(chain.maxRow, 1.5);
}

}  // namespace
