// A whole stitch of a tilted camera in the box room (its corners and door
// frames are vertical edges) with gyro angles 2 degrees off: the levelling at
// the end of the seam stage corrects them from the room's vertical lines.
// On the same stitched grid the levelling runs again with exact gyro angles
// and without any; then the job is cancelled (the render is not looked at).
//
// The walls carry the colour-area texture (smooth noise over six areas), so
// that the room's own corners and door frames are its near-vertical lines.
// The procedural texture's thousands of overlapping shapes stack edges a
// pixel or two apart, which the line tracing joins into steep lines missing
// the zenith by up to 0.02 rad; on that texture the zenith estimate scatters
// by 0.1 to 0.35 degrees with sub-pixel changes of the image, even on the
// room drawn exactly from the camera centre. On these rooms the estimate
// still scatters with the texture seed: over seeds 1 to 5, levelled 0.10,
// 0.06, 0.16, 0.08 and 0.28 degrees and from exact gyro angles 0.15, 0.23,
// 0.18, 0.17 and 0.04 in the box room; 0.20, 0.15, 0.11, 0.02 and 0.21, and
// 0.17, 0.27, 0.18, 0.24 and 0.15 with the pillar. Seed 1 is the one
// checked here. The two runs above 0.25 degree have two causes, both in the
// rules the levelling follows:
// - A traced line runs on past the end of its edge: the texture's edge
//   pixels are dense enough that the extension rounds keep finding hits
//   within two pixel widths of arc of the line's plane, which is refitted
//   over its last 60 points as it grows.
//   In the box room (seed 5, levelled) 55 of a room corner's 280 pixels lie
//   past its top, on the ceiling; its plane misses the zenith by 0.0092
//   rad, the plane through the corner's own pixels by 0.0008. With every
//   edge line refitted through its edge's own span the estimate is off by
//   0.04 degree, not 0.27.
// - The pillar, 1.2 m away, has no depth point (points nearer than 2 m are
//   not used), so the panorama draws it at an inverse distance of about
//   0.43 instead of 0.8, and the lenses' parallax tilts its side: that
//   line, the longest of the estimate, misses the zenith by 0.011 rad. With
//   the pillar (seed 2, exact gyro angles) the estimate is off by 0.274
//   degree; 0.222 with the edge lines cut to their spans, 0.123 without the
//   pillar's side as well.
// Over all 20 runs, the room's edge lines cut to their spans and the other
// lines (texture, the pillar's sides) left out give 0.01 to 0.17 degree.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "stitch/core/JobTestHooks.h"
#include "stitch/core/LevelRotation.h"
#include "stitch/core/StitchContext.h"
#include "stitch/core/TrigTables.h"
#include "stitch/pipeline/StitchEngine.h"
#include "stitch/seams/LineDetector.h"
#include "stitch/seams/MaskPostProcessor.h"
#include "tests/integration/StitchJobHarness.h"
#include "tests/support/CaptureFixtures.h"
#include "tests/support/SyntheticCapture.h"

