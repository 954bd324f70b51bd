/*
 * Checks the LiDAR pose calibration at three levels: the fit alone, the search for red targets in
 * a picture, and a whole run from panorama and point stream to files. The fit test perturbs a
 * known pose, inverts the sensor model to get the measurements that pose would give, and expects
 * the fit to find the perturbed pose again from the unperturbed one. Results are read back from
 * the written files, so their layout is tested too. The whole run uses the process-wide context
 * and status objects, which have to be set up before it and released after it.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>

#include "stitch/core/JobTestHooks.h"
#include "stitch/core/StatusBlock.h"
#include "stitch/core/StitchContext.h"
#include "stitch/core/StitchStatus.h"
#include "stitch/output/CalibrationRecords.h"
#include "stitch/output/DepthModule.h"
#include "stitch/output/JpegCodec.h"
#include "stitch/output/tests/DepthTestContainers.h"

namespace {

using panotest::Bytes;
using panotest::Exists;
using panotest::ReadFile;
using panotest::TempPath;

constexpr double kLidarCalibrationPi = 3.141592653589793;

using Vec = std::array<double, 3>;

// Where a sample of motor angle g, sweep angle theta (offset included) and
// distance X lands for a sensor pose, as the sensor model places it.
Vec SamplePosition(const LidarExtrinsics& e, double g, double theta, double X) {
  const double sb = std::sin(e.beamAngle), cb = std::cos(e.beamAngle);
  const double ux = sb * std::cos(theta), uy = -sb * std::sin(theta), uz = cb;
  const double q1 = uz * std::sin(e.roll) - uy * std::cos(e.roll), q2 = uy * std::sin(e.roll) + uz * std::cos(e.roll);
  const double a = X * (q1 * std::cos(e.yaw) - ux * std::sin(e.yaw)) + e.offsetX;
  const double b = X * (ux * std::cos(e.yaw) + q1 * std::sin(e.yaw)) + e.offsetY;
  return {a * std::cos(g) - b * std::sin(g), a * std::sin(g) + b * std::cos(g), X * q2 + e.offsetZ};
}

bool BackHalf(double theta) {
  // Reduces theta to one turn from 0, also for negative input: for -pi the floor is -1 and m
  // becomes pi, which is in the back half. The interval is half open, so each angle belongs to
  // exactly one half.
  const double m = theta - 2 * kLidarCalibrationPi * std::floor(theta / (2 * kLidarCalibrationPi));
  return m >= kLidarCalibrationPi / 2 && m < 3 * kLidarCalibrationPi / 2;
}

// The measurement of one half that hits point P with the true pose:
// a coarse search over motor and sweep angles, then Newton steps.
TargetMeasure MeasureOf(const LidarExtrinsics& e, const Vec& P, bool back) {
  double best = INFINITY, g = 0, t = 0;
  // Distance from the origin, a good first guess for the beam length as long as the sensor offsets
  // are small beside it.
  const double length = std::sqrt(P[0] * P[0] + P[1] * P[1] + P[2] * P[2]);
  for (int i = 0; i < 360; ++i)
    for (int j = 0; j < 360; ++j) {
      // A grid of one-degree steps in both angles, 129,600 combinations less the half that is
      // skipped. It only has to land close enough for Newton's method to converge.
      const double gi = -kLidarCalibrationPi + 2 * kLidarCalibrationPi * i / 360, tj = 2 * kLidarCalibrationPi * j / 360;
      if (BackHalf(tj) != back) continue;
      const Vec q = SamplePosition(e, gi, tj, length);
      const double d = std::hypot(q[0] - P[0], q[1] - P[1], q[2] - P[2]);
      if (d < best) {
        best = d;
        g = gi;
        t = tj;
      }
    }
  double x[3] = {g, t, length};
  for (int iteration = 0; iteration < 30; ++iteration) {
    const Vec q = SamplePosition(e, x[0], x[1], x[2]);
    const double r[3] = {q[0] - P[0], q[1] - P[1], q[2] - P[2]};
    double J[3][3];
    // Column c of the Jacobian is the change of the position for a small change of unknown c, by
    // forward difference. The unknowns are motor angle, sweep angle and distance.
    for (int c = 0; c < 3; ++c) {
      double y[3] = {x[0], x[1], x[2]};
      y[c] += 1e-7;
      const Vec w = SamplePosition(e, y[0], y[1], y[2]);
      for (int k = 0; k < 3; ++k) J[k][c] = (w[k] - q[k]) / 1e-7;
    }
    // Cramer's rule.
    auto det = [](double m[3][3]) {
      return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
             m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    };
    const double D = det(J);
    for (int c = 0; c < 3; ++c) {
      double M[3][3];
      // M must be copied from J again for each unknown, because Cramer's rule replaces only column
      // c by the residual. Subtracting det(M) / D is the Newton step for that unknown.
      std::memcpy(M, J, sizeof M);
      for (int k = 0; k < 3; ++k) M[k][c] = r[k];
      x[c] -= det(M) / D;
    }
  }
  // The model's sweep angle includes the offset while a raw measurement does not, so it is taken
  // off here. This is how an error in sweepOffset becomes visible to the fit.
  return TargetMeasure{x[0], x[1] - e.sweepOffset, x[2]};
}

// A built-in pose set and the errors, in radians, added to four of its angles to make the true
// pose.
struct FitCase {
  int set;
  double dyaw, droll, dsweep, dbeam;
};

class LidarFit : public ::testing::TestWithParam<FitCase> {};

TEST_P(LidarFit, RecoversThePoseFromBothHalves) {
  const FitCase c = GetParam();
  LidarExtrinsics truth = BuiltInLidarExtrinsics(c.set);
  truth.yaw += c.dyaw;
  truth.roll += c.droll;
  truth.sweepOffset += c.dsweep;
  truth.beamAngle += c.dbeam;

  // Five discs one above the other 1.2 m in front of the camera.
  CalibTarget camera[kCalibTargets], front[kCalibTargets], back[kCalibTargets];
  TargetMeasure fm[kCalibTargets], bm[kCalibTargets];
  DepthModule module;
  // The decoder keeps the built-in pose while the measurements come from the perturbed one, so
  // front and back start out off the camera directions. That difference is what the fit has to
  // remove.
  module.Decoder().SetExtrinsics(BuiltInLidarExtrinsics(c.set));
  for (int k = 0; k < kCalibTargets; ++k) {
    // Heights 1.2, 0.6, 0, -0.6 and -1.2, from top to bottom. The middle disc is level with the
    // origin, so its polar angle is pi / 2.
    const Vec P{1.2, 0.05, 0.6 * (2 - k)};
    camera[k] = CalibTarget{std::atan2(P[1], P[0]), std::acos(P[2] / std::hypot(P[0], P[1], P[2]))};
    fm[k] = MeasureOf(truth, P, false);
    bm[k] = MeasureOf(truth, P, true);
    module.Decoder().MeasureDirection(fm[k].motorAngle, fm[k].sweepAngle, fm[k].distance, &front[k].longitude,
                                      &front[k].polar);
    module.Decoder().MeasureDirection(bm[k].motorAngle, bm[k].sweepAngle, bm[k].distance, &back[k].longitude,
                                      &back[k].polar);
  }
  // The set number in the name keeps the two parameter cases from sharing a folder.
  const std::string folder = TempPath("fit" + std::to_string(c.set) + "/");
  ASSERT_EQ(system(("mkdir -p " + folder).c_str()), 0);
  ASSERT_TRUE(module.WriteLidarConfFiles(camera, fm, front, bm, back, folder.c_str(), c.set));

  const Bytes conf = ReadFile(folder + "LidarConf_800");
  ASSERT_EQ(conf.size(), 320u);
  TagPanoRangeInfo range;
  LidarExtrinsics fitted;
  // Copied rather than cast, because a byte buffer promises no alignment for these structs. The
  // pose occupies the end of the 320 bytes, from byte 264.
  std::memcpy(&range, conf.data(), sizeof range);
  std::memcpy(&fitted, conf.data() + 264, sizeof fitted);
  EXPECT_EQ(range.kind, 7);
  EXPECT_EQ(range.blockA[0], 0);
  // Entries 0 and 6 are the poles, 0 and pi, and the five targets lie between them at k + 1, so
  // entry 3 belongs to target 2.
  EXPECT_DOUBLE_EQ(range.blockA[6], kLidarCalibrationPi);
  EXPECT_DOUBLE_EQ(range.blockA[3], camera[2].polar);
  EXPECT_EQ(range.blockA[7], 0);
  EXPECT_EQ(ReadFile(folder + "LidarConfResult").size(), 240u);
  std::printf("set %d: fitted minus true yaw %.2e roll %.2e sweep %.2e beam %.2e rad\n", c.set,
              fitted.yaw - truth.yaw, fitted.roll - truth.roll, fitted.sweepOffset - truth.sweepOffset,
              fitted.beamAngle - truth.beamAngle);
  // The smallest perturbation in the cases is 0.01 rad, a hundred times this tolerance, so a fit
  // that left the pose alone would fail.
  EXPECT_NEAR(fitted.yaw, truth.yaw, 1e-4);
  EXPECT_NEAR(fitted.roll, truth.roll, 1e-4);
  EXPECT_NEAR(fitted.sweepOffset, truth.sweepOffset, 1e-4);
  EXPECT_NEAR(fitted.beamAngle, truth.beamAngle, 1e-4);
  EXPECT_EQ(fitted.offsetX, truth.offsetX);  // offsets are not fitted
  // The halves' directions after the fit lie on the camera's.
  for (int k = 0; k < kCalibTargets; ++k) {
    // The call also rewrites front and back with directions for the fitted pose; before it they
    // were computed from the built-in one.
    EXPECT_NEAR(front[k].polar, camera[k].polar, 2e-3) << k;
    EXPECT_NEAR(back[k].longitude, camera[k].longitude, 2e-3) << k;
  }

  // Measurements that are not numbers: no calibration, the old files stay.
  fm[1].distance = NAN;
  EXPECT_FALSE(module.WriteLidarConfFiles(camera, fm, front, bm, back, folder.c_str(), c.set));
  EXPECT_EQ(ReadFile(folder + "LidarConf_800"), conf);
  EXPECT_FALSE(Exists(folder + "LidarConf.tmp"));
}

INSTANTIATE_TEST_SUITE_P(PerturbedSets, LidarFit,
                         ::testing::Values(FitCase{1, 0.02, -0.015, 0.03, 0.01}, FitCase{2, -0.025, 0.01, -0.02, -0.015}));

// A picture 18 columns wide, grey, with red runs over the middle ninth.
struct Column {
  std::vector<unsigned char> pixels;
  int width = 18, height = 2048;
  Column() : pixels(static_cast<size_t>(18) * 2048 * 3, 100) {}
  // Paints rows first to last, both included, in columns 8 to 10. The byte order is blue, green,
  // red.
  void Red(int first, int last) {
    for (int y = first; y <= last; ++y)
      for (int x = 8; x <= 10; ++x) {
        unsigned char* p = &pixels[(static_cast<size_t>(y) * width + x) * 3];
        p[0] = 30;
        p[1] = 40;
        p[2] = 220;
      }
  }
};

TEST(CalibrationTargets, RedRuns) {
  // Five runs of 80 rows each. A centre is the halved sum of the first and last row, rounded down:
  // (560 + 639) / 2 gives 599 and (960 + 1039) / 2 gives 999.
  const int five[5][2] = {{560, 639}, {760, 839}, {960, 1039}, {1160, 1239}, {1360, 1439}};
  // The extra rows 1456 to 1525 make a 70-row sixth run and spoil the result, while 1600 to 1658
  // are 59 rows and do not count. The polar runs are 81 rows long, so position and not length
  // excludes them. In the merge case the third run spans 960 to 1100, centre 1030; in the split
  // case rows 1044 to 1110 form a 67-row run of their own.
  const struct {
    const char* name;
    std::vector<std::array<int, 2>> extra;  // more red rows
    std::vector<std::array<int, 2>> clear;  // rows made grey again
    bool found;
    int centre2;
  } cases[] = {
      {"five runs", {}, {}, true, 999},
      {"a sixth run", {{1456, 1525}}, {}, false, 0},
      {"a sixth run shorter than 60 rows", {{1600, 1658}}, {}, true, 999},
      {"a sixth run near the top pole", {{420, 500}}, {}, true, 999},
      {"a sixth run near the bottom pole", {{1520, 1600}}, {}, true, 999},
      {"a gap of two rows merges", {{1040, 1100}}, {{1041, 1042}}, true, 1030},
      {"a gap of three rows splits", {{1040, 1110}}, {{1041, 1043}}, false, 0},
  };
  for (const auto& c : cases) {
    Column picture;
    for (const auto& r : five) picture.Red(r[0], r[1]);
    for (const auto& r : c.extra) picture.Red(r[0], r[1]);
    // Clearing comes after both painting loops, or the extra runs would cover the gaps again. It
    // restores the grey value 100 over the whole row.
    for (const auto& r : c.clear)
      for (int y = r[0]; y <= r[1]; ++y) std::memset(&picture.pixels[static_cast<size_t>(y) * 18 * 3], 100, 18 * 3);
    int column = -1, centres[5] = {};
    EXPECT_EQ(FindTargetColumn(picture.pixels.data(), picture.width, picture.height, &column, centres), c.found)
        << c.name;
    // Column and centres have a meaning only when the search succeeds, so a failed case checks
    // just the return value.
    if (c.found) {
      EXPECT_EQ(column, 8) << c.name;
      EXPECT_EQ(centres[0], 599) << c.name;
      EXPECT_EQ(centres[2], c.centre2) << c.name;
    }
  }
}

TEST(CalibrationTargets, RedPixels) {
  // Bytes are blue, green, red. Two conditions must hold together: red well above the larger of
  // the other two, and those two close to each other. Orange and pink meet the first and fail the
  // second.
  const unsigned char red[3] = {30, 40, 220}, orange[3] = {20, 120, 230}, barely[3] = {100, 134, 195},
                      pink[3] = {160, 100, 240};
  EXPECT_TRUE(IsTargetRed(red));
  EXPECT_FALSE(IsTargetRed(orange));  // green and blue 100 apart
  EXPECT_TRUE(IsTargetRed(barely));   // 61 above the larger, 34 apart
  EXPECT_FALSE(IsTargetRed(pink));    // 80 above the larger, but 60 apart
}

}  // namespace

namespace {

// A whole calibration run on the rig seen in the panorama and swept by a
// LiDAR whose pose is set 1 perturbed.
TEST(CalibrationRun, FindsTheTargetsFitsThePoseAndWritesFifteenViews) {
  using Scene = depthtest::CalibrationScene;
  LidarExtrinsics truth = BuiltInLidarExtrinsics(1);
  truth.yaw += 0.01;
  truth.roll -= 0.008;
  truth.sweepOffset += 0.012;
  truth.beamAngle += 0.006;
  std::unique_ptr<DepthModule> module =
      depthtest::DecodeChunk(testsupport::MakeLidarStream(Scene::Lidar(truth)).Chunk(), 1);
  ASSERT_TRUE(module);

  const std::string folder = TempPath("calibration/");
  ASSERT_EQ(system(("mkdir -p " + folder).c_str()), 0);
  const std::string pno = folder + "calib.pno";
  panotest::WriteFile(pno, Scene::Container());
  StitchContext& context = *StitchContext::Instance();
  context.SetDefaults();
  context.SetOutputPath(pno.c_str());
  context.SetLevelExponent(26);
  StatusBlock block{};
  ASSERT_EQ(StitchStatus::Instance()->Begin(folder + "calib.DBG", &block), 0);
  std::vector<int> stages;
  // The hook holds a reference to the local vector stages, so it has to be cleared before this
  // test returns. It records the stage values in order, and the comparison below rejects a
  // missing, repeated or swapped stage.
  TestHooks().statusByteWritten = [&](int index, int value) {
    if (index == kStatusStage) stages.push_back(value);
  };
  EXPECT_EQ(module->WriteViewOutputs(folder.c_str(), 1), kDepthOutputsDone);
  ClearJobTestHooks();
  StitchStatus::Free();
  EXPECT_EQ(stages, (std::vector<int>{24, 25, 26, 27, 28}));

  int views = 0;
  for (int half = 0; half < 3; ++half)
    for (int k = 0; k < kCalibTargets; ++k) {
      const Bytes jpeg = ReadFile(folder + "calib_" + std::to_string(half) + "_" + std::to_string(k) + ".jpg");
      const JpgHeader header = ReadJpgHeader(jpeg.data(), static_cast<int>(jpeg.size()));
      // Adds 1 for a file whose header parses and has the full view size. Three halves with five
      // targets each make the expected 15.
      views += header.ok && header.width == kViewSide && header.height == kViewSide;
    }
  EXPECT_EQ(views, 15);

  const Bytes conf = ReadFile(folder + "LidarConf_800");
  ASSERT_EQ(conf.size(), 320u);
  EXPECT_EQ(ReadFile(folder + "LidarConfResult").size(), 240u);
  TagPanoRangeInfo range;
  LidarExtrinsics fitted;
  std::memcpy(&range, conf.data(), sizeof range);
  std::memcpy(&fitted, conf.data() + 264, sizeof fitted);
  EXPECT_EQ(range.kind, 7);
  for (int k = 0; k < kCalibTargets; ++k) {
    const double z = Scene::DiscHeight(k);
    // A disc at height z on a board at horizontal distance kBoard has polar angle acos(z /
    // hypot(kBoard, z)). Entry k + 1 is used because entry 0 is the upper pole.
    EXPECT_NEAR(range.blockA[k + 1], std::acos(z / std::hypot(Scene::kBoard, z)), 0.003) << k;
  }
  std::printf("whole run: fitted minus true yaw %.4f roll %.4f sweep %.4f beam %.4f rad\n", fitted.yaw - truth.yaw,
              fitted.roll - truth.roll, fitted.sweepOffset - truth.sweepOffset, fitted.beamAngle - truth.beamAngle);
  // Looser than in the fit test, as targets and boards are now located in pictures and point data.
  // It is still a third of the smallest perturbation, 0.006, so an unchanged pose would not pass.
  EXPECT_NEAR(fitted.yaw, truth.yaw, 0.002);
  EXPECT_NEAR(fitted.roll, truth.roll, 0.002);
  EXPECT_NEAR(fitted.sweepOffset, truth.sweepOffset, 0.002);
  EXPECT_NEAR(fitted.beamAngle, truth.beamAngle, 0.002);

  // The same panorama without LiDAR points: the targets are found, the
  // boards are not; no file at all and no stage after 24..27.
  const std::string other = TempPath("calibration-empty/");
  ASSERT_EQ(system(("mkdir -p " + other).c_str()), 0);
  panotest::WriteFile(other + "calib.pno", ReadFile(pno));
  context.SetOutputPath((other + "calib.pno").c_str());
  DepthModule empty;
  EXPECT_EQ(empty.WriteViewOutputs(other.c_str(), 1), kCalibrationFailed);
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(other)) files += entry.is_regular_file();
  // The one regular file is the panorama copied in above, so a failed run has left neither views
  // nor records behind.
  EXPECT_EQ(files, 1u);
  StitchContext::Free();
}

}  // namespace
