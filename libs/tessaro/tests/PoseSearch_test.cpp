// The three pose searches: their grids, caps and levels, and the poses they
// find for generated pair scenes.
#include "libs/tessaro/PoseSearch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <set>
#include <vector>

#include "libs/tessaro/tests/PairFixture.h"

using namespace tessaro;
using tessaro_test::kDegree;
using tessaro_test::PairFixture;

namespace {

// The noise is an angle in radians, so callers multiply degrees by kDegree; wrong is a share, with
// 0.2 standing for one pair in five. A fixed seed lets two fixtures hold the same scene.
testsupport::PairSceneOptions Scene(uint32_t seed, int pairs, double noise = 0, double wrong = 0) {
  testsupport::PairSceneOptions o;
  o.seed = seed;
  o.pairs = pairs;
  o.noise = noise;
  o.wrongShare = wrong;
  return o;
}

TEST(PoseSearch, AutomaticSearchFindsTheRelativePose) {
  // The noise is already in radians here while the two limits stay in degrees, because the errors
  // are divided by kDegree before they are compared. The row with noise and wrong pairs gets the
  // looser limits.
  const struct {
    double noise, wrong, rotation, baseline;  // limits in degrees
  } cases[] = {{0, 0, 0.15, 0.4}, {0.1 * kDegree, 0.2, 0.3, 0.6}};
  for (const auto& c : cases) {
    for (uint32_t seed : {1u, 2u}) {
      PairFixture f(Scene(seed, 200, c.noise, c.wrong));
      // The argument asks for the refine pass after the first pass; with false the search stops
      // after the coarse pass and sets no pairs aside.
      f.match->search_a.Run(true);
      const double rotation = f.RotationError(f.match->params) / kDegree;
      const double baseline = f.BaselineError(f.match->params) / kDegree;
      std::printf("search A seed %u noise %.2f wrong %.1f: rotation %.4f deg, baseline %.4f deg\n", seed,
                  c.noise / kDegree, c.wrong, rotation, baseline);
      EXPECT_LT(rotation, c.rotation) << "seed " << seed;
      EXPECT_LT(baseline, c.baseline) << "seed " << seed;
    }
  }
}

TEST(PoseSearch, DepthSearchFindsThePoseAndTheDistance) {
  const struct {
    uint32_t seed;
    int pairs;
    double noise, wrong;
  } cases[] = {{4, 200, 0, 0}, {12, 100, 0.1 * kDegree, 0.2}};
  for (const auto& sc : cases) {
    const uint32_t seed = sc.seed;
    PairFixture f(Scene(seed, sc.pairs, sc.noise, sc.wrong), false, true);
    f.match->search_c.Run(true);
    const PanoLinkParams& q = f.match->params;
    const double rotation = f.RotationError(q) / kDegree;
    const double baseline = f.BaselineError(q) / kDegree;
    // The relative error of the distance: 2.02 found for a true 2.00 gives 0.01, which is the
    // bound below, one percent.
    const double spacing = q.spacing / f.scene.distance - 1;
    std::printf("search C seed %u: rotation %.4f deg, baseline %.4f deg, spacing %+.4f%% of %.3f m\n", seed, rotation,
                baseline, spacing * 100, f.scene.distance);
    EXPECT_LT(rotation, sc.noise > 0 ? 0.3 : 0.15) << "seed " << seed;
    EXPECT_LT(baseline, sc.noise > 0 ? 0.6 : 0.4) << "seed " << seed;
    EXPECT_LT(std::fabs(spacing), 0.01) << "seed " << seed;
    // The depth search marks the link with mode 2, whereas search A leaves it at 0.
    EXPECT_EQ(q.mode, 2);
    EXPECT_EQ(q.best_spacing, q.spacing);
  }
}

// Before its refine pass the depth search sets aside the pairs whose
// residual after the first pass exceeds 0.0245^2 (at most three quarters,
// leaving four): on a scene with wrong pairs and direction noise of 0.8
// degrees, the pairs left are exactly those at or below that limit, and
// many of the set-aside ones lie below 0.06^2, the limit of the searches
// without depth.
TEST(PoseSearch, DepthSearchSetsAsideThePairsAboveItsLimitBeforeRefining) {
  const testsupport::PairSceneOptions scene = Scene(12, 100, 0.8 * kDegree, 0.2);
  PairFixture first(scene, false, true);
  // Stopping after the first pass leaves on each pair the residual that the refine pass would use
  // to choose. The second fixture is built from the same options, so its pairs can be compared
  // with these.
  first.match->search_c.Run(false);
  std::set<std::pair<double, double>> within;
  int between = 0;
  const double limit = 0.0245 * 0.0245;
  for (const auto& p : first.match->Pairs()) {
    // The two fixtures hold separate pair objects, so a pair is recognised by the x and y of its
    // first direction and not by its pointer.
    if (p->residual <= limit) within.insert({p->dir[0].x, p->dir[0].y});
    between += p->residual > limit && p->residual <= 0.06 * 0.06;
  }
  const size_t count = first.match->Pairs().size();
  // With fewer than a quarter of the pairs within the limit, the cap would hold back some removals
  // and the kept set would no longer equal this one.
  ASSERT_GE(within.size(), count / 4);  // the three-quarter cap does not bind
  ASSERT_LT(within.size(), count);
  // At least one pair must lie between the two limits, 0.00060025 and 0.0036; otherwise the test
  // could not tell the depth search's limit from the wider one.
  ASSERT_GT(between, 0);

  PairFixture refined(scene, false, true);
  refined.match->search_c.Run(true);
  std::set<std::pair<double, double>> kept;
  for (const auto& p : refined.match->Pairs()) kept.insert({p->dir[0].x, p->dir[0].y});
  EXPECT_EQ(kept, within);
  EXPECT_EQ(refined.match->Removed().size(), count - within.size());
}

// The line-levelled model's true yaws and pitch: each node's levelled view of
// the horizontal baseline turned onto +x, then the baseline's elevation.
struct LineTruth {
  double yawA, yawB, pitch;
};
// Works from the scene's own poses, without any search result, so it can serve as the reference
// for search B. The baseline must have a horizontal part, since h is a divisor. For d = (3, 4,
// 0.5), h is 5, the level direction is (0.6, 0.8, 0) and the pitch is atan(0.1), about 0.0997.
LineTruth TrueLinePose(const PairFixture& f) {
  const auto& p = f.scene.poses;
  const double d[3] = {p[1].position[0] - p[0].position[0], p[1].position[1] - p[0].position[1],
                       p[1].position[2] - p[0].position[2]};
  const double h = std::sqrt(d[0] * d[0] + d[1] * d[1]);
  const double level[3] = {d[0] / h, d[1] / h, 0};
  double yaw[2];
  const PanoNode* nodes[2] = {&f.a, &f.b};
  for (int k = 0; k < 2; ++k) {
    const double* m = f.scene.rotation[k];
    // Multiplies by the transpose of the row-major rotation, which takes the direction from the
    // scene's frame into the node's. The terms with m[6] to m[8] are left out because level[2] is
    // zero.
    const Vec3 seen(m[0] * level[0] + m[3] * level[1], m[1] * level[0] + m[4] * level[1],
                    m[2] * level[0] + m[5] * level[1]);
    const Vec3 levelled = LevelVector(seen, nodes[k]->levelling_direction);
    // The yaw undoes the angle at which the baseline is seen: a levelled direction at 0.3 needs a
    // yaw of -0.3 to land on +x.
    yaw[k] = -std::atan2(levelled.y, levelled.x);
  }
  return {yaw[0], yaw[1], std::atan2(d[2], h)};
}

TEST(PoseSearch, LineSearchFindsYawsAndPitchAndTheLinkAdoptsThem) {
  for (uint32_t seed : {6u, 7u}) {
    PairFixture f(Scene(seed, 200), true);
    f.match->search_a.Run(true);
    // The refine pass of search A may have set pairs aside; they are brought back so that search B
    // works on the full list. Search A runs first because its pose is what AdoptLinePose later
    // compares with the line-levelled one.
    f.match->RestorePairs();
    f.match->search_b.Run();
    // A reference, so q shows each later change to the link, while before and adopted below are
    // copies that keep their moment.
    const PanoLinkParams& q = f.match->params;
    const LineTruth truth = TrueLinePose(f);
    // Yaws can differ by a full turn and still be equal, so their differences are wrapped. The
    // pitch lies within a quarter turn of zero and needs no wrapping.
    const double errors[3] = {std::fabs(WrapToPi(q.yaw_a.angle - truth.yawA)) / kDegree,
                              std::fabs(WrapToPi(q.yaw_b.angle - truth.yawB)) / kDegree,
                              std::fabs(q.pitch.angle - truth.pitch) / kDegree};
    std::printf("search B seed %u: yaw a %.4f deg, yaw b %.4f deg, pitch %.4f deg\n", seed, errors[0], errors[1],
                errors[2]);
    for (double e : errors) EXPECT_LT(e, 0.3) << "seed " << seed;
    EXPECT_EQ(q.best_yaw_a, q.yaw_a.angle);
    EXPECT_EQ(q.best_pitch, q.pitch.angle);

    // The pose of search A agrees with the line-levelled one: adopted.
    const PanoLinkParams before = q;
    ASSERT_TRUE(f.match->AdoptLinePose(0.02)) << "seed " << seed;
    const PanoLinkParams adopted = q;
    // Shows that adoption really replaced the pose of search A, so the checks after it are not
    // passing on the old values.
    EXPECT_NE(adopted.rot_0.angle, before.rot_0.angle);
    EXPECT_EQ(adopted.best_rot_0, adopted.rot_0.angle);
    EXPECT_EQ(adopted.best_tilt_y0, adopted.tilt_y0.angle);
    EXPECT_EQ(adopted.tilt_y0_neg.angle, -adopted.tilt_y0.angle);
    EXPECT_LT(f.RotationError(q) / kDegree, 0.3);
    EXPECT_LT(f.BaselineError(q) / kDegree, 0.6);

    // Each value in turn 0.05 off, and a yaw 4 radians off (-2.28 once
    // wrapped): refused, nothing changed.
    struct Off {
      AngleSinCos PanoLinkParams::*field;
      double by;
    } offs[] = {{&PanoLinkParams::rot_0, 0.05},   {&PanoLinkParams::rot_1, -0.05}, {&PanoLinkParams::tilt_x0, 0.05},
                {&PanoLinkParams::tilt_x1, 0.05}, {&PanoLinkParams::tilt_y0, 0.05}, {&PanoLinkParams::rot_0, 4.0}};
    for (const Off& off : offs) {
      // Start again from the adopted pose, so that just one value is off in each case.
      f.match->params = adopted;
      AngleSinCos& field = f.match->params.*off.field;
      // The whole AngleSinCos is rebuilt from the new angle, not just its angle member, so that
      // what it derives from the angle stays in step. The 4.0 case wraps to 4 - 2 pi = -2.28,
      // which a comparison without the absolute value would wrongly find below 0.02.
      field = AngleSinCos(field.angle + off.by);
      // Taken after the offset was applied: a refusal must leave the offset value standing, not
      // put the adopted one back.
      const PanoLinkParams moved = f.match->params;
      EXPECT_FALSE(f.match->AdoptLinePose(0.02)) << off.by;
      EXPECT_EQ(f.match->params.rot_0.angle, moved.rot_0.angle);
      EXPECT_EQ(f.match->params.rot_1.angle, moved.rot_1.angle);
      EXPECT_EQ(f.match->params.tilt_x0.angle, moved.tilt_x0.angle);
      EXPECT_EQ(f.match->params.tilt_x1.angle, moved.tilt_x1.angle);
      EXPECT_EQ(f.match->params.tilt_y0.angle, moved.tilt_y0.angle);
      EXPECT_EQ(f.match->params.best_rot_0, moved.best_rot_0);
    }
    // 0.01 off is within the limit; any pose is within the largest double.
    f.match->params = adopted;
    f.match->params.rot_1 = AngleSinCos(adopted.rot_1.angle + 0.01);
    EXPECT_TRUE(f.match->AdoptLinePose(0.02));
    f.match->params.rot_0 = AngleSinCos(adopted.rot_0.angle + 2.0);
    EXPECT_TRUE(f.match->AdoptLinePose(std::numeric_limits<double>::max()));
    // The adopted rotation comes from the line-levelled yaws and pitch and not from the pose it
    // replaces, so the offset of 2 radians disappears.
    EXPECT_NEAR(f.match->params.rot_0.angle, adopted.rot_0.angle, 1e-12);
  }
}

TEST(PoseSearch, FirstLevelsHoldTheirGrids) {
  PairFixture f(Scene(8, 6), true);
  PoseSearchA& a = f.match->search_a;
  a.BeginPass(a.FirstPass());
  ASSERT_EQ(a.Levels().size(), 1u);
  // 5145 is 15 values of p[0] times 343 combinations of the others, with p[4] held at a single
  // value.
  EXPECT_EQ(a.Levels()[0]->candidates.size(), 5145u);
  EXPECT_EQ(a.Levels()[0]->active, 5145);
  EXPECT_EQ(a.LevelCounter(), 1);
  // The 15 values from -7 pi / 8 to 7 pi / 8 are pi / 8 apart. Twice that step is 0.785, above the
  // ceiling of 0.7.
  EXPECT_DOUBLE_EQ(a.LevelCap(), 0.7);  // 2 pi / 8 clamped
  // p0 from -7 pi / 8 to 7 pi / 8, p4 only 0.
  std::set<double> p0, p4;
  for (const auto* c : a.Levels()[0]->candidates) p0.insert(c->p[0]), p4.insert(c->p[4]);
  ASSERT_EQ(p0.size(), 15u);
  EXPECT_NEAR(*p0.begin(), -7 * kPi / 8, 1e-12);
  EXPECT_NEAR(*p0.rbegin(), 7 * kPi / 8, 1e-12);
  ASSERT_EQ(p4.size(), 1u);
  EXPECT_NEAR(*p4.begin(), 0, 1e-15);
  // Ends the pass and empties its levels, so everything read from the candidates has to come
  // before this call.
  a.ApplyBest();

  PoseSearchC& c = f.match->search_c;
  c.BeginPass(c.FirstPass());
  // Nine times the 5145 cells of search A, as this search has a sixth parameter.
  EXPECT_EQ(c.Levels()[0]->candidates.size(), 46305u);
  EXPECT_DOUBLE_EQ(c.LevelCap(), 0.7);
  c.ApplyBest();

  PoseSearchB& b = f.match->search_b;
  // Search B takes its yaws from this list, so it is built before the first pass begins. The range
  // checked below is half open: -pi may occur, pi may not.
  b.BuildYawList();
  ASSERT_EQ(b.YawList().size(), 8u);
  for (double y : b.YawList()) EXPECT_TRUE(y >= -kPi && y < kPi) << y;
  b.BeginPass(b.FirstPass());
  EXPECT_EQ(b.Levels()[0]->candidates.size(), 3720u);
  b.ApplyBest();
}

TEST(PoseSearch, YawListPairsThePrincipalDirections) {
  PairFixture f(Scene(8, 6));
  // Each direction of a is paired with each of b as a minus b, and each difference is followed by
  // its opposite. So 0.5 - 1.0 gives -0.5 and pi - 0.5, while 2.0 - 1.0 gives 1.0 and, as 1.0 + pi
  // leaves the range, 1.0 - pi.
  const double a[2] = {0.5, 2.0}, b[2] = {1.0, 3.0};
  for (int i = 0; i < 2; ++i) {
    f.a.line_directions[1][i + 1].direction = {a[i], kPi / 2};
    f.b.line_directions[1][i + 1].direction = {b[i], kPi / 2};
  }
  f.match->search_b.BuildYawList();
  const double want[8] = {-0.5, kPi - 0.5, -2.5, kPi - 2.5, 1.0, 1.0 - kPi, -1.0, kPi - 1.0};
  ASSERT_EQ(f.match->search_b.YawList().size(), 8u);
  for (int i = 0; i < 8; ++i) EXPECT_NEAR(f.match->search_b.YawList()[static_cast<size_t>(i)], want[i], 1e-12) << i;
}

TEST(PoseSearch, RefinePassesCentreOnTheBestValues) {
  PairFixture f(Scene(8, 6), true);
  PanoLinkParams& q = f.match->params;
  q.best_rot_0 = 0.4, q.best_rot_1 = -1.0, q.best_tilt_y0 = 0.02, q.best_tilt_x0 = 0.05, q.best_tilt_x1 = -0.03;
  q.best_spacing = 2.25;
  q.best_yaw_a = 1.5, q.best_yaw_b = 0.5, q.best_pitch = -0.1;
  // The search works on differences and sums: rot_1 - rot_0 = -1.4, rot_0 + rot_1 = -0.6, tilt_x1
  // - tilt_x0 = -0.08 and their sum 0.02, with tilt_y0 taken as it is. The sixth centre, 1.5, is
  // the square root of the best spacing 2.25.
  const double centre[6] = {-1.4, -0.6, 0.02, -0.08, 0.02, 1.5};
  const double width[6] = {kPi / 32, kPi / 4, kPi / 32, kPi / 16, kPi / 4, 0.15};
  const SearchPass<5> a = f.match->search_a.RefinePass();
  const SearchPass<6> c = f.match->search_c.RefinePass();
  for (int i = 0; i < 6; ++i) {
    if (i < 5) {
      EXPECT_NEAR(a.min[i], centre[i] - width[i], 1e-15) << i;
      EXPECT_NEAR(a.max[i], centre[i] + width[i], 1e-15) << i;
      EXPECT_EQ(a.first[i], 4);
    }
    EXPECT_NEAR(c.min[i], centre[i] - width[i], 1e-15) << i;
    EXPECT_NEAR(c.max[i], centre[i] + width[i], 1e-15) << i;
    EXPECT_EQ(c.first[i], 4);
  }
  EXPECT_EQ(std::vector<int>(a.kept, a.kept + a.keptCount), (std::vector<int>{16, 16, 8, 8, 8}));
  EXPECT_EQ(std::vector<int>(c.kept, c.kept + c.keptCount), (std::vector<int>{16, 8, 8, 8, 8}));
  const SearchPass<3> b = f.match->search_b.RefinePass();
  // RefinePass replaces the yaw list by the single difference yaw b minus yaw a, 0.5 - 1.5 = -1.0.
  // The second parameter is centred on their sum, 2.
  EXPECT_EQ(f.match->search_b.YawList(), std::vector<double>{-1.0});
  EXPECT_NEAR(b.min[1], 2 - kPi / 4, 1e-15);
  EXPECT_NEAR(b.max[2], -0.1 + kPi / 32, 1e-15);
  EXPECT_EQ(b.first[0], 0);
  EXPECT_EQ(std::vector<int>(b.kept, b.kept + b.keptCount), (std::vector<int>{64, 64, 32, 32, 32}));
}

TEST(PoseSearch, CapsShrinkWithTheGridToTheirFloors) {
  PairFixture f(Scene(8, 6));
  PoseSearchA& a = f.match->search_a;
  PoseSearchC& c = f.match->search_c;
  a.BeginPass(a.FirstPass());
  c.BeginPass(c.FirstPass());
  const int two5[5] = {2, 2, 2, 2, 2}, two6[6] = {2, 2, 2, 2, 2, 2};
  for (int level = 2; level <= 12; ++level) {
    a.Subdivide(two5);
    c.Subdivide(two6);
    const double larger = std::max(a.Range(0).step, a.Range(2).step);
    // The cap is twice the larger step, held between a floor and 0.7. At a step of 0.02 twice the
    // step is 0.04: search A is raised to its floor of 0.06, while search C still uses 0.04.
    EXPECT_DOUBLE_EQ(a.LevelCap(), std::min(0.7, std::max(0.06, 2 * larger))) << level;
    EXPECT_DOUBLE_EQ(c.LevelCap(), std::min(0.7, std::max(0.0245, 2 * larger))) << level;
    if (larger < 0.03) {
      EXPECT_EQ(a.LevelCap(), 0.06);
    }
    if (larger < 0.01225) {
      EXPECT_EQ(c.LevelCap(), 0.0245);
    }
  }
  // The checks inside the loop depend on the step being small enough; these two make sure that
  // both floors were reached.
  EXPECT_EQ(a.LevelCap(), 0.06);
  EXPECT_EQ(c.LevelCap(), 0.0245);
  a.ApplyBest();
  c.ApplyBest();
}

TEST(PoseSearch, LevelsScoreEachCellOnceAndLeaveTheRange) {
  PairFixture f(Scene(9, 6));
  PoseSearchA& a = f.match->search_a;
  a.BeginPass(a.FirstPass());
  // Leaves the best 64 candidates of the first level active and expands only those into the next.
  a.NextLevel(64);
  const auto& parent = *a.Levels()[0];
  const auto& child = *a.Levels()[1];
  EXPECT_EQ(parent.active, 64);
  // The children: the union of the kept parents' 3^5 neighbourhoods.
  std::set<std::vector<long>> cells;
  int kept = 0;
  for (const auto* p : parent.candidates) {
    if (!p->active) continue;
    ++kept;
    long centre[5];
    // The ranges now describe the child level, so a parent's position is turned into an index on
    // the finer grid. Rounding takes out the floating-point error, so equal cells compare equal.
    for (int i = 0; i < 5; ++i) centre[i] = std::lround((p->p[i] - a.Range(i).min) / a.Range(i).step);
    for (int n = 0; n < 243; ++n) {
      std::vector<long> cell(5);
      // The base-3 digits of n are the offsets: n = 5 has the digits 2, 1, 0, 0, 0 and gives +1,
      // 0, -1, -1, -1. Indices may be negative, since cells outside the range count as well.
      for (int i = 0, m = n; i < 5; ++i, m /= 3) cell[static_cast<size_t>(i)] = centre[i] + m % 3 - 1;
      cells.insert(cell);
    }
  }
  EXPECT_EQ(kept, 64);
  EXPECT_LT(cells.size(), 64u * 243u);  // neighbourhoods overlap
  // Equal to the size of the union, so a cell shared by several parents appears once. The loop
  // below confirms it from the candidates themselves.
  EXPECT_EQ(child.candidates.size(), cells.size());
  std::set<std::vector<long>> seen;
  for (const auto* c : child.candidates) {
    std::vector<long> cell(5);
    for (int i = 0; i < 5; ++i) cell[static_cast<size_t>(i)] = std::lround((c->p[i] - a.Range(i).min) / a.Range(i).step);
    EXPECT_TRUE(seen.insert(cell).second);
  }
  // The best is the lowest score, the earlier one on ties.
  for (const auto* c : child.candidates) EXPECT_GE(c->score, child.best_score);

  // A centre on the edge of the ranges: its cells below min are scored too.
  SearchLevel<5> edge;
  double centre[5];
  // Around the lower corner each parameter takes the steps -1, 0 and +1. With the first fixed at
  // -1 the other four give 3^4 = 81 cells, the number counted at the end.
  for (int i = 0; i < 5; ++i) centre[i] = a.Range(i).min;
  ASSERT_TRUE(a.ExpandCentre(edge, centre, 0.7));
  EXPECT_EQ(edge.candidates.size(), 243u);
  int below = 0;
  for (const auto* c : edge.candidates) {
    if (c->p[0] >= a.Range(0).min) continue;
    ++below;
    // Its score is the pairs' residual sum under its pose.
    PanoLinkParams& q = f.match->params;
    // Turns the search parameters back into the link's angles, the inverse of the differences and
    // sums. With p[0] = -1.4 and p[1] = -0.6 this gives rot_0 = 0.4 and rot_1 = -1.0.
    q.rot_0 = AngleSinCos((c->p[1] - c->p[0]) / 2);
    q.rot_1 = AngleSinCos((c->p[0] + c->p[1]) / 2);
    q.SetTiltY(c->p[2]);
    q.tilt_x0 = AngleSinCos((c->p[4] - c->p[3]) / 2);
    q.tilt_x1 = AngleSinCos((c->p[3] + c->p[4]) / 2);
    f.match->RotatePairs();
    // The pairs have to be rotated under the new pose before they are scored, and the cap must be
    // the 0.7 given to ExpandCentre, or the sums would not be equal to the last bit.
    f.match->ScorePairsEpipolar(0.7);
    EXPECT_GT(c->score, 0);
    EXPECT_EQ(c->score, f.match->score_sum);
  }
  EXPECT_EQ(below, 81);
  // Cells already visited by this level are not scored again.
  SearchLevel<5> again;
  ASSERT_TRUE(a.ExpandCentre(again, centre, 0.7));
  EXPECT_TRUE(again.candidates.empty());
  a.ApplyBest();
}

TEST(PoseSearch, KeepLeavesTheLowestScoresActive) {
  std::vector<SearchCandidate<3>> store(10);
  SearchLevel<3> level;
  const double scores[10] = {5, 3, 9, 1, 7, 3, 8, 0, 6, std::numeric_limits<double>::quiet_NaN()};
  for (int i = 0; i < 10; ++i) {
    store[static_cast<size_t>(i)] = {{0, 0, 0}, scores[i], 1};
    level.candidates.push_back(&store[static_cast<size_t>(i)]);
  }
  // The four lowest are 0, 1 and both threes, which is why the result is gathered in a multiset.
  // The NaN score must not take a place, although it compares false with every number.
  level.Keep(4);
  EXPECT_EQ(level.active, 4);
  std::multiset<double> active;
  for (const auto* c : level.candidates)
    if (c->active) active.insert(c->score);
  EXPECT_EQ(active, (std::multiset<double>{0, 1, 3, 3}));
  // More places than candidates: all stay.
  for (auto& c : store) c.active = 1;
  level.Keep(25);
  for (const auto* c : level.candidates) EXPECT_EQ(c->active, 1);
  EXPECT_EQ(level.active, 10);
}

TEST(PoseSearch, ApplyingTheBestEndsThePassAndRewindsTheArena) {
  PairFixture f(Scene(10, 50));
  f.match->search_a.Run(false);
  EXPECT_TRUE(f.match->search_a.Levels().empty());
  // Rewinding sets the position back to the start but keeps the blocks, so the arena can hold more
  // than one block and still have a fill of 0.
  EXPECT_EQ(f.arena.CurrentBlock(), 0);
  EXPECT_EQ(f.arena.Fill(), 0);
  EXPECT_GT(f.arena.BlockCount(), 1);
  const PanoLinkParams& q = f.match->params;
  EXPECT_EQ(q.best_rot_0, q.rot_0.angle);
  EXPECT_EQ(q.best_tilt_x1, q.tilt_x1.angle);
  EXPECT_EQ(q.tilt_y0_neg.angle, -q.tilt_y0.angle);
  EXPECT_EQ(q.mode, 0);
  // The pairs are left scored without a cap under the applied pose.
  const double sum = f.match->score_sum;
  f.match->RotatePairs();
  f.match->ScorePairsEpipolar(10000);
  EXPECT_EQ(f.match->score_sum, sum);
  EXPECT_EQ(f.match->Pairs().size(), 50u);  // no refine: nothing set aside
}

TEST(PoseSearch, APassWithoutCellsLeavesTheLink) {
  PairFixture f(Scene(13, 20));
  f.match->search_a.Run(false);
  const PanoLinkParams found = f.match->params;
  // A NaN centre makes both ends of that parameter's range NaN, so the refine pass finds no cell
  // to score. The link must then keep the pose it had.
  f.match->params.best_tilt_y0 = std::numeric_limits<double>::quiet_NaN();
  f.match->search_a.RunPass(f.match->search_a.RefinePass());
  EXPECT_EQ(f.match->params.rot_0.angle, found.rot_0.angle);
  EXPECT_EQ(f.match->params.rot_1.angle, found.rot_1.angle);
  EXPECT_EQ(f.match->params.tilt_x1.angle, found.tilt_x1.angle);
  EXPECT_TRUE(f.match->search_a.Levels().empty());
  EXPECT_EQ(f.arena.Fill(), 0);
}

TEST(PoseSearch, AMatchWithoutPairsIsLeftAsItIs) {
  testsupport::PairSceneOptions o = Scene(11, 0);
  PairFixture f(o, true);
  // A value other than zero, so that a search resetting the pose would be noticed.
  f.match->params.rot_0 = AngleSinCos(0.3);
  f.match->search_a.Run(true);
  f.match->search_b.Run();
  f.match->search_c.Run(true);
  const PanoLinkParams& q = f.match->params;
  EXPECT_EQ(q.rot_0.angle, 0.3);
  EXPECT_EQ(q.rot_1.angle, 0);
  EXPECT_EQ(q.yaw_a.angle, 0);
  EXPECT_EQ(q.spacing, 2.0);
  // Still 0 after search C, which sets mode 2 when it finds a pose.
  EXPECT_EQ(q.mode, 0);
  // No block was ever allocated, so the searches turned back before building a level.
  EXPECT_EQ(f.arena.BlockCount(), 0);
}

}  // namespace