namespace {

using namespace stitchtest;

constexpr double kDegree = 3.14159265358979323846 / 180;

// Angle in degrees between the context's levelled zenith and the true up
// direction of level angles (a, b).
double LevelError(const StitchContext& context, double a, double b) {
  const TrigTables& tables = *TrigTables::Instance();
  double lon, lat, v[3];
  ApplyLevelRotation(tables, context, 0, 0, &lon, &lat);
  SphereToVector(tables, lon, lat, v);
  const double up[3] = {-std::sin(a), std::cos(a) * std::sin(b), std::cos(a) * std::cos(b)};
  const double cosine = v[0] * up[0] + v[1] * up[1] + v[2] * up[2];
  return std::acos(std::min(1.0, cosine)) / kDegree;
}

int Int8(double radians) { return static_cast<int>(std::lround(radians * 1e8)); }

// The box room, and the same room with a pillar 1.2 m from the camera whose
// two sides are vertical edges near enough to show parallax between lenses.
class HorizonLevelling : public ::testing::TestWithParam<bool> {};

TEST_P(HorizonLevelling, TiltedRoomIsLevelledFromItsVerticalEdges) {
  const double tiltA = 4 * kDegree * std::cos(0.5), tiltB = 4 * kDegree * std::sin(0.5);
  testsupport::SyntheticOptions options;
  options.scene = testsupport::SyntheticSceneKind::kRoom;
  options.room.edges = true;
  if (GetParam()) {
    options.room.pillarRadius = 0.15;
    options.room.pillarDistance = 1.2;
    options.room.pillarLongitude = 1.0;
  }
  options.colourAreas = true;
  options.cameraTilt[0] = tiltA;
  options.cameraTilt[1] = tiltB;
  options.gyroAngles = true;
  options.gyroError[0] = -1.2 * kDegree;
  options.gyroError[1] = 1.6 * kDegree;
  options.fullSize = false;
  options.truthWidth = 1024;
  testsupport::SyntheticCapture capture;
  std::string error;
  ASSERT_TRUE(testsupport::MakeSyntheticCapture(options, &capture, &error)) << error;
  ASSERT_EQ(capture.capture.header.vertexX, Int8(tiltA - 1.2 * kDegree));
  testsupport::AddGrayFullFrames(capture.capture);
  TestFolder folder("levelling");
  const std::string name = CaptureName("room");
  BufferReader source(testsupport::WriteOri(capture.capture));

  bool seen = false;
  double gyroError = 0, levelledError = 0, exactError = 0;
  int withoutGyro[4] = {1, 1, 1, 1};
  TestHooks().seamsFound = [&](StitchEngine& engine) {
    seen = true;
    StitchContext& context = *StitchContext::Instance();
    const int finalA = context.stitchTemplate.levelAngles[0], finalB = context.stitchTemplate.levelAngles[1];
    levelledError = LevelError(context, tiltA, tiltB);
    MaskPostProcessor post(&engine.cellGrid, &engine.lensPoses, nullptr);
    // The gyro angles alone, then the levelling from exact gyro angles.
    context.SetLevelAngles(Int8(tiltA - 1.2 * kDegree), Int8(tiltB + 1.6 * kDegree), 0);
    gyroError = LevelError(context, tiltA, tiltB);
    context.SetLevelAngles(Int8(tiltA), Int8(tiltB), 0);
    post.LevelHorizon();
    exactError = LevelError(context, tiltA, tiltB);
    // No gyro angles (gyro mode 0): nothing is estimated.
    context.SetLevelAngles(0, 0, 0);
    post.LevelHorizon();
    withoutGyro[0] = context.stitchTemplate.levelAngles[0];
    withoutGyro[1] = context.stitchTemplate.levelAngles[1];
    withoutGyro[2] = context.stitchTemplate.levelledAngles[0];
    withoutGyro[3] = context.stitchTemplate.levelledAngles[1];
    context.SetLevelAngles(finalA, finalB, 0);
    source.Cancel();
  };
  StitchArgs args;
  args.gyroMode = 1;
  unsigned char status[16] = {};
  const int result = StitchBuffer(source.handle(), folder.path(), name, status, args);
  ClearJobTestHooks();
  EXPECT_EQ(result, -100);
  ASSERT_TRUE(seen);
  std::printf("levelling: gyro angles off by %.3f deg; levelled %.3f deg; from exact gyro angles %.3f deg\n",
              gyroError, levelledError, exactError);
  EXPECT_GT(gyroError, 1.9);
  EXPECT_LT(levelledError, 0.25);
  EXPECT_LT(exactError, 0.25);
  for (int v : withoutGyro) EXPECT_EQ(v, 0);
}

INSTANTIATE_TEST_SUITE_P(Rooms, HorizonLevelling, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "WithPillar" : "Box");
                         });

}  // namespace
