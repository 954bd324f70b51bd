#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include "stitch/core/LevelRotation.h"
#include "stitch/core/StitchContext.h"
#include "stitch/core/TrigTables.h"
#include "stitch/engine/PanoCellGrid.h"
#include "stitch/seams/LineDetector.h"
#include "stitch/seams/tests/LevelScenes.h"
#include "stitch/seams/tests/TurnGrid.h"
#include "stitch/seams/MaskPostProcessor.h"
#include "stitch/engine/StitchTables.h"

namespace {

using namespace level_scenes;
constexpr uint32_t kMeasured = 1u << 26;
constexpr uint32_t kLineFitted = 1u << 27;

SphereDirection DirectionOf(const double v[3]) {
  return {std::atan2(v[1], v[0]), std::atan2(std::sqrt(v[0] * v[0] + v[1] * v[1]), v[2])};
}

double AngleBetween(const double a[3], const double b[3]) {
  double c[3];
  Cross(a, b, c);
  return std::atan2(std::sqrt(c[0] * c[0] + c[1] * c[1] + c[2] * c[2]), a[0] * b[0] + a[1] * b[1] + a[2] * b[2]);
}

// A line on the great circle through zenith z and azimuth phi about it,
// spanning polar angles (from z) around the horizon; `miss` tilts its plane
// so that h = z . normal = miss.
std::unique_ptr<GreatCircleLine> LineThrough(const double z[3], double phi, double halfLength, double miss = 0) {
  double e1[3], e2[3];
  Frame(z, e1, e2);
  double d[3], n[3], p[3], q[3];
  for (int i = 0; i < 3; ++i) d[i] = std::cos(phi) * e1[i] + std::sin(phi) * e2[i];
  Cross(z, d, n);
  for (int i = 0; i < 3; ++i) n[i] += miss * z[i];
  Normalise(n);
  const double t0 = kPi / 2 - halfLength, t1 = kPi / 2 + halfLength;
  for (int i = 0; i < 3; ++i) {
    p[i] = std::cos(t0) * z[i] + std::sin(t0) * d[i];
    q[i] = std::cos(t1) * z[i] + std::sin(t1) * d[i];
  }
  std::unique_ptr<GreatCircleLine> line(new GreatCircleLine());
  line->Set(TrigTableRef::First(), DirectionOf(p), DirectionOf(q), n);
  return line;
}

struct LineSet {
  const char* name;
  double tiltA, tiltB;                       // true zenith as level angles
  std::vector<double> phis, lengths, misses;
  bool found;
  double tolerance;  // on the zenith angle, radians
};

TEST(EstimateLevel, ZenithFromHandMadeLines) {
  const LineSet cases[] = {
      {"two perpendicular vertical lines", 0, 0, {0, kPi / 2}, {0.5, 0.5}, {0, 0}, true, 1e-6},
      {"six lines through a tilted zenith", 0.05, -0.03, {0, 0.5, 1.1, 1.7, 2.3, 2.9}, {0.4, 0.5, 0.6, 0.4, 0.5, 0.6},
       {0, 0, 0, 0, 0, 0}, true, 2e-5},
      {"an outlier 0.03 off is dropped", 0.02, 0.04, {0, 0.8, 1.6, 2.4, 1.2}, {0.5, 0.5, 0.5, 0.5, 0.5},
       {0, 0, 0, 0, 0.03}, true, 2e-5},
      {"a second line within 0.003 rad of direction is not selected", 0, 0, {0, 0.002, kPi / 2}, {0.6, 0.4, 0.6},
       {0, 0.01, 0}, true, 1e-6},
  };
  for (const LineSet& c : cases) {
    LineDetector detector(nullptr, false);
    double z[3];
    ZenithOfAngles(c.tiltA, c.tiltB, z);
    for (size_t i = 0; i < c.phis.size(); ++i) detector.lines.push_back(LineThrough(z, c.phis[i], c.lengths[i], c.misses[i]));
    double angles[2] = {0, 0}, sharpness = 0;
    ASSERT_EQ(detector.EstimateLevel(angles, &sharpness), c.found) << c.name;
    EXPECT_GT(sharpness, 4e-5) << c.name;
    double estimate[3];
    ZenithOfAngles(angles[0], angles[1], estimate);
    EXPECT_LT(AngleBetween(estimate, z), c.tolerance) << c.name;
  }
}

// The refinement walks from the best pair's crossing to the zenith that
// fits all lines best, on ten rings that shrink from 0.002 rad by 0.8 a
// step: four equally long lines whose planes miss the true zenith by a few
// thousandths cross pairwise farther than the first ring from the best fit
// (the direction closest to all their planes, worked out here as the
// smallest eigenvector of the sum of n n^T), and the estimate ends closer to
// it than the last ring's radius.
TEST(EstimateLevel, RefinementReachesTheBestFitFromThePairsCrossing) {
  const double kLastRing = 0.002 * std::pow(0.8, 9);
  const struct {
    double tiltA, tiltB;
    double misses[4];
  } cases[] = {{0.0, 0.0, {0.004, -0.003, 0.005, -0.004}}, {0.03, -0.02, {-0.0075, 0.003, 0.006, 0.0045}}};
  const double phis[4] = {0.2, 1.0, 1.9, 2.6};
  for (const auto& c : cases) {
    LineDetector detector(nullptr, false);
    double z[3];
    ZenithOfAngles(c.tiltA, c.tiltB, z);
    for (int i = 0; i < 4; ++i) detector.lines.push_back(LineThrough(z, phis[i], 0.5, c.misses[i]));
    // The best fit: power iteration on trace - sum n n^T.
    double m[3][3] = {};
    for (const auto& line : detector.lines)
      for (int r = 0; r < 3; ++r)
        for (int k = 0; k < 3; ++k) m[r][k] += line->normal[r] * line->normal[k];
    const double trace = m[0][0] + m[1][1] + m[2][2];
    double best[3] = {z[0], z[1], z[2]};
    for (int it = 0; it < 2000; ++it) {
      double next[3];
      for (int r = 0; r < 3; ++r) next[r] = trace * best[r] - (m[r][0] * best[0] + m[r][1] * best[1] + m[r][2] * best[2]);
      Normalise(next);
      std::copy(next, next + 3, best);
    }
    // Every pair of planes crosses well away from it.
    double nearestCrossing = 1;
    for (int a = 0; a < 4; ++a)
      for (int b = a + 1; b < 4; ++b) {
        double x[3];
        Cross(detector.lines[a]->normal, detector.lines[b]->normal, x);
        Normalise(x);
        if (x[0] * best[0] + x[1] * best[1] + x[2] * best[2] < 0)
          for (double& v : x) v = -v;
        nearestCrossing = std::min(nearestCrossing, AngleBetween(x, best));
      }
    ASSERT_GT(nearestCrossing, 0.002) << c.tiltA;
    double angles[2] = {0, 0}, sharpness = 0;
    ASSERT_TRUE(detector.EstimateLevel(angles, &sharpness)) << c.tiltA;
    double estimate[3];
    ZenithOfAngles(angles[0], angles[1], estimate);
    EXPECT_LT(AngleBetween(estimate, best), kLastRing) << c.tiltA << ": crossing " << nearestCrossing << " off";
  }
}

TEST(EstimateLevel, WithoutUsableLinesNothingIsFoundOrMovesFar) {
  LineDetector none(nullptr, false);
  double angles[2] = {7, 7}, sharpness = 1;
  EXPECT_FALSE(none.EstimateLevel(angles, &sharpness));
  EXPECT_EQ(sharpness, 0.0);
  EXPECT_EQ(angles[0], 7);
  EXPECT_EQ(angles[1], 7);

  // Nearly parallel steep lines meeting on the horizon: no pair is used, the
  // refinement starts straight up and stays within its reach.
  LineDetector parallel(nullptr, false);
  for (double a : {0.05, 0.1, -0.08}) {
    const double n[3] = {0, std::cos(a), std::sin(a)};
    double p[3], q[3];
    for (int i = 0; i < 3; ++i) {
      const double up[3] = {0, -std::sin(a), std::cos(a)};
      const double h[3] = {1, 0, 0};
      p[i] = std::cos(0.2) * h[i] + std::sin(0.2) * up[i];
      q[i] = std::cos(0.9) * h[i] + std::sin(0.9) * up[i];
    }
    std::unique_ptr<GreatCircleLine> line(new GreatCircleLine());
    line->Set(TrigTableRef::First(), DirectionOf(p), DirectionOf(q), n);
    ASSERT_TRUE(line->steep);
    parallel.lines.push_back(std::move(line));
  }
  angles[0] = angles[1] = 0;
  parallel.EstimateLevel(angles, &sharpness);
  EXPECT_LT(std::fabs(angles[0]) + std::fabs(angles[1]), 0.03);

  // A line with a plane that is not a number: never found, nothing written.
  LineDetector broken(nullptr, false);
  const double z[3] = {0, 0, 1};
  broken.lines.push_back(LineThrough(z, 0, 0.5));
  broken.lines.push_back(LineThrough(z, 1.5, 0.5));
  for (double& v : broken.lines[1]->normal) v = std::nan("");
  angles[0] = angles[1] = 7;
  EXPECT_FALSE(broken.EstimateLevel(angles, &sharpness));
  EXPECT_EQ(angles[0], 7);
}

TEST(ScoreZenith, AtTheBestPointEveryRingPointScoresHigher) {
  LineDetector detector(nullptr, false);
  const double z[3] = {0, 0, 1};
  detector.lines.push_back(LineThrough(z, 0.3, 0.5));
  detector.lines.push_back(LineThrough(z, 1.9, 0.5));
  SphereDirection zenith{0, 0};
  const double gain = detector.ScoreZenith(&zenith, {0, 1}, 16, 0.01);
  EXPECT_GT(gain, 0);
  EXPECT_EQ(zenith.polar, 0);
  // Off the best point the ring finds a lower score and moves there.
  SphereDirection off{0.5, 0.02};
  EXPECT_LT(detector.ScoreZenith(&off, {0, 1}, 16, 0.01), 0);
  EXPECT_LT(off.polar, 0.02);
}

// --- Depth along horizontal lines ------------------------------------------------

struct DepthRig {
  PanoCellGrid grid;
  LineDetector detector{&grid, true};
  DepthRig() {
    const int nx = 64;
    BuildTurnGrid(grid, nx);
  }
  // A chain along row `row` (grid units) over columns first .. first + n - 1.
  EdgeChain& Chain(int first, int n, double row, double (*value)(int)) {
    std::unique_ptr<EdgeChain> chain(new EdgeChain());
    for (int c = first; c < first + n; ++c) chain->AddPoint(c, row, value(c));
    detector.edgeChains.push_back(std::move(chain));
    return *detector.edgeChains.back();
  }
};

double Square(int c) { return 1e-4 * c * c; }

TEST(FitDepthAlongLines, LineBelow40SamplesParabolaFrom40) {
  for (int n : {39, 40}) {
    DepthRig rig;
    EdgeChain& chain = rig.Chain(5, n, 10.0, Square);
    rig.detector.FitDepthAlongLines();
    double worst = 0, curvature = 0;
    for (size_t i = 0; i < chain.samples.size(); ++i) {
      worst = std::max(worst, std::fabs(static_cast<double>(chain.samples[i].fitted) - chain.samples[i].sample));
      if (i >= 2)
        curvature = std::max(curvature, std::fabs(static_cast<double>(chain.samples[i].fitted) - 2.0 * chain.samples[i - 1].fitted +
                                                  chain.samples[i - 2].fitted));
    }
    if (n == 40) {
      EXPECT_LT(worst, 1e-5);
    } else {
      EXPECT_GT(worst, 0.01);
      EXPECT_LT(curvature, 1e-5);
    }
    // Both cells under every sample carry the fit and the line flag.
    const EdgeSample& s = chain.samples[7];
    const int c = (s.column + 32) >> 6, f = s.row >> 6;
    for (int r = f; r <= f + 1; ++r) {
      EXPECT_TRUE(rig.grid.At(c, r).flags & kLineFitted);
      EXPECT_EQ(rig.grid.At(c, r).inverseDistance, s.fitted);
    }
  }
}

TEST(FitDepthAlongLines, ChainTouchingThreeFittedSamplesIsFittedFourIsSkipped) {
  // Samples at columns 10 .. 30; a fitted cell at column c touches the samples
  // at c and c + 1, one at column 30 only the last sample.
  const struct {
    std::vector<int> marked;
    bool fitted;
  } cases[] = {{{20, 30}, true}, {{20, 25}, false}};
  for (const auto& c : cases) {
    DepthRig rig;
    for (int column : c.marked) rig.grid.At(column, 10).flags |= kLineFitted;
    EdgeChain& chain = rig.Chain(10, 21, 10.0, [](int col) { return 0.1 + 0.01 * (col % 3); });
    std::vector<float> before;
    for (const PanoCell& cell : rig.grid.cells) before.push_back(cell.inverseDistance);
    rig.detector.FitDepthAlongLines();
    bool changed = false;
    for (size_t i = 0; i < before.size(); ++i) changed |= rig.grid.cells[i].inverseDistance != before[i];
    EXPECT_EQ(changed, c.fitted);
    EXPECT_EQ(chain.samples[3].fitted != chain.samples[3].sample, c.fitted);
  }
}

TEST(FitDepthAlongLines, WeightsFromMeasuredCellsAndTheOneColumnMean) {
  // All samples on measured cells: weight 1000 everywhere, the plain fit.
  DepthRig plain, measured;
  for (PanoCell& cell : measured.grid.cells) cell.flags |= kMeasured;
  auto wobble = [](int col) { return 0.2 + 0.02 * ((col * 7) % 5); };
  EdgeChain& a = plain.Chain(3, 30, 12.5, wobble);
  EdgeChain& b = measured.Chain(3, 30, 12.5, wobble);
  plain.detector.FitDepthAlongLines();
  measured.detector.FitDepthAlongLines();
  for (size_t i = 0; i < a.samples.size(); ++i) EXPECT_NEAR(a.samples[i].fitted, b.samples[i].fitted, 1e-6);

  // One measured sample among unmeasured ones pulls the line through it.
  DepthRig pulled;
  pulled.grid.At(20, 12).flags |= kMeasured;
  EdgeChain& p = pulled.Chain(3, 30, 12.5, wobble);
  pulled.detector.FitDepthAlongLines();
  EXPECT_NEAR(p.samples[17].fitted, p.samples[17].sample, 2e-3);

  // Every sample in one grid column: the weighted mean.
  DepthRig column;
  std::unique_ptr<EdgeChain> chain(new EdgeChain());
  chain->AddPoint(10, 5, 0.1);
  chain->AddPoint(10.2, 6, 0.2);
  chain->AddPoint(9.9, 7, 0.6);
  column.detector.edgeChains.push_back(std::move(chain));
  column.detector.FitDepthAlongLines();
  for (const EdgeSample& s : column.detector.edgeChains[0]->samples) EXPECT_NEAR(s.fitted, 0.3, 1e-6);
}

// --- Whole detector on rendered panoramas ----------------------------------------

TEST(EstimateLevel, FindsATiltedZenithOnRenderedPanoramas) {
  const double deg = kPi / 180;
  const struct {
    double a, b;
  } tilts[] = {{0, 0}, {5 * deg, 0}, {0, -5 * deg}, {-3 * deg, 4 * deg}};
  for (const auto& t : tilts) {
    LineDetector detector(nullptr, false);
    double z[3];
    ZenithOfAngles(t.a, t.b, z);
    RenderSectors(detector, z);
    detector.DetectLines();
    double angles[2] = {0, 0};
    double sh = 0;
    ASSERT_TRUE(detector.EstimateLevel(angles, &sh)) << t.a << " " << t.b << " sharp " << sh;
    double estimate[3];
    ZenithOfAngles(angles[0], angles[1], estimate);
    const double error = AngleBetween(estimate, z) / deg;
    std::printf("tilt (%.1f, %.1f) deg: %zu lines, zenith error %.4f deg\n", t.a / deg, t.b / deg,
                detector.lines.size(), error);
    EXPECT_LT(error, 0.05);
  }
}

// --- The levelling step on a hand-made 30-lens grid -----------------------------------

// A wall at x = 2 m whose edge with a bright upper band runs at height 0.8 m
// from longitude -50 to 50 degrees; the grid's inverse distance is the wall's
// with +-30% scatter.
TEST(LevelHorizon, ThirtyLensGridStraightensTheDepthAlongAWallEdge) {
  StitchTables::Instance()->lensCount = 30;
  StitchContext::Instance();
  const double D = 2.0, Z = 0.8, reach = 50 * kPi / 180;
  PanoCellGrid grid;
  const int nx = 256;
  BuildTurnGrid(grid, nx);
  auto truth = [&](double lon, double polar) {
    const double x = std::sin(polar) * std::cos(lon);
    return x > 0.05 ? x / D : 0.05 / D;
  };
  uint32_t seed = 12345;
  auto noise = [&]() {
    seed = seed * 1664525u + 1013904223u;
    return (seed >> 8) / 16777216.0 * 0.6 - 0.3;
  };
  for (int r = 0; r < grid.rows; ++r)
    for (int c = 0; c < grid.columns; ++c) {
      PanoCell& cell = grid.At(c, r);
      cell.inverseDistance = static_cast<float>(truth(grid.ColumnLongitude(c), grid.RowPolar(r)) * (1 + noise()));
      if ((c * 7 + r * 3) % 29 == 0) cell.flags |= kMeasured;
    }
  const int W = grid.colourImageWidth, H = grid.colourImageHeight;
  grid.AllocColourImage();
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      const double lon = 2 * kPi * (x + 0.5) / W - kPi, polar = (y + 0.5) * 2 * kPi / W;
      const double v[3] = {std::sin(polar) * std::cos(lon), std::sin(polar) * std::sin(lon), std::cos(polar)};
      const bool bright = std::fabs(lon) < reach && v[0] > 0 && v[2] / v[0] > Z / D;
      grid.colourImage[(static_cast<size_t>(y) * W + x) * 3 + 1] = bright ? 50000 : 15000;
    }

