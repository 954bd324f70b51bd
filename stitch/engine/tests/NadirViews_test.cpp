#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <cstring>
#include <vector>

#include "stitch/core/LensModel.h"
#include "stitch/core/SphereProjection.h"
#include "stitch/core/StitchContext.h"
#include "stitch/engine/CameraLayout.h"
#include "stitch/engine/FeatureMatcher.h"
#include "stitch/engine/NadirPoseSearch.h"
#include "stitch/engine/tests/EngineFixtures.h"
#include "stitch/engine/ColourMetricTables.h"
#include "stitch/engine/StitchTables.h"
#include "tests/support/NadirMarkerArt.h"
#include "tests/support/SyntheticCapture.h"

namespace {

constexpr double kNadirViewsDeg = M_PI / 180;
constexpr double kGroundScale = 2.3136533880423835;
constexpr double kViewFocal = 1388.19203282543;

std::vector<TagCameraConfInfo> Records() { return enginetest::ColumnRecords(50 * kNadirViewsDeg, 95 * kNadirViewsDeg, 150 * kNadirViewsDeg); }

std::vector<uint8_t> FlatPlane(uint8_t value) {
  const LensModel& model = *LensModel::Instance();
  return std::vector<uint8_t>(static_cast<size_t>(model.PaddedWidth()) * model.PaddedHeight(), value);
}

// The job state these tests change (template mode, lens count), given back
// at the end of each test.
class JobState {
public:
  JobState() : mode_(StitchContext::Instance()->templateMode), lenses_(StitchTables::Instance()->lensCount) {}
  ~JobState() {
    StitchContext::Instance()->templateMode = mode_;
    StitchTables::Instance()->lensCount = lenses_;
  }

private:
  int mode_, lenses_;
};

void UseTemplate(int mode) {
  StitchContext::Instance()->templateMode = mode;
  StitchTables::Instance()->lensCount = 31;
}

TEST(NadirViews, ThirtyImageJobNeverAllocatesTheViews) {
  const JobState restore;
  UseTemplate(0);
  const auto records = Records();
  FeatureMatcher matcher;
  matcher.SetupLayout(records.data(), 30);
  const auto plane = FlatPlane(120);
  for (int k = 0; k < 30; ++k) {
    EXPECT_EQ(matcher.AddImageSecondPass(k, plane.data()), 0) << k;
    EXPECT_TRUE(matcher.nadirView.Empty());
    EXPECT_TRUE(matcher.nadirImageView.Empty());
  }
  EXPECT_EQ(matcher.AddImageSecondPass(-1, plane.data()), -1);
  EXPECT_EQ(matcher.AddImageSecondPass(30, plane.data()), -1);
  EXPECT_EQ(matcher.AddImageSecondPass(2, nullptr), -1);
  EXPECT_EQ(matcher.AddNadirImage(plane.data()), -1);
  EXPECT_EQ(matcher.ImageCount(), 30);
}

TEST(NadirViews, BottomImageFillsOnlyItsSectorOfTheRing) {
  const JobState restore;
  UseTemplate(0);
  const auto records = Records();
  FeatureMatcher matcher;
  matcher.SetupLayout(records.data(), 31);
  const auto plane = FlatPlane(120);
  EXPECT_EQ(matcher.AddImageSecondPass(1, plane.data()), 0);
  EXPECT_TRUE(matcher.nadirView.Empty());
  ASSERT_EQ(matcher.AddImageSecondPass(2, plane.data()), 0);
  ASSERT_FALSE(matcher.nadirView.Empty());
  const ByteImage& view = matcher.nadirView;
  const double yaw = matcher.Image(2)->orientation.yaw;
  int filled = 0;
  for (int y = 0; y < view.height; ++y)
    for (int x = 0; x < view.width; ++x) {
      if (!view.data[y * view.width + x]) continue;
      ++filled;
      const double u = x / 16 - 37, v = y / 16 - 37;  // cell centre
      const double azimuth = WrapAngle(std::atan2(v, u) - yaw);
      const double fromNadir = std::atan(std::sqrt(u * u + v * v) / 86.76200205158938);
      ASSERT_LE(std::fabs(azimuth), 18 * kNadirViewsDeg + 1e-9) << x << " " << y;
      ASSERT_GT(fromNadir, 9 * kNadirViewsDeg) << x << " " << y;
      ASSERT_LT(fromNadir, 23.4 * kNadirViewsDeg) << x << " " << y;
    }
  // Most of the sector between 9 degrees and the inscribed circle is seen.
  const double sector = M_PI * (600.0 * 600 - 220.0 * 220) / 10;
  EXPECT_GT(filled, 0.8 * sector);
  EXPECT_EQ(view.data[(37 * 16 + 8) * view.width + 37 * 16 + 8], 0);
}

TEST(NadirViews, StoredRejectionDropsImage30WithoutProjecting) {
  const JobState restore;
  UseTemplate(5);
  StitchContext& context = *StitchContext::Instance();
  context.SetTemplateNadirPose(RejectedNadirPose());
  const auto records = Records();
  FeatureMatcher matcher;
  matcher.SetupLayout(records.data(), 31);
  const auto plane = FlatPlane(120);
  for (int k = 0; k < 31; ++k) {
    EXPECT_EQ(matcher.AddImageSecondPass(k, plane.data()), 0);
    EXPECT_TRUE(matcher.nadirView.Empty());
  }
  EXPECT_EQ(matcher.ImageCount(), 30);
  EXPECT_EQ(StitchTables::Instance()->lensCount, 30);
  EXPECT_EQ(context.nadirPose.scaleX, -2.0);
  EXPECT_EQ(matcher.AddNadirImage(plane.data()), -1);
  UseTemplate(0);
}

TEST(NadirViews, StoredPoseIsUsedInTemplateMode5) {
  const JobState restore;
  UseTemplate(5);
  StitchContext& context = *StitchContext::Instance();
  NadirPose stored = RejectedNadirPose();
  stored.scaleX = 0.02;
  stored.rotation = 0.4;
  stored.markerCount = 1;
  stored.markers[0][0] = 0.3;
  context.SetTemplateNadirPose(stored);
  const auto records = Records();
  FeatureMatcher matcher;
  matcher.SetupLayout(records.data(), 31);
  const auto plane = FlatPlane(120);
  for (int k = 0; k < 31; ++k) EXPECT_EQ(matcher.AddImageSecondPass(k, plane.data()), 0);
  EXPECT_EQ(matcher.ImageCount(), 31);
  EXPECT_EQ(context.nadirPose.rotation, 0.4);
  EXPECT_EQ(context.nadirPose.markers[0][0], 0.3);
  EXPECT_EQ(matcher.AddNadirImage(plane.data()), 0);
  EXPECT_TRUE(matcher.Image(30)->Level(2));
  UseTemplate(0);
}

// --- A ground plane with coded markers below the camera --------------------

// Marker unit in ground units (3 view pixels of the nadir view).
constexpr double kMarkerUnit = 3.0 / 600;

struct GroundMarker {
  double x, y;
  uint16_t code;
  double rotation;
};

std::vector<GroundMarker> GroundMarkers() {
  std::vector<GroundMarker> markers;
  for (int c = 0; c < 10; ++c)
    for (int ring = 0; ring < 2; ++ring) {
      const double yaw = -36.0 * c * kNadirViewsDeg, r = ring ? 0.8 : 0.47;
      markers.push_back({r * std::cos(yaw), r * std::sin(yaw), testsupport::MarkerCode(2 * c + ring), 0.3 * c});
    }
  return markers;
}

int Ground(const std::vector<GroundMarker>& markers, double gx, double gy) {
  for (const GroundMarker& m : markers) {
    const int art = testsupport::MarkerArt((gx - m.x) / kMarkerUnit, (gy - m.y) / kMarkerUnit, m.code, m.rotation);
    if (art >= 0) return art ? 230 : 25;
  }
  return 90;
}

// Ground point of a world direction (the plane seen from the camera centre).
bool GroundOf(const double ray[3], double* gx, double* gy) {
  if (!(ray[2] < 0)) return false;
  *gx = kGroundScale * ray[0] / -ray[2];
  *gy = kGroundScale * ray[1] / -ray[2];
  return true;
}

// Inverse of the nadir transform.
void InverseTransform(const NadirTransform& t, double x, double y, double* gx, double* gy) {
  const double y3 = y - t.p[6];
  const double x3 = x - t.p[5] - t.p[4] * y3;
  const double c = t.p[3];
  const double x2 = c == 0 ? x3 : (-1 + std::sqrt(1 + 4 * c * x3)) / (2 * c);
  const double y2 = y3 / (1 + c * x2);
  const double x1 = x2 / (1 + t.p[1]), y1 = y2 / (1 + t.p[2]);
  const double s = std::sin(t.p[0]), co = std::cos(t.p[0]);
  *gx = x1 * co + y1 * s;
  *gy = -x1 * s + y1 * co;
}

template <typename F> std::vector<uint8_t> RenderPlane(MatchImage& image, F valueOfRay) {
  const LensModel& model = *LensModel::Instance();
  const int W = model.PaddedWidth(), H = model.PaddedHeight();
  const double range[4] = {-M_PI, 0, M_PI, M_PI};
  const LensPose pose(&image.projection, image.centre, image.orientation, range);
  const double w = image.projection.width, h = image.projection.height;
  const double d = std::sqrt((w - 1) * (w - 1) + (h - 1) * (h - 1)) / 2;
  std::vector<uint8_t> plane(static_cast<size_t>(W) * H);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      double ray[3];
      LensPointToRay(pose, (x - model.marginX - (w - 1) / 2) / d, (y - model.marginY - (h - 1) / 2) / d, ray);
      plane[static_cast<size_t>(y) * W + x] = static_cast<uint8_t>(valueOfRay(ray));
    }
  return plane;
}

