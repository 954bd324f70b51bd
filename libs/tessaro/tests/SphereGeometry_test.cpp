/*
 * Checks the sphere angle helpers, the vector rotations, the arc type LineArc and two small value
 * types against hand-worked numbers. Directions are pairs of longitude and polar angle: Unit turns
 * such a pair into the expected vector by its own formula, and ExpectNear compares component by
 * component. Round trips test the rotations, with separate quarter turns to fix the sense, since a
 * round trip would still pass with both signs swapped. MakeLine builds the input of the arc tests.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "libs/tessaro/LineArc.h"
#include "libs/tessaro/SmallTypes.h"
#include "libs/tessaro/SphereGeometry.h"

using namespace tessaro;

namespace {

constexpr double kSphereGeometryMathPi = 3.14159265358979323846;

Vec3 Unit(double lon, double polar) {
  return {std::cos(lon) * std::sin(polar), std::sin(lon) * std::sin(polar), std::cos(polar)};
}

void ExpectNear(const Vec3& a, const Vec3& b, double tolerance) {
  EXPECT_NEAR(a.x, b.x, tolerance);
  EXPECT_NEAR(a.y, b.y, tolerance);
  EXPECT_NEAR(a.z, b.z, tolerance);
}

// For the same input the wraps can differ by a whole turn: -pi stays -pi in the first and becomes
// +pi in the second. The input -7.0 needs one added turn for the first (-0.717) and two for the
// second (5.566).
TEST(SphereGeometry, WrapsKeepTheirOwnRanges) {
  struct Case {
    double in, toPi, toTwoPi;
  } cases[] = {
      {0, 0, 0},
      {1.5 * kSphereGeometryMathPi, -0.5 * kSphereGeometryMathPi, 1.5 * kSphereGeometryMathPi},
      {-1.5 * kSphereGeometryMathPi, 0.5 * kSphereGeometryMathPi, 0.5 * kSphereGeometryMathPi},
      {-0.5 * kSphereGeometryMathPi, -0.5 * kSphereGeometryMathPi, 1.5 * kSphereGeometryMathPi},
      {2.5 * kSphereGeometryMathPi, 0.5 * kSphereGeometryMathPi, 0.5 * kSphereGeometryMathPi},
      {-kSphereGeometryMathPi, -kSphereGeometryMathPi, kSphereGeometryMathPi},
      {-7.0, -7.0 + 2 * kSphereGeometryMathPi, -7.0 + 4 * kSphereGeometryMathPi},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(WrapToPi(c.in), c.toPi, 1e-12) << c.in;
    EXPECT_NEAR(WrapToTwoPi(c.in), c.toTwoPi, 1e-12) << c.in;
  }
  // FoldToPi works modulo pi, not 2 pi: -0.25 comes back as about 2.892, and a full turn plus 0.25
  // drops two periods.
  EXPECT_NEAR(FoldToPi(-0.25), kSphereGeometryMathPi - 0.25, 1e-15);
  EXPECT_NEAR(FoldToPi(2 * kSphereGeometryMathPi + 0.25), 0.25, 1e-12);
}

TEST(SphereGeometry, VectorToSphereFollowsTheDirectionArctangent) {
  // Longitudes are not negative here, so -y gives 1.5 pi. Where x and y are both zero the
  // longitude has no geometric meaning, yet 1.5 pi is pinned. For (1, 1, sqrt 2) the length is 2,
  // so the polar cosine is sqrt 2 / 2.
  struct Case {
    Vec3 v;
    double lon, polar;
  } cases[] = {
      {{1, 0, 0}, 0, kSphereGeometryMathPi / 2},
      {{0, 1, 0}, kSphereGeometryMathPi / 2, kSphereGeometryMathPi / 2},
      {{0, -1, 0}, 1.5 * kSphereGeometryMathPi, kSphereGeometryMathPi / 2},
      {{-1, 0, 0}, kSphereGeometryMathPi, kSphereGeometryMathPi / 2},
      {{0, 0, 0}, 1.5 * kSphereGeometryMathPi, 1.5 * kSphereGeometryMathPi},  // the zero vector
      {{0, 0, -1}, 1.5 * kSphereGeometryMathPi, kSphereGeometryMathPi},
      {{1, 1, std::sqrt(2.0)}, kSphereGeometryMathPi / 4, kSphereGeometryMathPi / 4},
      {{-1, -1, 0}, 1.25 * kSphereGeometryMathPi, kSphereGeometryMathPi / 2},
  };
  for (const Case& c : cases) {
    const Point2 d = VectorToSphere(c.v);
    EXPECT_NEAR(d.x, c.lon, 1e-9) << c.v.x << " " << c.v.y << " " << c.v.z;
    EXPECT_NEAR(d.y, c.polar, 1e-9) << c.v.x << " " << c.v.y << " " << c.v.z;
  }
}

TEST(SphereGeometry, TiltAndLevelUndoEachOther) {
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> lon(-kSphereGeometryMathPi, kSphereGeometryMathPi), polar(0, kSphereGeometryMathPi), unit(-1, 1);
  for (int i = 0; i < 200; ++i) {
    const Point2 d{lon(rng), polar(rng)};
    // The zenith goes to d, and back.
    ExpectNear(TiltVector(Vec3(0, 0, 1), d), Unit(d.x, d.y), 1e-9);
    ExpectNear(LevelVector(Unit(d.x, d.y), d), Vec3(0, 0, 1), 1e-9);
    // One draw a declaration: the order of a call's arguments is the compiler's.
    const double z = unit(rng), y = unit(rng), x = unit(rng);
    const Vec3 v(x, y, z);
    ExpectNear(LevelVector(TiltVector(v, d), d), v, 1e-9);
    // The Opposite variants must match the plain functions for the same d; they are not the
    // inverses.
    ExpectNear(TiltVectorOpposite(v, d), TiltVector(v, d), 1e-9);
    ExpectNear(LevelVectorOpposite(v, d), LevelVector(v, d), 1e-9);
    const AngleSinCos a(unit(rng) * 3), b(unit(rng) * 3);
    ExpectNear(RotateXThenYNeg(RotateYThenXNeg(v, a, b), a, b), v, 1e-9);
    ExpectNear(RotateZNeg(RotateZ(v, a), a), v, 1e-9);
    const Point2 p = Rotate2DNeg(Rotate2D({v.x, v.y}, a), a);
    EXPECT_NEAR(p.x, v.x, 1e-9);
    EXPECT_NEAR(p.y, v.y, 1e-9);
  }
}

TEST(SphereGeometry, RotationsTurnTheAxesTheirWay) {
  const AngleSinCos quarter(kSphereGeometryMathPi / 2);
  // In the last case the Y turn carries +z to +x, which the X turn leaves alone; with the turns
  // swapped the result would be (0, 1, 0).
  struct Case {
    Vec3 got, want;
  } cases[] = {
      {RotateZ(Vec3(1, 0, 0), quarter), Vec3(0, 1, 0)},
      {RotateZNeg(Vec3(1, 0, 0), quarter), Vec3(0, -1, 0)},
      {RotateY(Vec3(1, 0, 0), quarter), Vec3(0, 0, -1)},
      {RotateXNeg(Vec3(0, 1, 0), quarter), Vec3(0, 0, -1)},
      {RotateYThenXNeg(Vec3(0, 0, 1), quarter, quarter), Vec3(1, 0, 0)},
  };
  for (const Case& c : cases) ExpectNear(c.got, c.want, 1e-9);
  const AngleSinCos zero(0.0);
  EXPECT_EQ(zero.sine, 0.0);
  EXPECT_EQ(zero.cosine, 1.0);
}

// A line through two directions, its plane normal from their cross product.
LineArc MakeLine(Point2 a, Point2 b) {
  // The ends must be neither equal nor opposite, as the cross product would then vanish and leave
  // no length to divide by.
  const Vec3 u = Unit(a.x, a.y), v = Unit(b.x, b.y);
  Vec3 n(u.y * v.z - u.z * v.y, u.z * v.x - u.x * v.z, u.x * v.y - u.y * v.x);
  const double length = std::sqrt(n.x * n.x + n.y * n.y + n.z * n.z);
  const double normal[3] = {n.x / length, n.y / length, n.z / length};
  LineArc line;
  line.Init(normal, a, b, 3);
  return line;
}

TEST(LineArc, SteepnessAndExcessFromTheEnds) {
  // The expected arc excess is the angle between the ends less 0.04, held at 0: an angle of 1.0
  // gives 0.96, 0.7 gives 0.66 and 0.03 gives 0.
  struct Case {
    Point2 a, b;
    bool steep, notVertical;
    double steepExcess, arcExcess;
  } cases[] = {
      // On one meridian: vertical.
      {{0.5, 1.0}, {0.5, 2.0}, true, false, kSphereGeometryMathPi / 4, 1.0 - 0.04},
      // Along the horizon.
      {{0.2, kSphereGeometryMathPi / 2}, {0.9, kSphereGeometryMathPi / 2}, false, true, 0, 0.7 - 0.04},
      // 0.03 rad apart: no arc excess.
      {{1.0, 1.2}, {1.0, 1.23}, true, false, kSphereGeometryMathPi / 4, 0},
  };
  for (const Case& c : cases) {
    const LineArc line = MakeLine(c.a, c.b);
    EXPECT_EQ(line.steep, c.steep);
    EXPECT_EQ(line.notVertical, c.notVertical);
    EXPECT_NEAR(line.steepExcess, c.steepExcess, 1e-6);
    EXPECT_NEAR(line.arcExcess, c.arcExcess, 1e-6);
    EXPECT_EQ(line.index, 3);
    EXPECT_EQ(line.group, -1);
    EXPECT_EQ(line.weight, 1.0);
    EXPECT_GE(line.direction, 0);
    EXPECT_LT(line.direction, kSphereGeometryMathPi);
  }
  LineArc vertical = MakeLine({0.5, 1.0}, {0.5, 2.0});
  // A vertical line takes no reference: the 0.3 passed in leaves the flag false and the angle 0.
  vertical.SetReference(0.3);
  EXPECT_FALSE(vertical.nearReference);
  EXPECT_EQ(vertical.referenceAngle, 0);
}

TEST(LineArc, ReleveledByNoTiltKeepsThePlane) {
  LineArc line = MakeLine({0.2, 1.3}, {0.9, 1.5});
  std::vector<LinePoint> scratch;
  line.Relevel({0.0, 0.0}, AngleSinCos(0.0), scratch);
  ASSERT_EQ(scratch.size(), 2u);
  // The refitted normal may point to either side of the same plane, so only the size of the dot
  // product is compared.
  const double sign = line.normal[0] * line.fitNormal[0] + line.normal[1] * line.fitNormal[1] +
                      line.normal[2] * line.fitNormal[2];
  EXPECT_NEAR(std::fabs(sign), 1.0, 1e-9);
  EXPECT_NEAR(line.levelledEnds[0].x, line.ends[0].x, 1e-9);
}

TEST(SmallTypes, EmptyRectAndIntBuffer) {
  const IntRect empty;
  // A default rectangle has a large negative size, so a check for zero width would not recognise
  // it.
  EXPECT_EQ(empty.Width(), -65533);
  EXPECT_EQ(empty.Height(), -65533);

  IntBuffer buffer;
  ASSERT_TRUE(buffer.Resize(10, true, 7));
  // Growth reserves half as much again: 10 takes 15, 12 still fits and keeps the block, and 16
  // passes 15 and takes 24. Do not rely on an old Data() pointer once a size exceeds the capacity.
  EXPECT_EQ(buffer.Capacity(), 15);
  const int* first = buffer.Data();
  for (int i = 0; i < 10; ++i) EXPECT_EQ(buffer.Data()[i], 7);
  ASSERT_TRUE(buffer.Resize(12));
  EXPECT_EQ(buffer.Capacity(), 15);
  EXPECT_EQ(buffer.Data(), first);
  ASSERT_TRUE(buffer.Resize(16));
  EXPECT_EQ(buffer.Capacity(), 24);
  EXPECT_EQ(buffer.Dimensions()[0], 1);
  EXPECT_FALSE(buffer.Resize(-1));

  PlainBuffer plain{new unsigned char[8], 5, 8};
  // Both calls take over a new[] array and null the caller's own pointer, so the test does not
  // delete it.
  FreeVectorBuffer(plain);
  EXPECT_EQ(plain.data, nullptr);
  EXPECT_EQ(plain.count + plain.capacity, 0u);
  unsigned char* bytes = new unsigned char[4];
  FreeVectorBuffer(bytes);
  EXPECT_EQ(bytes, nullptr);
}

}  // namespace