  MaskPostProcessor post(&grid, nullptr, nullptr);
  post.LevelHorizon();

  // Under the edge, between 40 degrees either side: the cells are line-fitted
  // and the re-solved field follows the wall instead of the scatter.
  int cells = 0, flagged = 0;
  double before = 0, after = 0;
  seed = 12345;
  for (int c = 1; c <= nx; ++c) {
    const double lon = grid.ColumnLongitude(c);
    if (std::fabs(lon) > 40 * kPi / 180) continue;
    const double polar = std::atan2(D / std::cos(lon), Z);
    const int r = static_cast<int>((polar - grid.originPolar) / grid.cellSize);
    for (int row = r; row <= r + 1; ++row) {
      const PanoCell& cell = grid.At(c, row);
      ++cells;
      flagged += (cell.flags & kLineFitted) != 0;
      const double t = truth(grid.ColumnLongitude(c), grid.RowPolar(row));
      after += std::fabs(cell.inverseDistance - t) / t;
    }
  }
  // The scatter the field started with, over the same kind of cells.
  for (int i = 0; i < 1000; ++i) before += std::fabs(noise());
  before /= 1000;
  after /= cells;
  std::printf("wall edge: %d of %d cells line-fitted, mean relative error %.3f (scatter %.3f)\n", flagged, cells, after,
              before);
  EXPECT_GE(flagged, cells * 9 / 10);
  EXPECT_LT(after, before / 3);
  EXPECT_EQ(StitchContext::Instance()->stitchTemplate.levelledAngles[0], 0);
  EXPECT_EQ(StitchContext::Instance()->levelAnglesSet, 0);
  StitchTables::Free();
  StitchContext::Free();
}

