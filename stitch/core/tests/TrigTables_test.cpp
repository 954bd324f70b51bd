#include "stitch/core/TrigTables.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace {

const TrigTables& Tables() { return *TrigTables::Instance(); }

TEST(TrigTables, LayoutIsSixTablesOfDoubles) {
  // sine, cosine, arctangent and reciprocal sine: one turn plus a closing
  // entry; tangent and arccosine: 262,145 entries.
  EXPECT_EQ(TrigTables::kTotalEntries, 4 * 524289 + 2 * 262145);
  EXPECT_EQ(TrigTables::kTotalBytes, 20971568u);
  EXPECT_DOUBLE_EQ(trig::kPeriodStep, 1.1984224905356575e-05);
}

TEST(TrigTables, EntriesHoldTheirDefinitions) {
  const TrigTables& t = Tables();
  for (int k : {0, 1, 1000, 131072, 262144, 400000, 524287}) {
    EXPECT_EQ(t.SineTable()[k], std::sin(k * trig::kPeriodStep)) << k;
    EXPECT_EQ(t.CosineTable()[k], std::cos(k * trig::kPeriodStep)) << k;
    EXPECT_EQ(t.InvSineTable()[k], 1.0 / (std::sin(k * trig::kPeriodStep) + 1e-14)) << k;
    EXPECT_EQ(t.AtanTable()[k], std::atan((k - 262144) / 131072.0)) << k;
  }
  // Closing entries of the one-turn tables.
  EXPECT_NEAR(t.SineTable()[524288], 0.0, 2e-15);
  EXPECT_EQ(t.CosineTable()[524288], 1.0);
  EXPECT_EQ(t.AtanTable()[524288], std::atan(2.0));
  // Arccosine: pi below -1, 0 above 1, acos between.
  EXPECT_EQ(t.AcosTable()[0], trig::kPi);
  EXPECT_EQ(t.AcosTable()[131072 - 122880], trig::kPi);
  EXPECT_EQ(t.AcosTable()[131072 + 122880], 0.0);
  EXPECT_EQ(t.AcosTable()[262144], 0.0);
  EXPECT_EQ(t.AcosTable()[131072 + 61440], std::acos(0.5));
  // Tangent entries carry the sign of their angle, even at the ends.
  EXPECT_LT(t.TangentTable()[0], -1e10);
  EXPECT_GT(t.TangentTable()[262144], 1e10);
  EXPECT_EQ(t.TangentTable()[131072], 0.0);
  EXPECT_EQ(t.TangentTable()[140000], std::tan((140000 - 131072) * trig::kPeriodStep));
}

TEST(TrigTables, SinCosEdgeAngles) {
  const TrigTables& t = Tables();
  double s, c;
  t.SinCos(0.0, &s, &c);
  EXPECT_EQ(s, 0.0);
  EXPECT_EQ(c, 1.0);
  for (double a : {2 * M_PI, -2 * M_PI}) {
    t.SinCos(a, &s, &c);
    EXPECT_NEAR(s, 0.0, 1e-9) << a;
    EXPECT_NEAR(c, 1.0, 1e-9) << a;
  }
  // A negative angle uses the entry toward zero and a negative fraction:
  // -1.5 steps is sin(-1 step) minus half the difference of entries 0 and -1.
  const double* sine = t.SineTable();
  const double minusOne = sine[524287];
  t.SinCos(-1.5 * trig::kPeriodStep, &s, &c);
  EXPECT_DOUBLE_EQ(s, minusOne - 0.5 * (sine[0] - minusOne));
}

TEST(TrigTables, InterpolatedLookupsFollowTheLibrary) {
  const TrigTables& t = Tables();
  std::mt19937 random(5);
  std::uniform_real_distribution<double> angle(-20.0, 20.0);
  for (int i = 0; i < 20000; ++i) {
    const double a = angle(random);
    double s, c;
    t.SinCos(a, &s, &c);
    ASSERT_NEAR(s, std::sin(a), 1e-9) << a;
    ASSERT_NEAR(c, std::cos(a), 1e-9) << a;
    ASSERT_NEAR(t.SinNearest(a), std::sin(a), 2.5e-5) << a; // truncation: off by up to a step below 0
    ASSERT_NEAR(t.CosNearest(a), std::cos(a), 2.5e-5) << a;
  }
  for (double a = -1.5; a <= 1.5; a += 0.001) ASSERT_NEAR(t.Tan(a), std::tan(a), 1e-8 * (1 + std::fabs(std::tan(a))));
  for (double r = -1.9985; r < 1.999; r += 0.0007) ASSERT_NEAR(t.AtanRatio(r), std::atan(r), 1e-10) << r;
  // The arccosine is steep near +-1: linear interpolation is coarser there.
  for (double x = -0.9994; x < 0.9995; x += 0.0003)
    ASSERT_NEAR(t.Acos(x), std::acos(x), std::fabs(x) < 0.99 ? 1e-8 : 3e-7) << x;
}

