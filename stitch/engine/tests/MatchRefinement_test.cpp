// The matching stage on rendered scenes: every lens's depth points and shift
// measurements against the scene's true geometry (the same on four threads),
// an aim error on one lens, the 30-image layout, flat images and the caps of
// the work tables.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "stitch/core/StitchStatus.h"
#include "stitch/engine/FeatureMatcher.h"
#include "stitch/engine/FeatureTrack.h"
#include "stitch/engine/LensPoseRecord.h"
#include "stitch/engine/LensGeometry.h"
#include "stitch/engine/LensPoseBuilder.h"
#include "stitch/engine/PanoCellGrid.h"
#include "stitch/engine/ParallaxEstimator.h"
#include "stitch/engine/TrackObservation.h"
#include "stitch/engine/tests/MatchScene.h"

namespace {

using namespace matchscene;

constexpr double kSphereDistance = 2.0;

std::vector<MatchPoint> Points(const FeatureMatcher& m, int k) {
  std::vector<MatchPoint> out(std::max(m.GetPointCount(k), 0));
  for (size_t i = 0; i < out.size(); ++i) m.GetPoint(k, static_cast<int>(i), &out[i]);
  return out;
}

std::vector<MatchShift> Shifts(const FeatureMatcher& m, int k) {
  std::vector<MatchShift> out(std::max(m.GetShiftCount(k), 0));
  for (size_t i = 0; i < out.size(); ++i) m.GetShift(k, static_cast<int>(i), &out[i]);
  return out;
}

TEST(MatchRefinement, SphereAtKnownDistance) {
  BuildJobTables();
  const auto records = RingRecords();
  FeatureMatcher matcher;
  matcher.SetupLayout(records.data(), layout::kRingImages);
  RenderAll(&matcher, SphereScene(kSphereDistance));
  EXPECT_EQ(matcher.RefineMatches(), 0);
  // The level's tracks went with the scratch pool; its blocks stay for reuse.
  for (int k = 0; k < matcher.ImageCount(); ++k) EXPECT_TRUE(matcher.Image(k)->tracks.empty());
  EXPECT_EQ(matcher.scratchPool.UsedBytes(), 0);
  EXPECT_GT(matcher.scratchPool.BlockCount(), 0u);

  int fewestPoints = 1 << 30, mostPoints = 0;
  double worstMedian = 0, worstQ90 = 0, worstShift = 0;
  for (int k = 0; k < matcher.ImageCount(); ++k) {
    ASSERT_FALSE(matcher.Image(k)->neighbours.empty());
    std::vector<double> errors, shifts;
    for (const MatchPoint& p : Points(matcher, k)) {
      errors.push_back(std::fabs(p.inverseDistance - 1 / kSphereDistance));
      EXPECT_GT(p.confidence, 0.2);
    }
    for (const MatchShift& s : Shifts(matcher, k)) {
      shifts.push_back(std::hypot(s.dx, s.dy));
      EXPECT_GT(s.confidence, 0.3);
    }
    fewestPoints = std::min(fewestPoints, static_cast<int>(errors.size()));
    mostPoints = std::max(mostPoints, static_cast<int>(errors.size()));
    EXPECT_GE(errors.size(), 400u) << "lens " << k;
    EXPECT_GE(shifts.size(), 400u) << "lens " << k;
    // Inverse distance 0.5: one level-2 pixel of disparity is about 0.015.
    EXPECT_LT(Median(errors), 0.01) << "lens " << k;
    EXPECT_LT(Quantile(errors, 0.9), 0.025) << "lens " << k;
    // Ideal units: one level-2 pixel is about 0.002.
    EXPECT_LT(Median(shifts), 0.001) << "lens " << k;
    worstMedian = std::max(worstMedian, Median(errors));
    worstQ90 = std::max(worstQ90, Quantile(errors, 0.9));
    worstShift = std::max(worstShift, Quantile(shifts, 0.9));
  }
  std::printf("sphere at %.1f: %d .. %d points per lens; |1/d - 1/D| median <= %.4f, 90%% <= %.4f; "
              "|shift| 90%% <= %.5f\n",
              kSphereDistance, fewestPoints, mostPoints, worstMedian, worstQ90, worstShift);
}

TEST(MatchRefinement, AimErrorShowsInTheLensShifts) {
  BuildJobTables();
  const auto records = RingRecords();
  FeatureMatcher matcher;
  matcher.SetupLayout(records.data(), layout::kRingImages);
  constexpr int kLens = 10;
  const SphereScene scene(kSphereDistance);
  // Lens 10 is really turned by 0.25 degree about its up axis and 0.15 degree
  // in polar angle; the matcher keeps the stored aim. Only it and its
  // neighbours are textured.
  MatchImage& nominal = *matcher.Image(kLens);
  ScratchBufferPool pool;
  MatchImage truth(&pool);
  const double aim[3] = {nominal.orientation.yaw + 0.25 * M_PI / 180, nominal.orientation.polar + 0.15 * M_PI / 180,
                         nominal.orientation.roll};
  const double centre[2] = {nominal.projection.principal[0], nominal.projection.principal[1]};
  truth.Init(kLens, nominal.projection.width, nominal.projection.height, nominal.position, aim, centre,
             nominal.projection.focal);
  std::vector<int> textured;
  for (const MatchImage* n : nominal.neighbours) textured.push_back(n->index);
  RenderAll(&matcher, scene, textured);
  RenderImage(truth, scene, &nominal);
  for (int k = 0; k < matcher.ImageCount(); ++k)
    if (k != kLens && std::find(textured.begin(), textured.end(), k) == textured.end())
      RenderImage(truth, scene, matcher.Image(k), 1.0, 7, 128);
  ASSERT_EQ(matcher.RefineMatches(), 0);

  // Where the stored aim places what the lens really sees at each shift's position.
  const std::vector<MatchShift> shifts = Shifts(matcher, kLens);
  ASSERT_GE(shifts.size(), 100u);
  double measured[2] = {0, 0}, expected[2] = {0, 0};
  for (const MatchShift& s : shifts) {
    const double p[2] = {s.x, s.y};
    double ray[3], seen[2];
    truth.RayToWorld(p, ray);
    nominal.WorldToIdeal(ray, seen);
    measured[0] += s.dx / shifts.size();
    measured[1] += s.dy / shifts.size();
    expected[0] += (seen[0] - p[0]) / shifts.size();
    expected[1] += (seen[1] - p[1]) / shifts.size();
  }
  const double size = std::hypot(measured[0], measured[1]), error = std::hypot(expected[0], expected[1]);
  const double cosine = (measured[0] * expected[0] + measured[1] * expected[1]) / (size * error);
  std::printf("aim error of lens %d: %zu shifts, mean shift (%.5f, %.5f), error (%.5f, %.5f), ratio %.2f, "
              "angle %.1f degrees\n",
              kLens, shifts.size(), measured[0], measured[1], expected[0], expected[1], size / error,
              std::acos(std::min(cosine, 1.0)) * 180 / M_PI);
  EXPECT_GT(cosine, std::cos(15 * M_PI / 180));
  EXPECT_GT(size / error, 0.4);
  EXPECT_LT(size / error, 1.2);
}

TEST(MatchRefinement, RoomInverseDistancesFollowTheTrueDistances) {
  BuildJobTables();
  const auto records = RingRecords();
  FeatureMatcher matcher;
  matcher.SetupLayout(records.data(), layout::kRingImages);
  const double lo[3] = {-2.8, -3.5, -1.6}, hi[3] = {3.2, 4.5, 1.4};
  const RoomScene room(lo, hi);
  RenderAll(&matcher, room);
  // A second matcher on the same pyramids runs the detection, the neighbour
  // patches and the depth searches on four threads: its points and shifts
  // must be those of one thread, bit for bit.
  FeatureMatcher four;
  four.SetupLayout(records.data(), layout::kRingImages);
  for (int k = 0; k < matcher.ImageCount(); ++k)
    for (int level = 0; level < MatchImage::kLevels; ++level)
      std::memcpy(four.Image(k)->pyramid[level].get(), matcher.Image(k)->Level(level),
                  static_cast<size_t>(matcher.Image(k)->LevelWidth(level)) * matcher.Image(k)->LevelHeight(level));
  ASSERT_EQ(matcher.RefineMatches(1), 0);
  ASSERT_EQ(four.RefineMatches(4), 0);
  for (int k = 0; k < matcher.ImageCount(); ++k) {
    const std::vector<MatchPoint> p = Points(matcher, k), q = Points(four, k);
    const std::vector<MatchShift> s = Shifts(matcher, k), t = Shifts(four, k);
    ASSERT_EQ(p.size(), q.size()) << "lens " << k;
    ASSERT_EQ(s.size(), t.size()) << "lens " << k;
    EXPECT_EQ(std::memcmp(p.data(), q.data(), p.size() * sizeof(MatchPoint)), 0) << "lens " << k;
    EXPECT_EQ(std::memcmp(s.data(), t.data(), s.size() * sizeof(MatchShift)), 0) << "lens " << k;
  }
  std::vector<double> relative;
  double nearest = 1e9, farthest = 0;
  for (int k = 0; k < matcher.ImageCount(); ++k) {
    const std::vector<MatchPoint> points = Points(matcher, k);
    EXPECT_GE(points.size(), 200u) << "lens " << k;
    for (const MatchPoint& p : points) {
      const double ideal[2] = {p.x, p.y};
      const double truth = TrueInverseDistance(*matcher.Image(k), room, ideal);
      relative.push_back(std::fabs(p.inverseDistance - truth) / truth);
      nearest = std::min(nearest, 1 / truth);
      farthest = std::max(farthest, 1 / truth);
    }
  }
  std::printf("room %.1f .. %.1f m: %zu points, relative error of 1/d median %.4f, 90%% %.4f\n", nearest, farthest,
              relative.size(), Median(relative), Quantile(relative, 0.9));
  EXPECT_LT(Median(relative), 0.03);
  EXPECT_LT(Quantile(relative, 0.9), 0.10);
}

TEST(MatchRefinement, ThirtyImageJobSkipsTheCoarseLevel) {
  BuildJobTables(layout::kColumnImages);
  const auto records = enginetest::ChainedRecords({{0, 50 * M_PI / 180}, {0, M_PI / 2}, {0, 130 * M_PI / 180}},
                                                  layout::kColumnAimChain, kRelaFocus);
  FeatureMatcher matcher;
  matcher.SetupLayout(records.data(), layout::kColumnImages);
  ASSERT_EQ(matcher.ImageCount(), 30);
  // Columns 0 .. 2 textured, the others flat.
  const SphereScene scene(kSphereDistance);
  RenderAll(&matcher, scene, {0, 1, 2, 3, 4, 5, 6, 7, 8});
  for (int k = 9; k < 30; ++k) RenderImage(*matcher.Image(k), scene, matcher.Image(k), 1.0, 7, 90);
  ASSERT_EQ(matcher.RefineMatches(), 0);
  int points = 0;
  for (int k = 0; k < 30; ++k) {
    const MatchImage& image = *matcher.Image(k);
    points += matcher.GetPointCount(k);
    // The coarse grids stay unset: no level-0 pass ran.
    for (int i = 0; i < MatchImage::kCoarseRows; ++i)
      for (int j = 0; j < MatchImage::kCoarseColumns; ++j)
        ASSERT_GE(image.coarseDepth[i][j], MatchImage::kUnsetLimit) << k << " " << i << " " << j;
    EXPECT_EQ(image.levelWidth, 800);
  }
  // Level 2 still matched the textured columns from the full default range.
  EXPECT_GT(points, 200);
  for (int k : {3, 4, 5})
    for (const MatchPoint& p : Points(matcher, k)) EXPECT_NEAR(p.inverseDistance, 1 / kSphereDistance, 0.1) << k;
  BuildJobTables();
}

TEST(MatchRefinement, FlatImagesGiveNoResultsAndTheLaterStagesStillRun) {
  BuildJobTables();
  const auto records = RingRecords();
  FeatureMatcher matcher;
  matcher.SetupLayout(records.data(), layout::kRingImages);
  for (int k = 0; k < matcher.ImageCount(); ++k)
    RenderImage(*matcher.Image(k), SphereScene(2), matcher.Image(k), 1.0, 7, 120);
  // Detection alone still spaces tracks over the flat image, but no patch
  // passes the texture test.
  MatchImage& image = *matcher.Image(9);
  image.DetectFeatures(2, 1);
  image.MatchNeighbours(2);
  EXPECT_FALSE(image.tracks.empty());
  for (const FeatureTrack* t : image.tracks) EXPECT_EQ(t->observationCount, 0);
  matcher.scratchPool.Rewind();

  ASSERT_EQ(matcher.RefineMatches(), 0);
  for (int k = 0; k < matcher.ImageCount(); ++k) {
    EXPECT_EQ(matcher.GetPointCount(k), 0);
    EXPECT_EQ(matcher.GetShiftCount(k), 0);
  }

  // Lens geometry, poses and parallax on the empty results.
  std::vector<std::unique_ptr<LensGeometry>> geometries;
  for (int i = 0; i < matcher.ImageCount(); ++i) geometries.push_back(std::make_unique<LensGeometry>(i));
  LensPoseBuilder::InitLensGeometry(matcher, geometries);
  PanoCellGrid grid;
  std::vector<std::unique_ptr<LensPoseRecord>> poses;
  LensPoseBuilder::BuildLensPoses(geometries, grid, poses);
  ASSERT_EQ(poses.size(), geometries.size());
  ParallaxEstimator estimator(grid, poses, geometries.front()->positionRadius);
  EXPECT_FALSE(estimator.AccumulatePoints(matcher));
  estimator.Run(matcher);
  // Without any measurement the field is flat at (nearly) infinite distance
  // and every lens's shift field is a measured zero.
  ASSERT_TRUE(grid.HasCells());
  for (int r = 0; r < grid.rows; ++r)
    for (int c = 1; c <= grid.realColumns; ++c) {
      ASSERT_GE(grid.At(c, r).inverseDistance, 0.0f) << c << " " << r;
      ASSERT_LE(grid.At(c, r).inverseDistance, 1e-7f) << c << " " << r;
    }
  for (const auto& pose : poses) {
    ASSERT_FALSE(pose->cellGrid.cells.empty());
    for (const LensCell& cell : pose->cellGrid.cells) {
      ASSERT_EQ(cell.shiftX, 0);
      ASSERT_EQ(cell.shiftY, 0);
      ASSERT_TRUE(cell.flags & lens_cell_flags::kShiftMeasured);
    }
  }
  StitchStatus::Free();
}

// Tracks made by hand on image `owner`, each seen once in `target`.
struct HandTracks {
  std::vector<FeatureTrack> tracks;
  std::vector<TrackObservation> observations;
  HandTracks(MatchImage* owner, MatchImage* target, int count, int views, double inverse, const double shift[2],
             double spread) {
    tracks.resize(count);
    observations.resize(static_cast<size_t>(count) * views);
    for (int i = 0; i < count; ++i) {
      FeatureTrack& t = tracks[i];
      t.Init(2, i % 95, i / 95 % 71, owner);
      t.inverseDistance = inverse;
      for (int v = 0; v < views; ++v) {
        TrackObservation& o = observations[static_cast<size_t>(i) * views + v];
        o = TrackObservation{};
        o.level = 2;
        o.source = owner;
        o.target = v == 0 ? target : owner->neighbours[v];
        o.idealPoint[0] = -0.1 + spread * 0.024 * (i % 100 - 50);
        o.idealPoint[1] = 0.05 + spread * 0.02 * (i / 100 % 90 - 45);
        o.cosine = 0.99;
        o.bestOrigin[0] = 400;
        o.bestOrigin[1] = 300;
        o.distinctAlong = o.distinctAcross = 1.0;
        t.AddObservation(&o);
      }
      t.residuals[views][0] = shift[0];
      t.residuals[views][1] = shift[1];
      t.residuals[0][0] = shift[0];
      t.residuals[0][1] = shift[1];
      owner->tracks.push_back(&t);
    }
  }
};

TEST(MatchRefinement, WorkTablesKeepTheirCaps) {
  BuildJobTables();
  const auto records = RingRecords();
  FeatureMatcher matcher;
  matcher.SetupLayout(records.data(), layout::kRingImages);
  MatchImage* a = matcher.Image(9);
  MatchImage* b = a->neighbours[0];

  // Far more candidates than the point and shift tables hold.
  const double shift[2] = {0.001, -0.0005};
  HandTracks own(a, b, 9000, 1, 0.5, shift, 1.0);
  matcher.CollectImageResults(a);
  EXPECT_EQ(matcher.GetPointCount(9), MatchWorkTables::kCandidates);
  EXPECT_EQ(matcher.GetShiftCount(9), MatchWorkTables::kCandidates);
  a->tracks.clear();

  // A's multi-view tracks fill the pair table; B's tracks of A, with another
  // shift, come after them and find no room.
  const double first[2] = {0.002, 0.001}, second[2] = {-0.004, 0.003};
  HandTracks multi(a, b, 5000, 2, 0.5, first, 0.005);
  HandTracks others(b, a, 5000, 2, 0.5, second, 0.005);
  FeatureTrack single;
  TrackObservation seen{};
  single.Init(2, 0, 0, a);
  seen.target = b;
  seen.idealPoint[0] = -0.1;
  seen.idealPoint[1] = 0.05;
  single.AddObservation(&seen);
  a->tracks.push_back(&single);
  matcher.CollectPairMatches(a, b);
  EXPECT_GT(single.residuals[1][0], 0.0019);
  EXPECT_LT(single.residuals[1][0], 0.002);
  EXPECT_GT(single.residuals[1][1], 0.00095);
  EXPECT_LT(single.residuals[1][1], 0.001);
  a->tracks.clear();
  b->tracks.clear();
}

// The shift filter keeps a shift when the weighted mean of its differences
// from the shifts around it (each difference capped at 0.003) is below
// 0.002. Among 900 tracks of one shift, five that differ from it by 0.001
// stay; five that differ by 0.0025 (a mean difference of about 0.0025) or
// by 0.01 (capped: 0.003) are dropped; the 900 stay in every case.
TEST(MatchRefinement, ShiftFilterDropsShiftsThatDisagreeWithTheirNeighbours) {
  NeighbourView view;  // image 9 and its neighbour 10
  const double shift[2] = {0.001, -0.0005};
  const struct {
    double difference;
    bool kept;
  } cases[] = {{0.001, true}, {0.0025, false}, {0.01, false}};
  for (const auto& c : cases) {
    HandTracks agreeing(view.own, view.other, 900, 1, 0.5, shift, 0.1);
    const double other[2] = {shift[0] + c.difference * 0.6, shift[1] + c.difference * 0.8};
    HandTracks odd(view.own, view.other, 5, 1, 0.5, other, 0.1);
    view.matcher.CollectImageResults(view.own);
    EXPECT_EQ(view.matcher.GetShiftCount(9), c.kept ? 905 : 900) << "difference " << c.difference;
    view.own->tracks.clear();
  }
}

}  // namespace
