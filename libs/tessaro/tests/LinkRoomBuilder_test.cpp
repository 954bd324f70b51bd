// The link room outline: wall directions, the ring of walls and the floor
// from the link points of generated box-room pairs, and the builder's
// fall-backs for weak or missing evidence.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <string>
#include <vector>

#include "libs/tessaro/LinkRoomBuilder.h"
#include "libs/tessaro/TessaroSettings.h"
#include "libs/tessaro/tests/PairFixture.h"

using namespace tessaro;

namespace {

// Feeds LinkRoomBuilder link points or lines whose outcome is known in advance and checks what it
// makes of them. Two tests run Build as a whole, on generated rooms and on a hand-placed pair of
// walls. The others call single stages and first supply what those need: levelled points for
// ScoreDirection and EstimateFloor, or directions, plane offsets and histograms for BuildWallRing.
// Index 0 of the plane offsets is the vertical, 1 and 2 are the wall directions.
constexpr double kLinkRoomBuilderPiValue = 3.141592653589793;

// The work folder of the test, the settings' own restored afterwards.
struct ScopedWorkFolder {
  // The setting belongs to a process-wide instance, so it is saved before being replaced. A folder
  // left by an earlier run is used again, since the mkdir result is ignored. The trailing slash
  // lets file names be appended directly.
  explicit ScopedWorkFolder(const std::string& name) : saved(TessaroSettings::Instance().work_folder) {
    path = ::testing::TempDir() + name + "/";
    ::mkdir(path.c_str(), 0755);
    TessaroSettings::Instance().work_folder = path;
  }
  // Runs even when an ASSERT leaves the test early. Only the setting is put back; the folder and
  // its files stay.
  ~ScopedWorkFolder() { TessaroSettings::Instance().work_folder = saved; }
  std::string saved, path;
};

// The horizontal angle of a link-frame vector after levelling by up.
double LevelledAngle(const Vec3& v, Point2 up) {
  const Vec3 l = LevelVector(v, up);
  return std::atan2(l.y, l.x);
}

// Distance of angle x from the nearest multiple of `period`.
double OffMultiple(double x, double period) {
  // Works for either sign: with a period of 90 degrees, -179 gives 179, remainder 89, and the
  // nearer multiple is 1 away.
  const double r = std::fmod(std::fabs(x), period);
  return std::min(r, period - r);
}

// A link of zero angles whose points are given in the model frame.
struct FlatLink {
  PanoNode a{"/nonexistent/a.pno"}, b{"/nonexistent/b.pno"};
  PanoMatch match{&a, &b};
  // Each ray is the point minus its camera, at x = -1 and x = 1. A point on the baseline would not
  // do, as its rays run along one line.
  void Point(double x, double y, double z) {
    ASSERT_NE(match.AddLinkPoint(VectorToSphere(Vec3(x + 1, y, z)), VectorToSphere(Vec3(x - 1, y, z))), nullptr);
  }
};

}  // namespace

