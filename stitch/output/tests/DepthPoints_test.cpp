/*
 * Checks that recorded LiDAR samples become points at the right places in the camera frame. A
 * generator records a synthetic room with a known pose and keeps the true hit of each sample; the
 * module decodes the chunk, and the two lists are compared index by index. The cases vary where
 * the pose comes from and whether the column yaw steps are even. Further tests cover stored poses
 * that must be refused and captures without LiDAR data.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "stitch/core/StitchContext.h"
#include "stitch/output/DepthModule.h"
#include "stitch/output/tests/DepthFixtures.h"
#include "tests/support/LidarStream.h"

namespace {

using depthtest::DecodeChunk;
using depthtest::PointPosition;
using testsupport::LidarSceneOptions;
using testsupport::LidarStream;
using testsupport::LidarSurface;

constexpr double kDepthPointsPi = 3.141592653589793;

// For the built-in sets the two poses differ on purpose: if the decoder took the stored pose
// instead of the built-in one, the points would miss the surfaces.
struct SourceCase {
  const char* name;
  int source;                   // extrinsics source of LoadLidarData
  LidarExtrinsics streamPose;   // the pose the stream was recorded with
  LidarExtrinsics chunkPose;    // the pose stored in the chunk
  bool unevenColumns;           // column yaw steps in the job context
};

class DecodedRoom : public ::testing::TestWithParam<SourceCase> {};

// Every decoded sample lies where the generator's beam met the room or the
// stand: within the millimetre rounding of the recorded distance.
TEST_P(DecodedRoom, PointsLieOnTheSurfaces) {
  const SourceCase& c = GetParam();
  LidarSceneOptions options;
  options.extrinsics = c.streamPose;
  options.revolutions = 30;
  if (c.unevenColumns) {
    const double steps[10] = {0.7, 0.6, 0.65, 0.55, 0.62, 0.7, 0.6, 0.66, 0.61, 0.6};
    std::copy(steps, steps + 10, options.yawSteps);
    // The decoder takes the yaw steps from the job context, so they must equal the generator's and
    // be set before decoding.
    StitchContext* context = StitchContext::Instance();
    for (int k = 0; k < 10; ++k) context->SetBandYawStep(k, steps[k]);
  }
  LidarStream stream = testsupport::MakeLidarStream(options);
  stream.extrinsics = c.chunkPose;
  std::unique_ptr<DepthModule> module = DecodeChunk(stream.Chunk(), c.source);
  // Freed ahead of the assertions, because a failing one returns at once and would leave these
  // steps to the next case.
  StitchContext::Free();
  ASSERT_TRUE(module);
  const std::vector<DepthPoint>& points = module->Points();
  // The comparison pairs by index, so no sample may be dropped or added.
  ASSERT_EQ(points.size(), stream.truth.size());
  // The raw chunk data is released once the points are built.
  EXPECT_TRUE(module->LidarData().empty());

  double worst = 0, worstWall = 0;
  const testsupport::SyntheticRoom& room = options.room;
  for (size_t i = 0; i < points.size(); ++i) {
    double xyz[3];
    PointPosition(points[i], xyz);
    const double* truth = stream.truth[i].point;
    const double error = std::sqrt((xyz[0] - truth[0]) * (xyz[0] - truth[0]) + (xyz[1] - truth[1]) * (xyz[1] - truth[1]) +
                                   (xyz[2] - truth[2]) * (xyz[2] - truth[2]));
    worst = std::max(worst, error);
    // Hits on the stand's legs lie inside the room, away from its faces, and would spoil the wall
    // figure.
    if (stream.truth[i].surface != LidarSurface::kLeg) {
      // Distance to the nearest face of the box.
      double face = std::numeric_limits<double>::infinity();
      for (int axis = 0; axis < 3; ++axis)
        face = std::min({face, std::fabs(xyz[axis] - room.min[axis]), std::fabs(xyz[axis] - room.max[axis])});
      worstWall = std::max(worstWall, face);
    }
  }
  RecordProperty("worst_point_error_mm", std::to_string(worst * 1000));
  RecordProperty("worst_wall_distance_mm", std::to_string(worstWall * 1000));
  std::printf("[ room ] %s: %zu points, worst error %.3f mm, worst distance from a wall %.3f mm\n", c.name,
              points.size(), worst * 1000, worstWall * 1000);
  // Rounding to whole millimetres moves a point by up to 0.5 mm along its beam, which leaves 0.1
  // mm for the arithmetic.
  EXPECT_LT(worst, 0.0006);
  EXPECT_LT(worstWall, 0.0006);
}

// No component is zero or a plain quarter turn, so a swapped or ignored term shows up as a
// position error.
const LidarExtrinsics kTilted{0.021, -0.034, -0.05, -kDepthPointsPi / 2 + 0.08, kDepthPointsPi / 2 - 0.05, 0.3, kDepthPointsPi / 2 - 0.02};

INSTANTIATE_TEST_SUITE_P(
    Sources, DecodedRoom,
    ::testing::Values(SourceCase{"chunkPose", 0, kTilted, kTilted, false},
                      SourceCase{"chunkPoseUnevenColumns", 0, kTilted, kTilted, true},
                      SourceCase{"builtInSet1", 1, BuiltInLidarExtrinsics(1), kTilted, false},
                      SourceCase{"builtInSet2", 2, BuiltInLidarExtrinsics(2), kTilted, false}),
    [](const ::testing::TestParamInfo<SourceCase>& info) { return std::string(info.param.name); });

TEST(DepthModule, UnusableStoredPoseLoadsNothing) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  LidarSceneOptions options;
  options.revolutions = 1;
  LidarStream stream = testsupport::MakeLidarStream(options);
  // 1e6 is finite, so a test for NaN and infinity alone would let it through; the size of the
  // value has to be checked too.
  for (double bad : {nan, std::numeric_limits<double>::infinity(), 1e6}) {
    stream.extrinsics = BuiltInLidarExtrinsics(1);
    stream.extrinsics.roll = bad;
    depthtest::LidarCapture capture(stream.Chunk());
    ASSERT_TRUE(capture.parsed);
    // One module serves both calls, which also shows that a refused load does not prevent a later
    // one.
    DepthModule module;
    EXPECT_FALSE(module.LoadLidarData(&capture.reader, 0)) << bad;
    // The built-in sets do not read the stored pose.
    EXPECT_TRUE(module.LoadLidarData(&capture.reader, 1)) << bad;
  }
}

// A capture without the chunk still parses, so it is the load that has to report the absence, as
// it does for a null reader. Building with nothing loaded counts as success and gives an empty
// list.
TEST(DepthModule, NoLidarChunkLoadsNothing) {
  testsupport::OriCapture capture = testsupport::OriCapture::Make();
  testsupport::Bytes buffer = testsupport::WriteOri(capture);
  RawFileReader reader;
  reader.SetBufferSource(buffer.data(), static_cast<int>(buffer.size()));
  reader.SetValidLength(static_cast<int>(buffer.size()));
  ASSERT_EQ(reader.ReadRawFile(), 0);
  DepthModule module;
  EXPECT_FALSE(module.LoadLidarData(&reader, 0));
  EXPECT_FALSE(module.LoadLidarData(nullptr, 0));
  EXPECT_TRUE(module.BuildPoints());
  EXPECT_TRUE(module.Points().empty());
}

}  // namespace