TEST(NadirViews, KnownNadirPoseIsFoundFromTheMarkers) {
  const JobState restore;
  UseTemplate(0);
  const auto records = Records();
  FeatureMatcher matcher;
  matcher.SetupLayout(records.data(), 31);
  const std::vector<GroundMarker> markers = GroundMarkers();
  NadirTransform truth;
  const double values[7] = {0.35, 0.03, -0.02, 0.01, 0.012, 0.05, -0.04};
  for (int i = 0; i < 7; ++i) truth.p[i] = values[i];

  // Bottom-row images see the ground; image 30 holds the ground as the
  // placement reads it: through lens 2, carried back by the transform.
  MatchImage& reference = *matcher.Image(2);
  const double range[4] = {-M_PI, 0, M_PI, M_PI};
  const LensPose lens2(&reference.projection, reference.centre, reference.orientation, range);
  double edge[3];
  const double w = reference.projection.width - 1, h = reference.projection.height - 1;
  LensPointToRay(lens2, w / std::sqrt(w * w + h * h), 0, edge);
  const double offset = 1120 - kViewFocal * edge[0] / edge[2];

  for (int k = 2; k < 30; k += 3) {
    const auto plane = RenderPlane(*matcher.Image(k), [&](const double ray[3]) {
      double gx, gy;
      return GroundOf(ray, &gx, &gy) ? Ground(markers, gx, gy) : 60;
    });
    ASSERT_EQ(matcher.AddImageSecondPass(k, plane.data()), 0);
  }
  const auto image30 = RenderPlane(reference, [&](const double ray[3]) {
    if (!(ray[2] < 0)) return 60;
    const double vx = kViewFocal * ray[0] / -ray[2], vy = kViewFocal * ray[1] / -ray[2];
    double gx, gy;
    InverseTransform(truth, (vx - offset) / 600, vy / 600, &gx, &gy);
    return Ground(markers, gx, gy);
  });
  ASSERT_EQ(matcher.AddImageSecondPass(30, image30.data()), 0);
  ASSERT_EQ(matcher.ImageCount(), 31);
  EXPECT_TRUE(matcher.nadirView.Empty());
  EXPECT_TRUE(matcher.nadirImageView.Empty());

  const NadirPose& pose = StitchContext::Instance()->nadirPose;
  const double found[7] = {pose.rotation, pose.scaleX, pose.scaleY, pose.perspective,
                           pose.shear,    pose.shiftX, pose.shiftY};
  for (int i = 0; i < 7; ++i) EXPECT_NEAR(found[i], values[i], 0.01) << i;
  EXPECT_EQ(pose.markerCount, 16);
  // The stored marker positions are the nadir view's, in the transform's units.
  bool near = false;
  for (int i = 0; i < pose.markerCount; ++i)
    near = near || std::hypot(pose.markers[i][0] - markers[1].x, pose.markers[i][1] - markers[1].y) < 0.01;
  EXPECT_TRUE(near);
  // The template copy is the same record.
  const NadirPose stored = StitchContext::Instance()->stitchTemplate.GetNadirPose();
  EXPECT_EQ(std::memcmp(&stored, &pose, sizeof pose), 0);
}

}  // namespace