TEST(LinkRoomBuilder, RectangularRoomGivesItsWallsRingAndFloor) {
  ScopedWorkFolder folder("room_builder");
  for (uint32_t seed : {3u, 4u, 5u}) {
    testsupport::PairSceneOptions o;
    o.seed = seed;
    o.pairs = 400;
    tessaro_test::PairFixture f(o, true);
    f.a.direction_weights[0] = 2, f.b.direction_weights[0] = 1;
    f.match->SetFromNodePoses();
    for (const auto& p : f.scene.pairs) f.match->AddLinkPoint({p.dirA[0], p.dirA[1]}, {p.dirB[0], p.dirB[1]});
    LinkModelBuffers buffers;
    LinkRoomBuilder builder(&buffers);
    builder.match = f.match.get();
    const Point2 up = builder.UpDirection();
    builder.Build(up);

    // The room's axes in the levelled model frame.
    const PanoLinkParams& q = f.match->params;
    auto linked = [&](const double* v) {
      return RotateYThenXNeg(RotateZ(Vec3(v[0], v[1], v[2]), q.rot_0), q.tilt_x0, q.tilt_y0);
    };
    const Vec3 roomX = LevelVector(linked(f.scene.axes[0][1]), up);
    const Vec3 roomY = LevelVector(linked(f.scene.axes[0][2]), up);
    const Vec3 roomUp = LevelVector(linked(f.scene.axes[0][0]), up);
    EXPECT_GT(roomUp.z, std::cos(0.01)) << "seed " << seed;
    const double roomAngle = std::atan2(roomX.y, roomX.x);
    const double a1 = LevelledAngle(builder.directions[1], {0, 0});
    const double a2 = LevelledAngle(builder.directions[2], {0, 0});
    // The builder may take either room axis, in either sense, as its first direction, so quarter
    // turns do not count as error.
    EXPECT_LT(OffMultiple(a1 - roomAngle, kLinkRoomBuilderPiValue / 2), 0.5 * tessaro_test::kDegree) << "seed " << seed;
    EXPECT_LT(OffMultiple(a2 - roomAngle, kLinkRoomBuilderPiValue / 2), 0.5 * tessaro_test::kDegree) << "seed " << seed;
    EXPECT_GT(OffMultiple(a1 - a2, kLinkRoomBuilderPiValue), 80 * tessaro_test::kDegree) << "seed " << seed;
    std::printf("seed %u wall directions off the room's by %.4f and %.4f degrees\n", seed,
                OffMultiple(a1 - roomAngle, kLinkRoomBuilderPiValue / 2) / tessaro_test::kDegree,
                OffMultiple(a2 - roomAngle, kLinkRoomBuilderPiValue / 2) / tessaro_test::kDegree);

    // Eight lines, four per direction, each cut by the four crossing lines into three bounded
    // pieces: 8 * 3 = 24.
    EXPECT_EQ(builder.walls.size(), 24u);
    std::vector<int> ring;
    ASSERT_TRUE(CollectRing(builder.walls, builder.first_wall, &ring)) << "seed " << seed;
    ASSERT_EQ(ring.size(), 4u) << "seed " << seed;

    // Half the baseline is the unit; the middle of the baseline the origin.
    const double unit = f.scene.distance / 2;
    double mid[3];
    for (int i = 0; i < 3; ++i) mid[i] = (f.scene.poses[0].position[i] + f.scene.poses[1].position[i]) / 2;
    const testsupport::SyntheticRoom& room = o.room;
    for (int index : ring) {
      const WallSegment& w = builder.walls[static_cast<size_t>(index)];
      // The wall's foot and the room face it stands for.
      const Vec3 foot(-w.plane.d * w.plane.n.x, -w.plane.d * w.plane.n.y, 0);
      // The larger coordinate tells which pair of faces the wall belongs to, and its sign picks
      // max or min: a foot at (2, 0.01) along the room axes is compared with the x max face.
      const double alongX = foot.x * roomX.x + foot.y * roomX.y;
      const double alongY = foot.x * roomY.x + foot.y * roomY.y;
      const bool xFace = std::fabs(alongX) > std::fabs(alongY);
      const double got = xFace ? alongX : alongY;
      const int axis = xFace ? 0 : 1;
      const double want = ((got > 0 ? room.max[axis] : room.min[axis]) - mid[axis]) / unit;
      EXPECT_NEAR(got, want, 0.05 * std::fabs(want)) << "seed " << seed << " wall " << index;
      std::printf("seed %u wall %d: %.4f, true %.4f\n", seed, index, got, want);
    }
    const double scale = f.match->plan_scale;
    const double trueFloor = (room.min[2] - mid[2]) / unit;
    std::printf("seed %u floor %.4f scaled, true %.4f scaled\n", seed, builder.floor * scale, trueFloor * scale);
    // The builder's floor lies 0.2 scaled units below the real one, so both sides are compared in
    // scaled units.
    EXPECT_NEAR(builder.floor * scale, trueFloor * scale - 0.2, 0.02) << "seed " << seed;
    // A horizontal plane is z + d = 0: -50 is a ceiling at z = 50, and -floor puts the lower plane
    // at the floor.
    EXPECT_EQ(builder.plane_offsets[0][0], -50);
    EXPECT_EQ(builder.plane_offsets[0][1], -builder.floor);
  }
}

