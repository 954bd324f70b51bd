/*
 * Runs the nadir kernels on synthetic images and checks which pixels they write. The reprojection
 * tests use flat images and tables without shading, so a written pixel must keep its level and
 * zero marks a cell left blank. For the marker cover-up, MarkerSite repeats the projection to
 * predict centre and radius, MarkedImage paints a bright disc there, and the tests compare the
 * image before and after CoverNadirMarkers. The kernels change their buffers in place, so a
 * reference copy has to be taken before the call.
 */
#include "stitch/core/NadirReprojection.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "stitch/core/LensModel.h"
#include "stitch/core/LensPose.h"
#include "stitch/core/LensProjection.h"
#include "stitch/core/SphereProjection.h"

namespace {

// The full-resolution size is twice the preview size in each direction.
constexpr double kDeg = M_PI / 180;
constexpr int kPW = 1632, kPH = 1224, kFW = 3264, kFH = 2448;

// Tone and linear light 16 apart, no shading: the kernels only resample.
struct FlatTables {
  // The pointers in tables refer to the storage of these vectors, so the object must outlive each
  // kernel call that uses them. A copied FlatTables would still point into the original.
  std::vector<int32_t> toLinear = std::vector<int32_t>(65536);
  std::vector<uint16_t> toTone = std::vector<uint16_t>(1 << 20);
  std::vector<uint16_t> radial = std::vector<uint16_t>(3 * 65536, 0);
  std::vector<int32_t> strength = std::vector<int32_t>(256 * 256, 0);
  NadirShadingTables tables;
  FlatTables() {
    for (int t = 0; t < 65536; ++t) toLinear[t] = 16 * t;
    // Undoes toLinear by dividing by 16, so 100 becomes 1600 and returns to 100. The cap of 65280
    // affects just the top of the range.
    for (int l = 0; l < (1 << 20); ++l) toTone[l] = static_cast<uint16_t>(std::min(l / 16, 65280));
    tables.toneToLinear = toLinear.data();
    tables.linearToTone = toTone.data();
    // The flat vector is viewed as three consecutive rows of 65536 entries; strength is viewed as
    // 256 rows of 256 in the same way.
    tables.radial = reinterpret_cast<const uint16_t(*)[65536]>(radial.data());
    tables.strength = reinterpret_cast<const int32_t(*)[256]>(strength.data());
  }
};

// Image 30 looking straight down, image 2 looking 30 degrees off the nadir.
NadirLens NadirLensA(bool spherical) {
  NadirLens a;
  // The polar angle is about 179.999 degrees, just short of exactly down.
  a.orientation[0] = 0, a.orientation[1] = 0.99999444444444441 * M_PI, a.orientation[2] = -M_PI / 2;
  a.focal = 1.39;
  // The position is given either as longitude, polar angle and radius or as x, y, z. Both branches
  // describe the same point, as (0, pi, 0.03) is (0, 0, -0.03). The preview test uses the first
  // form, the full-resolution and marker tests the second.
  if (spherical)
    a.position[0] = 0, a.position[1] = M_PI, a.position[2] = 0.03;
  else
    a.position[2] = -0.03;
  return a;
}

NadirLens BottomLensB(bool spherical) {
  NadirLens b;
  b.orientation[1] = 150 * kDeg;
  b.focal = 1.39;
  b.principal[0] = 0.01;
  // Radius 0.03 at 150 degrees is x = 0.03 * sin(150) = 0.015 and z = 0.03 * cos(150), about
  // -0.026.
  if (spherical)
    b.position[1] = 150 * kDeg, b.position[2] = 0.03;
  else
    b.position[0] = 0.015, b.position[2] = -0.026;
  return b;
}

NadirPose IdentityPose() {
  NadirPose pose;
  // Zeroing the bytes also sets markerCount to 0, so a pose has no markers until a test adds one.
  std::memset(static_cast<void*>(&pose), 0, sizeof pose);
  return pose;
}

TEST(NadirReprojection, BlackSampleTakesTheNeutralRatio) {
  // With zero luma there is nothing to divide by, so the ratio falls back to 32768, the value that
  // equal channels also give. The last case shows the upper clamp at 65279.
  EXPECT_EQ(NadirChromaRatio(0, 0, 0), 32768);
  EXPECT_EQ(NadirChromaRatio(1, 0, 0), 32768);  // linear luma rounds to 0
  EXPECT_NEAR(NadirChromaRatio(50000, 50000, 50000), 32768, 2);
  EXPECT_GT(NadirChromaRatio(90000, 20000, 20000), 40000);
  EXPECT_LT(NadirChromaRatio(1000, 20000, 90000), 30000);
  EXPECT_EQ(NadirChromaRatio(1 << 20, 0, 0), 65279);
}

TEST(NadirReprojection, PreviewWritesOnlyCellsItSeesAndKeepsAFlatImageFlat) {
  LensModel::Instance();
  FlatTables flat;
  for (uint8_t level : {100, 0}) {
    std::vector<uint8_t> pixels(3 * kPW * kPH, level);
    ReprojectNadirImage(pixels.data(), NadirLensA(true), BottomLensB(true), IdentityPose(), flat.tables);
    int written = 0, blank = 0;
    for (int i = 0; i < kPW * kPH; ++i) {
      // The three colour planes follow each other, kPW * kPH bytes each, rather than being
      // interleaved.
      const uint8_t b = pixels[i], g = pixels[kPW * kPH + i], r = pixels[2 * kPW * kPH + i];
      if (b == 0 && g == 0 && r == 0) {
        ++blank;
        continue;
      }
      // Every written pixel is at least 1 in every plane (black input too).
      ASSERT_EQ(b, level ? level : 1) << i;
      ASSERT_EQ(g, b);
      ASSERT_EQ(r, b);
      ++written;
    }
    EXPECT_GT(written, kPW * kPH / 10) << int(level);
    EXPECT_GT(blank, 0) << int(level);
  }
}

TEST(NadirReprojection, FullResolutionKeepsNeutralValuesWhereNothingIsWritten) {
  LensModel::Instance();
  FlatTables flat;
  // Chroma holds two values for each 2 by 2 block of luma.
  std::vector<uint16_t> luma(kFW * kFH, 1000), chroma(2 * (kFW / 2) * (kFH / 2), 2048);
  ReprojectNadirImageFull(luma.data(), chroma.data(), NadirLensA(false), BottomLensB(false), IdentityPose(),
                          flat.tables);
  int written = 0, blank = 0;
  for (int y = 0; y < kFH; ++y)
    for (int x = 0; x < kFW; ++x) {
      const uint16_t v = luma[y * kFW + x];
      if (v == 0) {
        ++blank;
        continue;
      }
      ++written;
      ASSERT_NEAR(v, 1000, 2) << x << " " << y;
    }
  EXPECT_GT(written, kFW * kFH / 10);
  EXPECT_GT(blank, 0);
  // Blank luma cells do not get zero chroma: 2048 must hold over the whole buffer, within
  // rounding.
  for (uint16_t c : chroma) ASSERT_NEAR(c, 2048, 1);
}

// Where marker (x, y) of a pose with marker size `size` lands in image 30
// (the projection the kernel uses): centre (L, M) and radius rm.
void MarkerSite(double x, double y, double size, int* L, int* M, double* rm) {
  const NadirLens a = NadirLensA(false);
  LensProjection projection;
  projection.Init(1600, 1200, 0, 0, a.focal);
  const double range[4] = {-M_PI, 0, M_PI, M_PI};
  const LensPose lens(&projection, a.position, a.orientation[0], a.orientation[1], a.orientation[2], range);
  double px, py, radius;
  // The radius comes from projecting a point on the marker's rim as if the marker lay at the
  // nadir. With longitude 0 the offset falls along px, and halfDiagonal is doubled because the
  // projection is set up for the preview size.
  ProjectSphereToLens(lens, 0, M_PI - std::atan(size * 0.4322168589159826), &px, &py, &radius);
  *rm = std::fabs(2 * projection.halfDiagonal * px);
  // For marker (0.2, -0.1) this is (120, -60), at a distance of 134.2. Divided by 1388.19 that is
  // a tangent of 0.0966, or about 5.5 degrees from the nadir.
  const double vx = 600 * x, vy = 600 * y;
  ProjectSphereToLens(lens, std::atan2(vy, vx), M_PI - std::atan(std::hypot(vx, vy) / 1388.19203282543), &px, &py,
                      &radius);
  *L = static_cast<int>(2 * projection.halfDiagonal * px + 1632);
  *M = static_cast<int>(2 * projection.halfDiagonal * py + 1224);
}

// A textured full-resolution image with one bright marker at the place that
// marker 0 of the pose has in image 30.
struct MarkedImage {
  std::vector<uint16_t> luma = std::vector<uint16_t>(kFW * kFH);
  std::vector<uint16_t> chroma = std::vector<uint16_t>(2 * (kFW / 2) * (kFH / 2));
  NadirPose pose = IdentityPose();
  int L = 0, M = 0;
  double rm = 0;