TEST(TrigTables, NearestLookupsReturnEntriesUnchanged) {
  const TrigTables& t = Tables();
  const double a = 1000.4 * trig::kPeriodStep;
  double s, c;
  t.SinCosNearest(a, &s, &c);
  EXPECT_EQ(s, t.SineTable()[1000]);
  EXPECT_EQ(c, t.CosineTable()[1000]);
  EXPECT_EQ(t.SinNearest(1000.6 * trig::kPeriodStep), t.SineTable()[1001]);
  EXPECT_EQ(t.InvSinNearest(a), t.InvSineTable()[1000]);
  // Negative angles wrap into the turn.
  EXPECT_EQ(t.InvSinNearest(-0.4 * trig::kPeriodStep), t.InvSineTable()[0]);
  EXPECT_EQ(t.CosNearest(-10.0 * trig::kPeriodStep), t.CosineTable()[524288 - 9]);
}

TEST(TrigTables, ExactFallbacksAtTheDomainEnds) {
  const TrigTables& t = Tables();
  // Within 1000 entries of +-pi/2 the tangent is the library value.
  for (double a : {trig::kHalfPi - 999 * trig::kPeriodStep, -trig::kHalfPi + 500 * trig::kPeriodStep, 1.5707})
    EXPECT_EQ(t.Tan(a), std::tan(a)) << a;
  EXPECT_EQ(t.AtanRatio(1.999), std::atan(1.999));
  EXPECT_EQ(t.AtanRatio(-3.0), std::atan(-3.0));
  // 1.998 interpolates between its two entries.
  const double pos = 1.998 * 131072 + 262144;
  const int n = static_cast<int>(pos);
  const double* table = t.AtanTable();
  EXPECT_EQ(t.AtanRatio(1.998), table[n] + (table[n + 1] - table[n]) * (pos - std::trunc(pos)));
  EXPECT_EQ(t.Acos(1.0), 0.0);
  EXPECT_EQ(t.Acos(-1.0), trig::kPi);
  EXPECT_EQ(t.Acos(0.9996), std::acos(0.9996));
  EXPECT_EQ(t.Acos(-0.99951), std::acos(-0.99951));
}

struct WrapCase {
  double angle;
  double expected;
  double tolerance;
};

TEST(TrigTables, WrapAngle) {
  const WrapCase cases[] = {
      {M_PI, M_PI, 0},                // pi stays pi
      {-M_PI, -M_PI, 0},              // -pi stays -pi
      {0.5, 0.5, 0},                  //
      {3 * M_PI / 2, -M_PI / 2, 1e-14},
      {-3 * M_PI / 2, M_PI / 2, 1e-14},
      {7.0, 7.0 - 6.28318530717959, 1e-14},
      {-20.0, -20.0 + 3 * 6.28318530717959, 1e-13},
  };
  for (const WrapCase& c : cases) {
    if (c.tolerance == 0)
      EXPECT_EQ(WrapAngle(c.angle), c.expected) << c.angle;
    else
      EXPECT_NEAR(WrapAngle(c.angle), c.expected, c.tolerance) << c.angle;
  }
  // 2 pi lands just below 0 because the decimal constant is not 2 pi.
  const double w = WrapAngle(2 * M_PI);
  EXPECT_LT(w, 0.0);
  EXPECT_NEAR(w, -3.6e-15, 0.5e-15);
}

TEST(TrigTables, CachedAngleKeepsTableValues) {
  const CachedAngle a(0.7);
  EXPECT_EQ(a.angle, 0.7);
  EXPECT_EQ(a.tables, TrigTables::Instance());
  EXPECT_EQ(a.sine, Tables().Sin(0.7));
  EXPECT_EQ(a.cosine, Tables().Cos(0.7));
}

TEST(TrigTables, ReleaseClearsTablesAndHolders) {
  TrigTableRef* first = TrigTableRef::First();
  TrigTableRef* second = TrigTableRef::Second();
  EXPECT_NE(first, second);
  EXPECT_EQ(first->tables, TrigTables::Instance());
  EXPECT_EQ(second->tables, TrigTables::Instance());
  TrigTables::Release();
  EXPECT_EQ(TrigTables::Existing(), nullptr);
  // The next user builds them again.
  TrigTableRef* again = TrigTableRef::First();
  ASSERT_NE(TrigTables::Existing(), nullptr);
  EXPECT_EQ(again->tables, TrigTables::Existing());
  EXPECT_EQ(TrigTables::Existing()->Sin(0.0), 0.0);
}

} // namespace

namespace {

// Values no table index can be made of: every lookup gives the library's
// value (NaN for NaN) instead of reading through an undefined index.
TEST(TrigTables, ValuesBeyondTheTablesTakeTheLibraryFunctions) {
  const TrigTables& t = Tables();
  const double nan = std::nan("");
  const double inf = HUGE_VAL;
  auto same = [](double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; };
  for (const double v : {nan, inf, -inf, 1e300, -1e300, 3e4}) {
    double s = 0, c = 0;
    t.SinCos(v, &s, &c);
    EXPECT_TRUE(same(s, std::sin(v)) && same(c, std::cos(v))) << v;
    t.SinCosNearest(v, &s, &c);
    EXPECT_TRUE(same(s, std::sin(v)) && same(c, std::cos(v))) << v;
    EXPECT_TRUE(same(t.InvSinNearest(v), 1.0 / (std::sin(v) + 1e-14))) << v;
    EXPECT_TRUE(same(t.Tan(v), std::tan(v))) << v;
    EXPECT_TRUE(same(t.AtanRatio(v), std::atan(v))) << v;
    if (std::fabs(v) > 1 || std::isnan(v)) {
      EXPECT_TRUE(same(t.Acos(v), std::isnan(v) ? v : (v > 0 ? 0.0 : trig::kPi))) << v;
    }
  }
}

}  // namespace