TEST(LinkRoomBuilder, WeakCrossEvidenceFallsBackToThePerpendicular) {
  ScopedWorkFolder folder("room_perpendicular");
  // Two parallel walls along a direction 0.3 rad from the baseline and
  // nothing across them.
  FlatLink link;
  const double a = 0.3;
  const Vec3 n(std::cos(a), -std::sin(a), 0), t(std::sin(a), std::cos(a), 0);
  for (int side = -1; side <= 1; side += 2) {
    for (int i = 0; i < 40; ++i) {
      // 7 and 40 share no factor, so the 40 heights from -1 to 1 each occur once, out of step with
      // the position along the wall.
      const double s = -3 + 6.0 * i / 39, z = -1 + 2.0 * ((i * 7) % 40) / 39;
      link.Point(side * 3 * n.x + s * t.x, side * 3 * n.y + s * t.y, z);
    }
  }
  LinkModelBuffers buffers;
  LinkRoomBuilder builder(&buffers);
  builder.match = &link.match;
  builder.Build({0, 0});
  const double a1 = -std::atan2(builder.directions[1].y, builder.directions[1].x);
  // Directions lie on 1024 steps over half a turn, with y negated. 0.3 rad is 97.8 steps, so the
  // nearest is 98; the last modulo brings a rounded-up 1024 back to 0.
  const int i0 = static_cast<int>(std::lround(std::fmod(a1 + 2 * kLinkRoomBuilderPiValue, kLinkRoomBuilderPiValue) * 1024 / kLinkRoomBuilderPiValue)) % 1024;
  EXPECT_NEAR(a1, a, 1.5 * kLinkRoomBuilderPiValue / 1024);
  // 512 steps are a quarter turn: step 98 leads to 610. The fall-back must be exactly this step,
  // not a weak maximum near it.
  const int i1 = (i0 + 512) % 1024;
  EXPECT_DOUBLE_EQ(builder.directions[2].x, std::cos(i1 * kLinkRoomBuilderPiValue / 1024));
  EXPECT_DOUBLE_EQ(builder.directions[2].y, -std::sin(i1 * kLinkRoomBuilderPiValue / 1024));
  // Across the walls nothing qualifies: both far placeholders.
  EXPECT_DOUBLE_EQ(builder.plane_offsets[2][0] * link.match.plan_scale, -40);
  // Index 0 is the positive side and holds -40 for a wall at 40, index 2 the negative side. The
  // placeholders are fixed in scaled units, hence the factor.
  EXPECT_DOUBLE_EQ(builder.plane_offsets[2][2] * link.match.plan_scale, 40);
}

TEST(LinkRoomBuilder, SidesWithoutAPeakTakeThePlaceholders) {
  const struct {
    const char* what;
    bool plus, minus;
  } cases[] = {{"no points", false, false}, {"a wall ahead only", true, false}, {"a wall behind only", false, true}};
  for (const auto& c : cases) {
    FlatLink link;
    for (int i = 0; i < 60; ++i) {
      const double y = -3 + 6.0 * i / 59, z = -1 + 2.0 * ((i * 11) % 60) / 59;
      if (c.plus) link.Point(2.5, y, z);
      if (c.minus) link.Point(-2.5, y, z);
    }
    // A few points near the middle keep the scale when one wall is there.
    link.Point(0.2, 1.0, 0.1);
    link.match.LevelLinkPoints({0, 0});
    LinkModelBuffers buffers;
    LinkRoomBuilder builder(&buffers);
    builder.match = &link.match;
    const DirectionScore s = builder.ScoreDirection(0);
    if (c.plus) EXPECT_NEAR(s.positive, 2.5, 0.1) << c.what;
    else EXPECT_EQ(s.positive, 40) << c.what;
    if (c.minus) EXPECT_NEAR(s.negative, -2.5, 0.1) << c.what;
    else EXPECT_EQ(s.negative, -40) << c.what;
    // One wall is enough for a positive score; -2 marks a direction with nothing on either side.
    if (!c.plus && !c.minus) EXPECT_EQ(s.score, -2) << c.what;
    else EXPECT_GT(s.score, 0) << c.what;
  }
}

