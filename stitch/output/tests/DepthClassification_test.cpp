#include "stitch/output/DepthClassification.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <vector>

#include "stitch/core/StitchContext.h"
#include "stitch/core/TrigTables.h"
#include "stitch/output/DepthModule.h"
#include "stitch/output/tests/DepthFixtures.h"
#include "tests/support/LidarStream.h"

namespace {

using testsupport::LidarSceneOptions;
using testsupport::LidarStream;
using testsupport::LidarSurface;

constexpr double kPi = 3.141592653589793;

// The room with the stand, decoded and classified once for all tests here.
struct ClassifiedRoom {
  LidarStream stream;
  std::unique_ptr<DepthModule> module;
};

enum class Stand { kNone, kLegs, kLegAcrossTheSeam };

const ClassifiedRoom& Room(Stand stand) {
  static ClassifiedRoom rooms[3];
  ClassifiedRoom& room = rooms[static_cast<int>(stand)];
  if (!room.module) {
    LidarSceneOptions options;
    options.stand = stand != Stand::kNone;
    // One leg on longitude -pi, so its sector reaches across the first ring bin.
    if (stand == Stand::kLegAcrossTheSeam) options.standGeometry.firstLegLongitude = -kPi + 0.03;
    options.revolutions = stand == Stand::kNone ? 60 : 120;
    options.outlierFraction = 0.01;
    room.stream = testsupport::MakeLidarStream(options);
    room.module = depthtest::DecodeChunk(room.stream.Chunk(), 0);
    if (room.module) room.module->MarkLegSectors();
  }
  return room;
}

double Fraction(size_t part, size_t whole) { return whole ? static_cast<double>(part) / whole : 0.0; }

TEST(FilterPoints, InjectedOutliersAreIsolatedWallPointsNot) {
  const ClassifiedRoom& room = Room(Stand::kLegs);
  ASSERT_TRUE(room.module);
  const std::vector<DepthPoint>& points = room.module->Points();
  size_t outliers = 0, isolatedOutliers = 0, walls = 0, isolatedWalls = 0;
  for (size_t i = 0; i < points.size(); ++i) {
    const bool isolated = points[i].flags & kDepthIsolated;
    const LidarSurface s = room.stream.truth[i].surface;
    if (s == LidarSurface::kOutlier) {
      ++outliers;
      isolatedOutliers += isolated;
    } else if (s == LidarSurface::kWall || s == LidarSurface::kFloor || s == LidarSurface::kCeiling) {
      // Neighbours of an outlier along the sweep may lose their support too:
      // judge wall points away from them.
      bool nearOutlier = false;
      for (size_t k = i >= 3 ? i - 3 : 0; k <= i + 3 && k < points.size(); ++k)
        nearOutlier = nearOutlier || room.stream.truth[k].surface == LidarSurface::kOutlier;
      if (nearOutlier) continue;
      ++walls;
      isolatedWalls += isolated;
    }
  }
  std::printf("[ isolation ] %zu of %zu outliers isolated; %zu of %zu wall points isolated\n", isolatedOutliers,
              outliers, isolatedWalls, walls);
  ASSERT_GT(outliers, 1000u);
  EXPECT_EQ(isolatedOutliers, outliers);
  EXPECT_LT(Fraction(isolatedWalls, walls), 0.001);
}

// A sweep of 1,440 samples a revolution, as the column camera's capture
// has: each search starts 520 samples from the angle it looks for and walks
// there. Its steps, counted one by one, and the points isolated are those of
// the walk stepping through every sample: any change to where a search stops
// or how the budget is spent shows here.
TEST(FilterPoints, LongSearchesTakeTheirStepsExactly) {
  LidarSceneOptions options;
  options.stand = false;
  options.revolutions = 40;
  options.packetsPerRevolution = 120;
  options.outlierFraction = 0.01;
  const std::unique_ptr<DepthModule> module = depthtest::DecodeChunk(testsupport::MakeLidarStream(options).Chunk(), 0);
  ASSERT_TRUE(module);
  std::vector<DepthPoint> points = module->Points();
  for (DepthPoint& p : points) p.flags &= static_cast<uint8_t>(~kDepthIsolated);
  DepthPassWork work;
  FilterDepthPoints(points, &work);
  size_t isolated = 0;
  for (const DepthPoint& p : points) isolated += (p.flags & kDepthIsolated) != 0;
  std::printf("[ isolation ] %zu points, %.1f search steps a point, %zu isolated\n", points.size(),
              static_cast<double>(work.searchSteps) / points.size(), isolated);
  EXPECT_EQ(points.size(), 57600u);
  EXPECT_EQ(work.searchSteps, 111342460u);
  EXPECT_EQ(isolated, 566u);
}

TEST(FilterPoints, ShortListsAndSweepNeighbours) {
  auto point = [](double sweep, uint16_t distance, uint8_t flags = 0) {
    DepthPoint p{};
    p.sweepAngle = sweep;
    p.distance = distance;
    p.flags = flags;
    p.next = -1;
    return p;
  };
  // Three points: the first has no neighbour at all.
  std::vector<DepthPoint> three = {point(0, 1000), point(0.01, 1000), point(0.02, 1000)};
  FilterDepthPoints(three);
  EXPECT_TRUE(three[0].flags & kDepthIsolated);
  // Seven points within 199 mm: the middle one keeps its flags without any
  // revolution neighbour; invalid points count with their raw distance and
  // are never marked.
  std::vector<DepthPoint> seven;
  for (int k = 0; k < 7; ++k) seven.push_back(point(0.01 * k, static_cast<uint16_t>(1000 + 30 * k)));
  seven[2] = point(0.02, 1199, kDepthInvalid);
  FilterDepthPoints(seven);
  EXPECT_EQ(seven[3].flags, 0);
  EXPECT_EQ(seven[2].flags, kDepthInvalid);
  seven[3].distance = 1400;
  seven[3].flags = 0;
  FilterDepthPoints(seven);
  EXPECT_TRUE(seven[3].flags & kDepthIsolated);
}

// The pass compares directions within about two revolutions in longitude and
// a sample step in polar angle, so near the poles (where longitudes crowd)
// it also marks samples the camera sees, and right under the hub, where the
// legs meet, it misses samples. Away from those regions it marks nothing
// visible and finds nearly every sample hidden behind a leg.
TEST(MarkOccluded, SamplesHiddenBehindALegAreOccluded) {
  const ClassifiedRoom& room = Room(Stand::kLegs);
  ASSERT_TRUE(room.module);
  const std::vector<DepthPoint>& points = room.module->Points();
  size_t hidden = 0, hiddenMarked = 0, visible = 0, visibleMarked = 0, allHidden = 0, allHiddenMarked = 0;
  for (size_t i = 0; i < points.size(); ++i) {
    const testsupport::LidarSampleTruth& t = room.stream.truth[i];
    const DepthPoint& p = points[i];
    if (t.surface == LidarSurface::kOutlier || (p.flags & (kDepthInvalid | kDepthIsolated))) continue;
    const bool marked = p.flags & kDepthOccluded;
    if (t.hiddenFromCentre) {
      ++allHidden;
      allHiddenMarked += marked;
      if (p.polar < 3.09) {
        ++hidden;
        hiddenMarked += marked;
      }
    } else if (p.polar > 0.7 && p.polar < 2.8) {
      ++visible;
      visibleMarked += marked;
    }
  }
  std::printf("[ occlusion ] hidden samples occluded: %zu of %zu (%zu of %zu outside 3 degrees around the nadir); visible samples "
              "between the poles occluded: %zu of %zu\n",
              allHiddenMarked, allHidden, hiddenMarked, hidden, visibleMarked, visible);
  ASSERT_GT(hidden, 200u);
  EXPECT_GT(Fraction(hiddenMarked, hidden), 0.85);
  EXPECT_EQ(visibleMarked, 0u);
}

// Two samples in the same direction measured from opposite motor sides: the
// farther one is occluded only when the nearer is more than 0.0009 m nearer.
TEST(MarkOccluded, ToleranceAndHalves) {
  auto sample = [](double motor, double lon, double range, uint8_t flags) {
    DepthPoint p{};
    p.motorAngle = motor;
    p.longitude = lon;
    p.polar = 1.2;
    p.range = range;
    p.flags = flags;
    p.next = -1;
    return p;
  };
  const double step = 0.003;
  for (uint8_t half : {0, 1}) {
    const uint8_t flag = half ? kDepthBackHalf : 0;
    for (double nearer : {0.0009, 0.00091, 0.0011, 0.5}) {
      std::vector<DepthPoint> points(4000, sample(0, -3.0, 5.0, flag ^ kDepthBackHalf));
      points[10] = sample(0.10, 0.5000, 2.0, flag);
      points[11] = sample(0.08, 0.5002, 2.0 - nearer, flag);
      ASSERT_TRUE(MarkOccludedDepthPoints(points, half, step));
      const bool expected = nearer > 0.0009 + 1e-12;
      EXPECT_EQ((points[10].flags & kDepthOccluded) != 0, expected) << nearer;
      EXPECT_EQ(points[11].flags & kDepthOccluded, 0);
      // Same side in motor angle: nothing.
      points[11].motorAngle = 0.12;
      points[10].flags = flag;
      MarkOccludedDepthPoints(points, half, step);
      EXPECT_EQ(points[10].flags & kDepthOccluded, 0);
    }
  }
}

TEST(MarkOccluded, OtherHalvesAndUnusableStepsMarkNothing) {
  const ClassifiedRoom& room = Room(Stand::kLegs);
  ASSERT_TRUE(room.module);
  std::vector<DepthPoint> points = room.module->Points();
  for (DepthPoint& p : points) p.flags &= static_cast<uint8_t>(~kDepthOccluded);
  const std::vector<DepthPoint> before = points;
  for (int half : {2, -1}) {
    ASSERT_TRUE(MarkOccludedDepthPoints(points, half, room.module->Decoder().MeanStep()));
    for (size_t i = 0; i < points.size(); ++i) {
      ASSERT_EQ(points[i].flags, before[i].flags) << i;
      ASSERT_EQ(points[i].next, -1);
    }
  }
  for (double step : {0.0, -1.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
    ASSERT_TRUE(MarkOccludedDepthPoints(points, 0, step));
    for (size_t i = 0; i < points.size(); ++i) ASSERT_EQ(points[i].flags, before[i].flags) << step;
  }
  // Extreme steps keep the grid bounded (at least one cell each way).
  for (double step : {1e-300, 1e-12, 3.0, 1e300}) {
    std::vector<DepthPoint> copy(before.begin(), before.begin() + 20000);
    EXPECT_TRUE(MarkOccludedDepthPoints(copy, 0, step)) << step;
  }
}

TEST(MarkLegSectors, LegSectorsAreFlaggedAFlatNadirRingNothing) {
  for (Stand stand : {Stand::kLegs, Stand::kLegAcrossTheSeam}) {
  const ClassifiedRoom& room = Room(stand);
  ASSERT_TRUE(room.module);
  const std::vector<DepthPoint>& points = room.module->Points();
  size_t legs = 0, legsFlagged = 0, farFlagged = 0;
  const double firstLeg = stand == Stand::kLegs ? testsupport::LidarStand().firstLegLongitude : -kPi + 0.03;
  for (size_t i = 0; i < points.size(); ++i) {
    const DepthPoint& p = points[i];
    if (p.flags & (kDepthInvalid | kDepthIsolated | kDepthOccluded)) continue;
    const bool flagged = p.flags & kDepthLegSector;
    // Angular distance to the nearest leg's longitude.
    double legDistance = 10;
    for (int k = 0; k < 3; ++k) {
      const double d = std::remainder(p.longitude - firstLeg - k * 2 * kPi / 3, 2 * kPi);
      legDistance = std::min(legDistance, std::fabs(d));
    }
    const int row = static_cast<int>(p.polar * 256 / kPi + 0.5);
    if (room.stream.truth[i].surface == LidarSurface::kLeg && row >= 243 && row <= 248) {
      ++legs;
      legsFlagged += flagged;
    }
    if (legDistance > 0.6 || p.polar < 2.6) farFlagged += flagged;
  }
  std::printf("[ legs ] %zu of %zu leg samples in rows 243 to 248 flagged; %zu samples far from the legs flagged\n",
              legsFlagged, legs, farFlagged);
  ASSERT_GT(legs, 100u);
  EXPECT_GT(Fraction(legsFlagged, legs), 0.95);
  EXPECT_EQ(farFlagged, 0u);
  }

  const ClassifiedRoom& flat = Room(Stand::kNone);
  ASSERT_TRUE(flat.module);
  for (const DepthPoint& p : flat.module->Points()) ASSERT_EQ(p.flags & kDepthLegSector, 0);
}

TEST(AlignToPanorama, RotatesThenSubtractsTheHeading) {
  StitchContext* context = StitchContext::Instance();
  const TrigTables& tables = *TrigTables::Instance();
  std::vector<DepthPoint> points(3);
  points[0].longitude = 0.4;
  points[0].polar = 1.0;
  points[1].longitude = -3.0;
  points[1].polar = 2.5;
  points[2].longitude = 0;
  points[2].polar = 0;
  const std::vector<DepthPoint> original = points;
  // Level flag clear: only the heading moves the longitude (none here).
  AlignDepthPoints(points, tables, *context);
  for (size_t i = 0; i < points.size(); ++i) {
    EXPECT_EQ(points[i].longitude, original[i].longitude);
    EXPECT_EQ(points[i].polar, original[i].polar);
  }
  // Roll 0.1 rad, pitch -0.05 rad, heading 30 degrees.
  context->SetLevelAngles(10000000, -5000000, 3000);
  points = original;
  AlignDepthPoints(points, tables, *context);
  for (size_t i = 0; i < 2; ++i) {
    const double lon = original[i].longitude, lat = original[i].polar;
    const double x = std::sin(lat) * std::cos(lon), y = std::sin(lat) * std::sin(lon), z = std::cos(lat);
    const double x1 = x * std::cos(0.1) - z * std::sin(0.1), z1 = x * std::sin(0.1) + z * std::cos(0.1);
    const double y2 = z1 * std::sin(-0.05) + y * std::cos(-0.05), z2 = z1 * std::cos(-0.05) - y * std::sin(-0.05);
    const double expectedLon = std::remainder(std::atan2(y2, x1) - kPi / 6, 2 * kPi);
    EXPECT_NEAR(std::remainder(points[i].longitude - expectedLon, 2 * kPi), 0, 1e-6) << i;
    EXPECT_NEAR(points[i].polar, std::acos(z2), 1e-6) << i;
    EXPECT_GE(points[i].longitude, -kPi);
    EXPECT_LE(points[i].longitude, kPi);
  }
  StitchContext::Free();
}

}  // namespace

namespace {

// A crafted stream of about 0.2 MB: 4,080 packets, each but the first (of a
// usual span, so that the stream has a mean step) of the given sweep span
// (hundredths of a degree), whose start angle falls by `fall` hundredths a
// packet, with the motor encoder advancing by `encoderStep` a packet and
// distances spread over `spread` millimetres.
std::vector<DepthPoint> CraftedPoints(int span, int fall, int encoderStep, int spread, double* meanStep) {
  testsupport::OriLidar chunk = testsupport::OriLidar::Make(0);
  for (int p = 0; p < 4080; ++p) {
    uint16_t distance[12];
    for (int k = 0; k < 12; ++k) distance[k] = static_cast<uint16_t>(1000 + (p * 12 + k) * 37 % spread);
    const int start = ((20000 - fall * p) % 36000 + 36000) % 36000;
    const testsupport::Bytes record = testsupport::MakeLidarRecord(
        static_cast<uint16_t>(start), static_cast<uint16_t>((start + (p == 0 ? 183 : span)) % 36000), distance,
        static_cast<uint16_t>(encoderStep * p % 25600));
    chunk.data.insert(chunk.data.end(), record.begin(), record.end());
  }
  std::unique_ptr<DepthModule> module = depthtest::DecodeChunk(chunk, 0);
  if (!module) return {};
  *meanStep = module->Decoder().MeanStep();
  std::vector<DepthPoint> points = module->Points();
  for (DepthPoint& p : points) p.flags &= ~(kDepthIsolated | kDepthOccluded);
  return points;
}

}  // namespace

// Streams crafted against the neighbour searches keep the passes' work
// linear in their size: a start angle that falls packet by packet (so that
// no revolution search meets its angle), and every sample in one direction
// (so that all of them share one grid cell).
TEST(DepthPassWork, CraftedStreamsCostLinearWork) {
  struct Case {
    const char* name;
    int span, fall, encoderStep, spread;
    uint64_t maxStepsPerPoint, maxComparisonsPerPoint;
    uint64_t steps;  // the searches' steps exactly: they decide where the budget runs out
  } const cases[] = {
      // No search can succeed with a zero step: none is made (only in the
      // first packet).
      {"span 0, start falling", 0, 1, 6, 900, 64, 1024, 514701},
      // The searches spend their budget, then take short steps.
      {"span 1, start falling", 1, 1, 6, 900, 4096 + 8 * 16, 1024, 203032367},
      // Every sample supported by its sweep neighbours, all in one cell.
      {"one direction", 0, 0, 0, 100, 64, 1024, 467905},
  };
  for (const Case& c : cases) {
    double step = 0;
    std::vector<DepthPoint> points = CraftedPoints(c.span, c.fall, c.encoderStep, c.spread, &step);
    ASSERT_GT(points.size(), 40000u) << c.name;
    DepthPassWork work;
    FilterDepthPoints(points, &work);
    MarkOccludedDepthPoints(points, 0, step, &work);
    MarkOccludedDepthPoints(points, 1, step, &work);
    const double n = static_cast<double>(points.size());
    std::printf("%s: %zu points, %.1f search steps and %.1f comparisons a point\n", c.name, points.size(),
                work.searchSteps / n, work.comparisons / n);
    EXPECT_LE(work.searchSteps, c.maxStepsPerPoint * points.size()) << c.name;
    EXPECT_EQ(work.searchSteps, c.steps) << c.name;
    EXPECT_LE(work.comparisons, c.maxComparisonsPerPoint * points.size()) << c.name;
  }
}
