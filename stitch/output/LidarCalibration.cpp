// The fit of the LiDAR pose to the calibration targets and the calibration
// files written from it.
#include <cmath>
#include <cstring>
#include <string>

#include "common/ReplacingFile.h"
#include "stitch/core/OriRecords.h"
#include "stitch/core/TrigTables.h"
#include "stitch/output/DepthModule.h"

namespace {

using trig::kPi;
using trig::kTwoPi;

constexpr int kFitPasses = 30;
constexpr double kFitFirstStep = 0.01;
constexpr double kFitStepFactor = 0.8;
constexpr int kFitReach = 2;  // grid steps each way per pass

bool AllFinite(const CalibTarget* targets, const TargetMeasure* measures) {
  for (int k = 0; k < kCalibTargets; ++k) {
    if (!std::isfinite(targets[k].longitude) || !std::isfinite(targets[k].polar)) return false;
    if (measures && (!std::isfinite(measures[k].motorAngle) || !std::isfinite(measures[k].sweepAngle) ||
                     !std::isfinite(measures[k].distance) || !(measures[k].distance > 0)))
      return false;
  }
  return true;
}

// The position offsets need no test because the fit never changes them.
bool UsableFit(const LidarExtrinsics& e) {
  for (double v : {e.yaw, e.roll, e.sweepOffset, e.beamAngle})
    if (!std::isfinite(v)) return false;
  return true;
}

}  // namespace

// Besides returning the error, this overwrites front and back with the directions the decoder's
// current pose gives. Longitude differences are scaled by the sine of the camera's polar angle,
// turning them into arc lengths: 0.02 radian at a polar angle of 30 degrees counts as 0.01. Polar
// angles are compared only between front and back, not with the camera.
double DepthModule::CalibrationError(const CalibTarget camera[kCalibTargets],
                                     const TargetMeasure frontMeasures[kCalibTargets], CalibTarget front[kCalibTargets],
                                     const TargetMeasure backMeasures[kCalibTargets],
                                     CalibTarget back[kCalibTargets]) const {
  double error = 0;
  for (int k = 0; k < kCalibTargets; ++k) {
    const TargetMeasure& f = frontMeasures[k];
    const TargetMeasure& b = backMeasures[k];
    decoder_.MeasureDirection(f.motorAngle, f.sweepAngle, f.distance, &front[k].longitude, &front[k].polar);
    decoder_.MeasureDirection(b.motorAngle, b.sweepAngle, b.distance, &back[k].longitude, &back[k].polar);
    const double w = std::sin(camera[k].polar);
    const double df = (front[k].longitude - camera[k].longitude) * w;
    const double db = (back[k].longitude - camera[k].longitude) * w;
    const double dp = back[k].polar - front[k].polar;
    const double dl = (back[k].longitude - front[k].longitude) * w;
    error += df * df + db * db + dp * dp + dl * dl;
  }
  // A constant divisor scales the error without changing which pose wins.
  return error / 15;
}

// Tries a grid of 5 x 5 x 5 x 5 = 625 poses around the decoder's current one. Every trial is
// offset from that starting pose, not from the best so far, and the unchanged pose is among them.
double DepthModule::RefineExtrinsics(double step, const CalibTarget camera[kCalibTargets],
                                     const TargetMeasure frontMeasures[kCalibTargets], CalibTarget front[kCalibTargets],
                                     const TargetMeasure backMeasures[kCalibTargets],
                                     CalibTarget back[kCalibTargets]) {
  const LidarExtrinsics start = decoder_.Extrinsics();
  LidarExtrinsics best = start;
  // A NaN error never compares as smaller, so if no trial gives a finite error the starting pose
  // is kept.
  double bestError = INFINITY;
  for (int i = -kFitReach; i <= kFitReach; ++i)
    for (int j = -kFitReach; j <= kFitReach; ++j)
      for (int k = -kFitReach; k <= kFitReach; ++k)
        for (int l = -kFitReach; l <= kFitReach; ++l) {
          LidarExtrinsics e = start;
          e.beamAngle = start.beamAngle + i * step;
          e.sweepOffset = start.sweepOffset + j * step;
          e.yaw = start.yaw + k * step;
          e.roll = start.roll + l * step;
          decoder_.SetExtrinsics(e);
          const double error = CalibrationError(camera, frontMeasures, front, backMeasures, back);
          if (error < bestError) {
            bestError = error;
            best = e;
          }
        }
  // The loop leaves the decoder at the last grid corner. Setting the best pose and measuring again
  // makes front and back agree with it.
  decoder_.SetExtrinsics(best);
  return CalibrationError(camera, frontMeasures, front, backMeasures, back);
}

