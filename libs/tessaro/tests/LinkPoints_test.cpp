// Link points: triangulation in the model frame (A at (-1, 0, 0), B at
// (1, 0, 0)), the mirror rule, the robust scale and the levelled and turned
// views.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "libs/tessaro/tests/PairFixture.h"

using namespace tessaro;

namespace {

double Length(const Vec3& v) { return std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z); }

Vec3 Unit(double x, double y, double z) {
  const double n = std::sqrt(x * x + y * y + z * z);
  return {x / n, y / n, z / n};
}

// Where the lines from A along a and from B along b cross, in the plane
// z = 0 (a.z = b.z = 0) or y = 0 (a.y = b.y = 0).
Vec3 Crossing(const Vec3& a, const Vec3& b) {
  const bool flat = a.z == 0 && b.z == 0;
  const double ay = flat ? a.y : a.z, by = flat ? b.y : b.z;
  // -1 + t a.x = 1 + s b.x, t ay = s by.
  const double t = 2 * by / (a.x * by - b.x * ay);
  return flat ? Vec3(-1 + t * a.x, t * a.y, 0) : Vec3(-1 + t * a.x, 0, t * a.z);
}

void ExpectNear(const Vec3& got, const Vec3& want, double tolerance, const char* what) {
  EXPECT_NEAR(got.x, want.x, tolerance) << what;
  EXPECT_NEAR(got.y, want.y, tolerance) << what;
  EXPECT_NEAR(got.z, want.z, tolerance) << what;
}

struct Link {
  PanoNode a{"/nonexistent/a.pno"}, b{"/nonexistent/b.pno"};
  PanoMatch match{&a, &b};

  PanoLinkPair* Rays(const Vec3& fromA, const Vec3& fromB) {
    PanoLinkPair* p = match.AddPair({0, 1}, {0, 1});
    p->linked[0] = fromA;
    p->linked[1] = fromB;
    return p;
  }
  // A link point at p under the link of zero angles.
  LinkPoint* Point(const Vec3& p) {
    return match.AddLinkPoint(VectorToSphere(Vec3(p.x + 1, p.y, p.z)), VectorToSphere(Vec3(p.x - 1, p.y, p.z)));
  }
};

TEST(LinkPoints, ExactPairsGiveTheRoomPointsInTheModelFrame) {
  for (uint32_t seed : {21u, 22u}) {
    testsupport::PairSceneOptions o;
    o.seed = seed;
    o.pairs = 300;
    tessaro_test::PairFixture f(o);
    f.match->SetFromNodePoses();
    const PanoLinkParams& q = f.match->params;
    double worst = 0;
    int made = 0;
    for (const auto& pair : f.scene.pairs) {
      LinkPoint* point = f.match->AddLinkPoint({pair.dirA[0], pair.dirA[1]}, {pair.dirB[0], pair.dirB[1]});
      ASSERT_NE(point, nullptr);
      ++made;
      // The room point as A sees it, in the link frame, scaled to baseline 2.
      const double s = std::sin(pair.dirA[1]);
      const Vec3 seen(std::cos(pair.dirA[0]) * s, std::sin(pair.dirA[0]) * s, std::cos(pair.dirA[1]));
      const Vec3 linked = RotateYThenXNeg(RotateZ(seen, q.rot_0), q.tilt_x0, q.tilt_y0);
      const double k = pair.depthA * 2 / f.scene.distance;
      const Vec3 want(linked.x * k - 1, linked.y * k, linked.z * k);
      worst = std::max(worst, Length(Vec3::Sub(point->pos, want)) / Length(want));
    }
    std::printf("link points seed %u: %d points, worst relative error %.3g\n", seed, made, worst);
    EXPECT_LT(worst, 1e-6) << "seed " << seed;
    EXPECT_EQ(f.match->LinkPoints().size(), f.scene.pairs.size());
  }
}