TEST(LevelHorizon, WithoutAUsableColourImageNothingIsEstimated) {
  StitchContext* context = StitchContext::Instance();
  for (int width : {0, 1, 2048}) {
    PanoCellGrid grid;
    BuildTurnGrid(grid, 64);
    grid.colourImageWidth = width;
    if (width == 1) grid.AllocColourImage();  // too small
    context->SetLevelAngles(1000, -2000, 0);
    MaskPostProcessor post(&grid, nullptr, nullptr);
    post.LevelHorizon();  // 25 lenses: no tables
    EXPECT_EQ(context->stitchTemplate.levelAngles[0], 1000) << width;
    EXPECT_EQ(context->stitchTemplate.levelAngles[1], -2000) << width;
  }
  StitchContext::Free();
}

TEST(BuildGridImage, GreenHighByteOrResampledThroughTheLevellingWithWrapColumns) {
  PanoCellGrid grid;
  BuildTurnGrid(grid, 32);
  grid.colourImageWidth = 64;
  grid.colourImageHeight = 32;
  grid.AllocColourImage();
  for (int i = 0; i < 64 * 32; ++i) {
    grid.colourImage[3 * i] = 0xFFFF;
    grid.colourImage[3 * i + 1] = static_cast<uint16_t>((i * 2654435761u) >> 16);
  }
  StitchContext* context = StitchContext::Instance();
  for (bool resample : {false, true}) {
    context->SetLevelAngles(0, 0, resample ? 100 : 0);  // compass only: the rotation is the identity
    LineDetector detector(&grid, false);
    detector.BuildGridImage(*context, resample);
    ASSERT_EQ(detector.width, 72);
    ASSERT_EQ(detector.height, 32);
    EXPECT_EQ(detector.rowsUsed, 31);
    for (int y = 0; y < 31; ++y) {
      for (int x = 0; x < 64 && (y > 0 || !resample); ++x) {  // the zenith row takes one longitude
        const int g = grid.colourImage[(y * 64 + x) * 3 + 1];
        const int want = resample ? static_cast<int>(g / 256.0 + 0.5) : g >> 8;
        ASSERT_NEAR(detector.Plane(0)[y * 72 + x], want, resample ? 1 : 0) << x << " " << y;
      }
      for (int x = 0; x < 8; ++x) ASSERT_EQ(detector.Plane(0)[y * 72 + 64 + x], detector.Plane(0)[y * 72 + x]);
    }
  }
  StitchContext::Free();
}