// On entry front and back must already hold directions, since the first estimate is built from
// them; the fit then replaces them.
bool DepthModule::WriteLidarConfFiles(const CalibTarget camera[kCalibTargets],
                                      const TargetMeasure frontMeasures[kCalibTargets], CalibTarget front[kCalibTargets],
                                      const TargetMeasure backMeasures[kCalibTargets], CalibTarget back[kCalibTargets],
                                      const char* folder, int extrinsicsSource) {
  // Targets or measurements that are not numbers give no calibration rather
  // than a pose the camera would then use.
  if (!folder || !AllFinite(camera, nullptr) || !AllFinite(front, frontMeasures) || !AllFinite(back, backMeasures))
    return false;

  // Only the position offsets of the built-in pose survive, as all four angles are set below.
  LidarExtrinsics e = BuiltInLidarExtrinsics(extrinsicsSource == 1 ? 1 : 2);
  double yawSum = 0, sweepSum = 0;
  for (int k = 0; k < kCalibTargets; ++k) {
    yawSum += camera[k].longitude - (front[k].longitude + back[k].longitude) / 2;
    sweepSum += back[k].polar - front[k].polar;
  }
  // When camera and LiDAR longitudes agree on average, this yields -pi/2, the yaw of the built-in
  // poses.
  e.yaw = yawSum / kCalibTargets - kPi / 2;
  e.roll = kPi / 2;
  e.sweepOffset = (extrinsicsSource == 1 ? 0.0 : kPi) + 0.1 * sweepSum;
  e.beamAngle = kPi / 2 + 0.5 * (back[2].longitude - front[2].longitude);
  decoder_.SetExtrinsics(e);

  double step = kFitFirstStep;
  // The pose passes from one pass to the next inside the decoder, so nothing else may set its
  // extrinsics during the loop.
  for (int pass = 0; pass < kFitPasses; ++pass, step *= kFitStepFactor)
    RefineExtrinsics(step, camera, frontMeasures, front, backMeasures, back);
  const LidarExtrinsics fitted = decoder_.Extrinsics();
  if (!UsableFit(fitted)) return false;

  TagPanoRangeInfo range;
  // The record is written as raw bytes, so clearing it first gives the fields not set below a
  // defined value.
  std::memset(&range, 0, sizeof range);
  range.kind = 7;
  range.blockA[0] = 0;
  range.blockB[0] = 0;
  // Pairs the camera's polar angle with the mean LiDAR one for each target, between fixed ends at
  // 0 and pi.
  for (int k = 0; k < kCalibTargets; ++k) {
    range.blockA[k + 1] = camera[k].polar;
    range.blockB[k + 1] = (front[k].polar + back[k].polar) / 2;
  }
  range.blockA[6] = kPi;
  range.blockB[6] = kPi;

  const std::string base = folder;
  ReplacingFile conf(base + kLidarConfName);
  if (!conf.Create() || !conf.Write(&range, sizeof range) || !conf.Write(&fitted, sizeof fitted) || !conf.Commit())
    return false;
  double result[kCalibTargets * 6];
  for (int k = 0; k < kCalibTargets; ++k) {
    const CalibTarget sets[3] = {camera[k], front[k], back[k]};
    for (int s = 0; s < 3; ++s) {
      // Each target takes six doubles: longitude and polar of camera, front, then back. The back
      // polar angle of target 1 lands at index 11.
      result[k * 6 + 2 * s] = sets[s].longitude;
      result[k * 6 + 2 * s + 1] = sets[s].polar;
    }
  }
  // The configuration file is already committed here, so a false result from this point does not
  // mean it was left alone.
  ReplacingFile conclusion(base + kLidarConfResultName);
  return conclusion.Create() && conclusion.Write(result, sizeof result) && conclusion.Commit();
}