TEST(LinkPoints, EqualAnglesWeighBothRaysAlike) {
  // A point above the middle of the baseline; B's ray turned about the
  // baseline by phi: the two estimates' (y, z) directions are averaged.
  for (double phi : {0.0, 0.3, -0.8}) {
    Link link;
    Vec3 pos, posA, posB;
    ASSERT_TRUE(link.Rays(Unit(1, 0, 1), Unit(-1, std::sin(phi), std::cos(phi)))->Triangulate(&pos, &posA, &posB));
    ExpectNear(pos, {0, std::sin(phi) / 2, (1 + std::cos(phi)) / 2}, 1e-12, "pos");
  }
  // Nearer B than A: B's estimate weighs more, by sA / (sA + sB).
  {
    Link link;
    const double phi = 0.4;
    const double sA = std::sqrt(1.5 * 1.5 + 1), sB = std::sqrt(0.5 * 0.5 + 1);
    Vec3 pos, posA, posB;
    ASSERT_TRUE(
        link.Rays(Unit(1.5, 0, 1), Unit(-0.5, std::sin(phi), std::cos(phi)))->Triangulate(&pos, &posA, &posB));
    const double u = sB / (sA + sB);
    ExpectNear(pos, {0.5, (1 - u) * std::sin(phi), (1 - u) * std::cos(phi) + u}, 1e-12, "weighted");
  }
  // The turned rays: A's away from the baseline, B's towards it, by
  // (0.25 / max(|pos|, 0.5) + 1) 0.003.
  Link link;
  Vec3 pos, posA, posB;
  ASSERT_TRUE(link.Rays(Unit(1, 0, 1), Unit(-1, 0, 1))->Triangulate(&pos, &posA, &posB));
  const double d = (0.25 / 1 + 1) * 0.003;
  const double quarter = 3.141592653589793 / 4;
  ExpectNear(posA, Crossing({std::cos(quarter + d), 0, std::sin(quarter + d)}, Unit(-1, 0, 1)), 1e-12, "pos_a");
  ExpectNear(posB, Crossing(Unit(1, 0, 1), {-std::cos(quarter + d), 0, std::sin(quarter + d)}), 1e-12, "pos_b");
  // Both turns steepen a ray (B's towards +x, away from A): the mirror images.
  EXPECT_GT(posA.z, pos.z);
  EXPECT_NEAR(posA.x, -posB.x, 1e-12);
  EXPECT_NEAR(posA.z, posB.z, 1e-12);
}

TEST(LinkPoints, RaysTowardsOneSideThatMeetOnTheOtherAreMirrored) {
  const struct {
    Vec3 a, b;
  } cases[] = {
      {{std::cos(0.5), std::sin(0.5), 0}, {std::cos(0.3), std::sin(0.3), 0}},    // both towards +x
      {{-std::cos(0.3), std::sin(0.3), 0}, {-std::cos(0.5), std::sin(0.5), 0}},  // both towards -x
  };
  for (const auto& c : cases) {
    Link link;
    Vec3 pos, posA, posB;
    ASSERT_TRUE(link.Rays(c.a, c.b)->Triangulate(&pos, &posA, &posB));
    const Vec3 crossing = Crossing(c.a, c.b);
    EXPECT_LT(crossing.x * c.a.x, 0);  // the lines cross on the other side
    ExpectNear(pos, {-crossing.x, -crossing.y, 0}, 1e-12, "mirrored");
    EXPECT_GT(pos.x * c.a.x, 0);
  }
}

TEST(LinkPoints, RaysThatFixNoPointGiveNone) {
  Link link;
  EXPECT_EQ(link.match.AddLinkPoint({0.3, 1.0}, {0.3, 1.0}), nullptr);  // parallel
  EXPECT_TRUE(link.match.LinkPoints().empty());
  // A ray along the baseline cannot be turned about it.
  Vec3 pos, posA, posB;
  EXPECT_FALSE(link.Rays({1, 0, 0}, Unit(-1, 0, 1))->Triangulate(&pos, &posA, &posB));
  EXPECT_FALSE(link.Rays(Unit(1, 0, 1), {-1, 0, 0})->Triangulate(&pos, &posA, &posB));
  LinkPoint* p = link.Point({0, 0, 1});
  ASSERT_NE(p, nullptr);
  EXPECT_NEAR(p->distance, 1, 1e-9);
  EXPECT_EQ(p->scale, 1);
  EXPECT_NEAR(p->near_tolerance, 0.003 * std::sqrt(2.0), 1e-11);
  EXPECT_EQ(link.match.LinkPoints().size(), 1u);
}