TEST(LinkRoomBuilder, FloorNeedsMoreThanTwelvePointsInRange) {
  const struct {
    int inRange;
    bool found;
  } cases[] = {{12, false}, {13, true}, {30, true}};
  for (const auto& c : cases) {
    FlatLink link;
    // Points far above the range never count.
    for (int i = 0; i < 5; ++i) link.Point(0.5 * i, 2, 4.5 + i);
    // With 12 in range the link holds 17 points in all, yet no floor is found, which shows that
    // the far ones are left out. Two in three lie at -1.2 and the rest climb from -0.3, so one
    // height stands out.
    for (int i = 0; i < c.inRange; ++i) {
      const bool floor = i % 3 != 2;
      link.Point(-2 + 0.3 * i, 1.5 + 0.1 * i, floor ? -1.2 : -0.5 + 0.1 * i);
    }
    link.match.LevelLinkPoints({0, 0});
    LinkModelBuffers buffers;
    LinkRoomBuilder builder(&buffers);
    builder.match = &link.match;
    const double floor = builder.EstimateFloor();
    if (!c.found) {
      EXPECT_EQ(floor, -0.1) << c.inRange;
    } else {
      EXPECT_NEAR(floor, -1.2 - 0.2, 1.0 / 256) << c.inRange;
    }
  }
}

TEST(LinkRoomBuilder, RingWallsOnOneLineMergeWithTheirSupports) {
  FlatLink link;
  LinkModelBuffers buffers;
  LinkRoomBuilder builder(&buffers);
  builder.match = &link.match;
  builder.up = {0, 0};
  builder.directions[1] = Vec3(1, 0, 0);
  builder.directions[2] = Vec3(0, 1, 0);
  const double offsets[4] = {-2, -50, 2, 50};  // x (or y) = 2, 50, -2, -50
  for (int d = 1; d <= 2; ++d)
    for (int k = 0; k < 4; ++k) builder.plane_offsets[d][k] = offsets[k];
  // Evidence on x = 2, x = -2, y = 50 and y = -2: the ring passes the far
  // line y = 50, so x = 2 and x = -2 each run through a corner.
  const int supported[] = {0, 2, 5, 6};
  for (int i = 0; i < LinkRoomBuilder::kLines; ++i) builder.histograms[i].assign(LinkRoomBuilder::kBins, 0.0f);
  // Histograms are numbered 4 * (d - 1) + k: 5 is direction 2, offset 1, the line y = 50. With 1
  // in every bin, a piece's support is the number of bins it spans.
  for (int i : supported) builder.histograms[i].assign(LinkRoomBuilder::kBins, 1.0f);
  builder.BuildWallRing(kLinkRoomBuilderPiValue / 2);
  EXPECT_EQ(builder.walls.size(), 24u);
  std::vector<int> ring;
  ASSERT_TRUE(CollectRing(builder.walls, builder.first_wall, &ring));
  ASSERT_EQ(ring.size(), 4u);
  double sum = 0;
  bool sawLongWall = false;
  for (int index : ring) {
    const WallSegment& w = builder.walls[static_cast<size_t>(index)];
    sum += w.support;
    if (w.plane.n.x == 1 && w.plane.d == -2) {
      sawLongWall = true;
      EXPECT_NEAR(w.start.y, -2, 1e-12);
      EXPECT_NEAR(w.end.y, 50, 1e-12);
      // Its two pieces: bins of -45 .. 45 and 45 .. 87.7 degrees.
      auto bin = [](double l) { return static_cast<int>(l / kTwoPi * 2048); };
      // The added turn keeps the start angle non-negative and below the end: 315 to 405 degrees,
      // about bins 1792 to 2304, 513 in all. The second piece spans bins 256 to 498, another 243.
      // The bin at 45 degrees counts in both, so the merged wall has about 756.
      const int b0 = bin(std::atan2(-2.0, 2.0) + kTwoPi), b1 = bin(std::atan2(2.0, 2.0) + kTwoPi);
      const int b2 = bin(std::atan2(2.0, 2.0)), b3 = bin(std::atan2(50.0, 2.0));
      EXPECT_NEAR(w.support, (b1 - b0 + 1) + (b3 - b2 + 1), 1e-9);
    }
  }
  EXPECT_TRUE(sawLongWall);
  // ring_score carries 2e-9 on top of the supports, more than the tolerance, so it is taken off.
  // Merging may neither drop nor repeat support.
  EXPECT_NEAR(sum, builder.ring_score - 2e-9, 1e-9);
}