namespace {

// The generator's 31-image camera over its marker ground: the bottom row's
// strips measure the nominal column steps, and image 30 is found at the
// generator's nadir pose.
TEST(NadirViews, GeneratedCaptureIsPlacedAtTheGeneratorsPose) {
  const JobState restore;
  UseTemplate(0);
  StitchTables* tables = enginetest::ToneTables();
  testsupport::SyntheticOptions options;
  options.columnImages = 31;
  options.vignetting = false;
  options.ground = testsupport::NadirMarkerGround(1.5);
  const double pose[7] = {0.25, 0.02, -0.015, 0.004, 0.01, 0.03, -0.02};
  std::copy(pose, pose + 7, options.ground.nadirPose);
  std::vector<TagCameraConfInfo> records;
  std::vector<TagCameraVignetInfo> vignets;
  std::string error;
  ASSERT_TRUE(testsupport::MakeCalibrationRecords(options, &records, &vignets, &error)) << error;
  ASSERT_EQ(records.size(), 3u);

  const LensModel& model = *LensModel::Instance();
  const size_t plane = static_cast<size_t>(model.PaddedWidth()) * model.PaddedHeight();
  std::vector<std::vector<uint8_t>> previews(31);
  for (int k = 2; k < 30; k += 3) previews[k].resize(3 * plane);
  previews[30].resize(3 * plane);
  ASSERT_TRUE(testsupport::RenderLibraryPreviews(
      options, tables->toneEncode, [&](int k) { return previews[k].empty() ? nullptr : previews[k].data(); }, &error))
      << error;

  ColourMetricTables::Build(ColourMetricTables::Create());
  FeatureMatcher matcher;
  matcher.SetupLayout(records.data(), 31);
  for (int k = 2; k < 30; k += 3) ASSERT_EQ(matcher.AddImage(k, previews[k].data() + plane), 0);
  for (int c = 0; c < 10; ++c)
    EXPECT_NEAR(matcher.columnYawSteps[c], -0.2 * M_PI, 1.5 * M_PI / 7680) << "column " << c;
  for (int k = 2; k < 30; k += 3) ASSERT_EQ(matcher.AddImageSecondPass(k, previews[k].data() + plane), 0);
  ASSERT_EQ(matcher.AddImageSecondPass(30, previews[30].data() + plane), 0);
  ASSERT_EQ(matcher.ImageCount(), 31);

  const NadirPose& found = StitchContext::Instance()->nadirPose;
  const double values[7] = {found.rotation, found.scaleX, found.scaleY, found.perspective,
                            found.shear,    found.shiftX, found.shiftY};
  double worst = 0;
  for (int i = 0; i < 7; ++i) {
    EXPECT_NEAR(values[i], pose[i], 0.006) << i;
    worst = std::max(worst, std::fabs(values[i] - pose[i]));
  }
  EXPECT_EQ(found.markerCount, 16);
  std::printf("nadir pose error: largest parameter difference %.5f\n", worst);
}

}  // namespace