TEST(LinkPoints, NormaliseTakesARobustNearDistance) {
  const struct {
    const char* what;
    std::vector<double> distances;
    double e;
  } cases[] = {
      {"one point", {0.8}, 0.8},
      {"two points", {3, 0.7}, 0.7},
      {"seven points", {3, 0.7, 5, 1.1, 2, 4, 6}, 0.7},
      {"a gap after the nearest few", {0.1, 0.2, 0.3, 1.0, 1.1, 1.2, 1.3, 1.4, 1.5, 1.6, 1.7, 1.8, 1.9, 2.0, 2.1, 2.2}, 1.2},
      {"no step small enough", {1, 2.1, 4.41, 9.261, 19.4481, 40.84101, 85.766121, 180.1088541}, 4.41},
  };
  for (const auto& c : cases) {
    Link link;
    std::vector<Vec3> before;
    for (size_t i = 0; i < c.distances.size(); ++i) {
      const double t = 0.3 + 0.2 * i;
      ASSERT_NE(link.Point({0, c.distances[i] * std::cos(t), c.distances[i] * std::sin(t)}), nullptr);
      before.push_back(link.match.LinkPoints().back()->pos);
    }
    link.match.NormaliseLinkPoints();
    const double scale = link.match.plan_scale;
    EXPECT_NEAR(scale, 2 / c.e, 1e-9 * scale) << c.what;
    EXPECT_EQ(link.match.plan_axes[0].x, -scale);
    EXPECT_EQ(link.match.plan_axes[1].y, scale);
    for (size_t i = 0; i < before.size(); ++i) {
      const LinkPoint& p = *link.match.LinkPoints()[i];
      EXPECT_EQ(p.scale, scale);
      ExpectNear(p.pos, {before[i].x * scale, before[i].y * scale, before[i].z * scale}, 1e-9 * scale, c.what);
      EXPECT_NEAR(p.distance, c.distances[i] * scale, 1e-8 * scale);
    }
    // Again: the current distances give the scale 1, and each point is
    // scaled against its recorded scale, back to where it was.
    link.match.NormaliseLinkPoints();
    EXPECT_NEAR(link.match.plan_scale, 1, 1e-9) << c.what;
    for (size_t i = 0; i < before.size(); ++i) {
      const LinkPoint& p = *link.match.LinkPoints()[i];
      EXPECT_EQ(p.scale, link.match.plan_scale);
      ExpectNear(p.pos, before[i], 1e-9 * c.distances[i], c.what);
    }
  }
}

TEST(LinkPoints, LevelledAndTurnedViews) {
  Link link;
  link.Point({0.5, 1.2, 0.4});
  link.Point({-2.0, -0.7, 1.1});
  link.match.NormaliseLinkPoints();
  const Point2 up{0.6, 0.05};
  link.match.LevelLinkPoints(up);
  for (const auto& p : link.match.LinkPoints()) {
    ExpectNear(p->levelled[0], LevelVector(p->pos, up), 0, "pos");
    ExpectNear(p->levelled[2], LevelVector(p->pos_b, up), 0, "pos_b");
  }
  ExpectNear(link.match.turned_plan_axes[1], LevelVector(link.match.plan_axes[1], up), 0, "axis");
  const double turn = 0.9;
  link.match.TurnLinkPoints(turn);
  std::vector<double> angles, spreads;
  for (const auto& p : link.match.LinkPoints()) {
    for (int i = 0; i < 3; ++i) ExpectNear(p->turned[i], RotateZ(p->levelled[i], AngleSinCos(turn)), 0, "turned");
    const double view = std::atan(0.1 * p->turned[0].x);
    EXPECT_EQ(p->view_angle, view);
    EXPECT_EQ(p->view_spread, std::max(std::fabs(std::atan(0.1 * p->turned[1].x) - view),
                                       std::fabs(std::atan(0.1 * p->turned[2].x) - view)) +
                                  0.003);
    angles.push_back(p->view_angle);
    spreads.push_back(p->view_spread);
  }
  ExpectNear(link.match.turned_plan_axes_2[0], RotateZ(link.match.turned_plan_axes[0], AngleSinCos(turn)), 0, "axis");
  // The x-only turn gives the same x values and views.
  link.match.TurnLinkPoints(0);
  link.match.TurnLinkPointsX(turn);
  for (size_t k = 0; k < link.match.LinkPoints().size(); ++k) {
    const LinkPoint& p = *link.match.LinkPoints()[k];
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(p.turned_x[i], RotateZ(p.levelled[i], AngleSinCos(turn)).x, 1e-15);
    EXPECT_NEAR(p.view_angle, angles[k], 1e-15);
    EXPECT_NEAR(p.view_spread, spreads[k], 1e-15);
  }
  ExpectNear(link.match.turned_plan_axes_2[0], RotateZ(link.match.turned_plan_axes[0], AngleSinCos(turn)), 0, "axis");
}

}  // namespace