TEST(LinkRoomBuilder, NoClosedRingWritesNoFiles) {
  ScopedWorkFolder folder("room_open");
  FlatLink link;
  LinkModelBuffers buffers;
  LinkRoomBuilder builder(&buffers);
  builder.match = &link.match;
  builder.up = {0, 0};
  builder.directions[1] = Vec3(1, 0, 0);
  builder.directions[2] = Vec3(0, 1, 0);
  // Every line of both directions the same: corners coincide, no start
  // wall's path comes back to it.
  for (int d = 1; d <= 2; ++d)
    for (int k = 0; k < 4; ++k) builder.plane_offsets[d][k] = -2;
  // Full evidence everywhere, so the missing ring comes from the geometry alone.
  for (int i = 0; i < LinkRoomBuilder::kLines; ++i) builder.histograms[i].assign(LinkRoomBuilder::kBins, 1.0f);
  builder.BuildWallRing(kLinkRoomBuilderPiValue / 2);
  EXPECT_FALSE(builder.HasRing());
  // Many starts meet at every end: three successors kept, the rest not
  // counted as predecessors either.
  int successors = 0, predecessors = 0;
  for (const WallSegment& w : builder.walls) {
    EXPECT_LE(w.successor_count, 3);
    successors += w.successor_count;
    predecessors += w.predecessor_count;
  }
  EXPECT_EQ(successors, predecessors);
  EXPECT_GT(successors, 0);
  // Both calls must cope with having no ring: the writer leaves neither a file nor words in the
  // buffer.
  builder.AddCaps();
  WriteLinkModels(buffers, link.match, builder.walls, builder.first_wall);
  struct stat st;
  EXPECT_NE(::stat((folder.path + "__0.dat").c_str(), &st), 0);
  EXPECT_TRUE(buffers.model[0].empty());
}

TEST(LinkRoomBuilder, UpDirectionWeighsTheNodesVerticals) {
  const struct {
    const char* what;
    double wA, wB;
    bool lines;
  } cases[] = {{"weights 2 and 1", 2, 1, true}, {"B only", 0, 1, true}, {"no verticals", 0, 0, false},
               {"zero weights", 0, 0, true}};
  for (const auto& c : cases) {
    testsupport::PairSceneOptions o;
    o.seed = 9;
    o.pairs = 10;
    tessaro_test::PairFixture f(o, c.lines);
    f.a.direction_weights[0] = c.wA, f.b.direction_weights[0] = c.wB;
    f.match->SetFromNodePoses();
    f.match->FinalizeLink();
    LinkModelBuffers buffers;
    LinkRoomBuilder builder(&buffers);
    builder.match = f.match.get();
    const Point2 up = builder.UpDirection();
    // With both weights zero a plain share wA / (wA + wB) would be 0 / 0; this catches a NaN
    // before the angle is compared.
    ASSERT_TRUE(std::isfinite(up.x) && std::isfinite(up.y)) << c.what;
    const PanoLinkParams& q = f.match->params;
    Vec3 want;
    if (c.wA + c.wB > 0) {
      const Vec3 vA = RotateYThenXNeg(RotateZ(f.a.line_directions[0][0].vector, q.rot_0), q.tilt_x0, q.tilt_y0);
      const Vec3 vB = RotateYThenXNeg(RotateZ(f.b.line_directions[0][0].vector, q.rot_1), q.tilt_x1, q.tilt_y0_neg);
      // Weights 2 and 1 give A's vertical 2/3 and B's 1/3; with B alone k is 0.
      const double k = c.wA / (c.wA + c.wB);
      want = Vec3((1 - k) * vB.x + k * vA.x, (1 - k) * vB.y + k * vA.y, (1 - k) * vB.z + k * vA.z);
    } else {
      // Without usable verticals the two zeniths count alike. The sum is left unnormalised, since
      // just its angle to up is compared.
      const Vec3& za = f.match->link_zenith_a;
      const Vec3& zb = f.match->link_zenith_b;
      want = Vec3(za.x + zb.x, za.y + zb.y, za.z + zb.z);
    }
    EXPECT_LT(tessaro_test::AngleBetween(SphereToVector(up), want), 1e-6) << c.what;
  }
}