// --- The levelling rotation ------------------------------------------------------

TEST(ApplyLevelRotation, IdentityWithoutTheFlagZenithRuleWithIt) {
  StitchContext* context = StitchContext::Instance();
  const TrigTables& t = *TrigTables::Instance();
  double lon, lat;
  context->SetLevelAngles(0, 0, 0);
  ApplyLevelRotation(t, *context, 0.7, 1.1, &lon, &lat);
  EXPECT_EQ(lon, 0.7);
  EXPECT_EQ(lat, 1.1);
  // Flag set (compass only), roll and pitch 0: the zenith keeps its place,
  // its longitude from the degenerate rule.
  context->SetLevelAngles(0, 0, 100);
  ApplyLevelRotation(t, *context, 0, 0, &lon, &lat);
  EXPECT_NEAR(lon, -kPi / 2, 1e-12);
  EXPECT_EQ(lat, 0);
  // Angles A, B take the zenith to (-sin A, cos A sin B, cos A cos B).
  context->SetLevelAngles(3000000, -5000000, 0);
  ApplyLevelRotation(t, *context, 0, 0, &lon, &lat);
  double z[3], v[3];
  ZenithOfAngles(0.03, -0.05, z);
  SphereToVector(t, lon, lat, v);
  EXPECT_LT(AngleBetween(z, v), 1e-6);
  StitchContext::Free();
}

}  // namespace