  MarkedImage(double markerX, double markerY) {
    for (int y = 0; y < kFH; ++y)
      for (int x = 0; x < kFW; ++x) luma[y * kFW + x] = static_cast<uint16_t>(800 + 300 * std::sin(x * 0.05) + y % 7);
    for (size_t i = 0; i < chroma.size(); ++i) chroma[i] = static_cast<uint16_t>(2000 + i % 5);
    pose.markerCount = 1;
    pose.markerSize = 0.015;
    pose.markers[0][0] = markerX, pose.markers[0][1] = markerY;
    MarkerSite(markerX, markerY, pose.markerSize, &L, &M, &rm);
    // MarkerSite must run first, since it fills in the centre and radius used here. The bounds
    // test lets a disc overlap the image edge.
    for (int y = M - static_cast<int>(rm); y <= M + rm; ++y)
      for (int x = L - static_cast<int>(rm); x <= L + rm; ++x)
        if (x >= 0 && y >= 0 && x < kFW && y < kFH && std::hypot(x - L, y - M) < rm) luma[y * kFW + x] = 4000;
  }
};

TEST(NadirReprojection, CoverUpReplacesAMarkerInsideTheImage) {
  LensModel::Instance();
  MarkedImage image(0.2, -0.1);
  ASSERT_GT(image.rm, 5);
  ASSERT_LT(image.rm, 40);
  const std::vector<uint16_t> before = image.luma, chromaBefore = image.chroma;
  CoverNadirMarkers(image.luma.data(), image.chroma.data(), NadirLensA(false), image.pose);
  int changed = 0;
  for (int y = 0; y < kFH; ++y)
    for (int x = 0; x < kFW; ++x) {
      const double r = std::hypot(x - image.L, y - image.M);
      const uint16_t v = image.luma[y * kFW + x];
      // The patch reaches 1.5 radii from the centre; the extra 1 leaves room for rounding.
      if (r >= 1.5 * image.rm + 1) {
        ASSERT_EQ(v, before[y * kFW + x]) << x << " " << y;
      }
      if (r < image.rm) {
        // 1200 is above the brightest background value 1106, so any replacement taken from the
        // texture passes.
        ASSERT_LT(v, 1200) << x << " " << y;  // the bright marker is gone
      }
      changed += v != before[y * kFW + x];
    }
  // The disc covers about 3.14 * rm * rm pixels, so nearly its whole area has to change.
  EXPECT_GT(changed, 3 * image.rm * image.rm);
}

TEST(NadirReprojection, NoCoverUpWithoutMarkersOrAtTheBorder) {
  LensModel::Instance();
  // No markers.
  MarkedImage none(0.2, -0.1);
  none.pose.markerCount = 0;
  std::vector<uint16_t> before = none.luma;
  CoverNadirMarkers(none.luma.data(), none.chroma.data(), NadirLensA(false), none.pose);
  EXPECT_EQ(none.luma, before);
  // Bad counts and sizes.
  none.pose.markerCount = 17;
  CoverNadirMarkers(none.luma.data(), none.chroma.data(), NadirLensA(false), none.pose);
  none.pose.markerCount = 1;
  none.pose.markerSize = NAN;
  CoverNadirMarkers(none.luma.data(), none.chroma.data(), NadirLensA(false), none.pose);
  // The rejected calls share one buffer, so this single comparison catches a change made by either
  // of them.
  EXPECT_EQ(none.luma, before);

  // Markers along a line towards the image edge: covered while the whole
  // patch lies strictly inside, left alone from the first one that reaches
  // the edge although its centre is still inside.
  bool sawInside = false, sawEdge = false;
  bool wasInside = false;
  double lastInside = 0;
  // The small step keeps lastInside and the first position at the edge close together, so the
  // switch is tested right at the limit.
  for (double x = 0.3; x < 3 && !sawEdge; x += 0.0005) {
    int L, M;
    double rm;
    MarkerSite(x, 0, 0.015, &L, &M, &rm);
    // For rm = 18.4 this gives F = 27 and n = 28, so L may run from 28 to 3235. The patch then
    // spans columns 1 to 3262 at most and leaves the outermost columns 0 and 3263 untouched.
    const int F = static_cast<int>(1.5 * rm), n = F + 1;
    const bool strictly = F < L && L < kFW - n && F < M && M < kFH - n;
    const bool centreInside = L >= 0 && L < kFW && M >= 0 && M < kFH;
    if (strictly) {
      wasInside = true, lastInside = x;
      continue;
    }
    // Stops if the line starts outside the allowed area or the centre has already left the image;
    // the flags then stay false and the final checks fail.
    if (!wasInside || !centreInside) break;
    // Each position gets a newly painted image, the last one inside first and then the first one
    // that reaches the edge.
    for (double at : {lastInside, x}) {
      MarkedImage image(at, 0);
      before = image.luma;
      CoverNadirMarkers(image.luma.data(), image.chroma.data(), NadirLensA(false), image.pose);
      if (at == lastInside) {
        EXPECT_NE(image.luma, before) << image.L << " " << image.M;
        sawInside = true;
      } else {
        EXPECT_EQ(image.luma, before) << image.L << " " << image.M;
        sawEdge = true;
      }
    }
  }
  // Without these two checks the test would pass even if the search had found no edge position to
  // try.
  EXPECT_TRUE(sawInside);
  EXPECT_TRUE(sawEdge);
}

}  // namespace
