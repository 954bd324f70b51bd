// The detector's last step, the descriptor and the feature store on made-up
// data: peaks, their window and refinement; the patch bounds, the contrasts
// and the turned shapes of one keypoint; the block arena's limit, the
// contrast grid of one feature, the contrast search's shells and stop rules,
// the size test of lidar mode, the pixel-cell query and the descriptor
// distance; the tile reduction, the fixed-point kernels, the blur and the
// shape response.
#include <gtest/gtest.h>

#include <random>

#include <algorithm>
#include <cmath>
#include <vector>

#include "libs/tessaro/DecodeJpegTile.h"
#include "libs/tessaro/FeatureImageBuilder.h"
#include "libs/tessaro/FeatureStore.h"
#include "libs/tessaro/KeypointDescriber.h"
#include "libs/tessaro/LineArc.h"
#include "libs/tessaro/PanoNode.h"
#include "libs/tessaro/tests/FeatureFixtures.h"

using namespace tessaro;

namespace {

// A working image of 2048 columns and 1000 rows whose grey and blur planes
// hold `pattern` (x, y) -> byte.
template <typename Pattern>
FeatureImage& PatternImage(Pattern pattern) {
  static FeatureImage image;
  if (!image.Configured()) {
    EXPECT_TRUE(image.Configure(2048));
  }
  image.SetRows(1000);
  for (int k = 0; k < 12; ++k)
    for (int y = 0; y < image.Rows(); ++y)
      for (int x = 0; x < image.Stride(); ++x)
        image.Plane(k)[static_cast<size_t>(y) * image.Stride() + x] = pattern(x, y);
  return image;
}

// A node without a file: directions from its (zero) geometry.
const PanoNode& NoFile() {
  static const PanoNode node("/nonexistent/node.pno");
  return node;
}

uint8_t Texture(int x, int y) { return static_cast<uint8_t>((x * 37 + y * 11 + ((x * y) % 23) * 5) & 0xFF); }

}  // namespace

TEST(KeypointDescriber, PatchMustLieInsideTheImage) {
  FeatureImage& image = PatternImage(Texture);
  // Scale 7 (spacing 6.4): the upper corners at y - 54.4 must lie below row
  // 8, the right ones at x + 54.4 left of column 2295 (stride - 9); turned
  // by 22.5 degrees (shape 3) the lower right corner reaches x + 71.08.
  const struct {
    double x, y;
    int shape;
    bool kept;
  } cases[] = {{1000, 62, 0, false}, {1000, 63, 0, true},  {1000, 937, 0, false}, {1000, 936, 0, true},
               {62, 500, 0, false},  {63, 500, 0, true},   {2241, 500, 0, false}, {2240, 500, 0, true},
               {2224, 500, 3, false}, {2223, 500, 3, true}, {1000, 920, 4, false}, {1000, 919, 4, true}};
  for (const auto& c : cases) {
    FeatureStore store;
    EXPECT_EQ(DescribeKeypoint(image, NoFile(), c.x, c.y, 7, c.shape, true, false, store), c.kept)
        << c.x << " " << c.y << " " << c.shape;
    EXPECT_EQ(store.Features().size(), c.kept ? 1u : 0u);
  }
}

TEST(KeypointDescriber, ContrastsAndTurnedShapes) {
  // Dark left of column 1000, bright from it; at scale 3 the samples are 2
  // pixels apart and fall on whole columns 999 and 1001 beside the edge.
  FeatureImage& image = PatternImage([](int x, int) { return static_cast<uint8_t>(x < 1000 ? 40 : 200); });
  FeatureStore store;
  ASSERT_TRUE(DescribeKeypoint(image, NoFile(), 1000, 500, 3, 0, true, false, store));
  const PanoFeature& edge = *store.Features()[0];
  // Normalised samples: -1 on the left, +1 on the right.
  EXPECT_NEAR(edge.contrast_x, 1.0, 1e-9);
  EXPECT_NEAR(edge.contrast_y, 0.0, 1e-9);
  EXPECT_NEAR(edge.contrast_xy, 0.0, 1e-9);
  // Every gradient points along +x: only orientation bin 0 carries weight.
  double norm = 0;
  for (int i = 0; i < kDescriptorLength; ++i) {
    norm += static_cast<double>(edge.descriptor[i]) * edge.descriptor[i];
    EXPECT_LE(edge.descriptor[i], 8192);
    if (i % 8 != 0) {
      EXPECT_EQ(edge.descriptor[i], 0) << i;
    }
  }
  EXPECT_LE(std::sqrt(norm), 32768.0);
  EXPECT_GT(norm, 0);
  EXPECT_EQ(edge.scale, 3);
  EXPECT_EQ(edge.shape, 0);
  EXPECT_TRUE(edge.query);

  // The same keypoint in shapes 3 and 4: patches turned by +-22.5 degrees.
  FeatureImage& textured = PatternImage(Texture);
  FeatureStore turned;
  ASSERT_TRUE(DescribeKeypoint(textured, NoFile(), 700.3, 400.6, 3, 3, true, false, turned));
  ASSERT_TRUE(DescribeKeypoint(textured, NoFile(), 700.3, 400.6, 3, 4, true, false, turned));
  EXPECT_GT(DescriptorDistance(*turned.Features()[0], *turned.Features()[1]), 0);
  EXPECT_EQ(turned.Features()[0]->longitude, turned.Features()[1]->longitude);
}

TEST(KeypointDescriber, RampsWeighTheOrientationBinOfTheirSlope) {
  // A brightness ramp rising towards k eighths of a turn (image rows
  // downwards): every gradient of the patch points that way, so the
  // descriptor's weight lies in orientation bin k, in every quadrant.
  for (int k = 0; k < 8; ++k) {
    const double angle = k * M_PI / 4, c = std::cos(angle), s = std::sin(angle);
    FeatureImage& image = PatternImage([c, s](int x, int y) {
      return static_cast<uint8_t>(std::lround(128 + 2.5 * ((x - 1000) * c + (y - 500) * s)));
    });
    FeatureStore store;
    ASSERT_TRUE(DescribeKeypoint(image, NoFile(), 1000, 500, 3, 0, true, false, store)) << k;
    const PanoFeature& f = *store.Features()[0];
    double bin[8] = {}, total = 0;
    for (int i = 0; i < kDescriptorLength; ++i) {
      bin[i % 8] += f.descriptor[i];
      total += f.descriptor[i];
    }
    ASSERT_GT(total, 0) << k;
    EXPECT_GT(bin[k] / total, 0.9) << k;
    for (int cell = 0; cell < 16; ++cell) EXPECT_GT(f.descriptor[cell * 8 + k], 4000) << k << " cell " << cell;
  }
}

// One keypoint's descriptor and contrasts worked out from their formulas,
// independently of the describer: samples of the (sheared) patch
// interpolated from the plane, gradients weighted by a Gaussian centred on
// the patch and spread by tent weights over 4 x 4 spatial cells (bin
// positions (i - 1.5) / 4) and 8 orientation bins; normalised, capped at
// 0.2, normalised again, capped at 0.25. A bright blob beside the centre
// makes some cells' bins strong enough for the first cap to bite.
TEST(KeypointDescriber, DescriptorAndContrastsFollowTheirFormulas) {
  auto blob = [](int x, int y) {
    const double b = std::exp(-((x - 1006.0) * (x - 1006.0) + (y - 496.0) * (y - 496.0)) / 72.0);
    return static_cast<uint8_t>(std::lround(70 + 140 * b + 20 * std::sin(0.37 * x + 0.11 * y)));
  };
  FeatureImage& image = PatternImage(blob);
  const struct {
    double x, y;
    int shape;
    double shear;  // shape 5: dy + 0.5 dx
  } cases[] = {{1000.3, 500.6, 0, 0.0}, {1001.7, 499.2, 5, 0.5}};
  for (const auto& c : cases) {
    FeatureStore store;
    ASSERT_TRUE(DescribeKeypoint(image, NoFile(), c.x, c.y, 3, c.shape, true, false, store));
    const PanoFeature& f = *store.Features()[0];
    const double spacing = 0.4 * 5;  // scale 3
    double S[18][18];
    for (int i = 0; i < 18; ++i)
      for (int j = 0; j < 18; ++j) {
        const double dx = (j - 8.5) * spacing, dy = (i - 8.5) * spacing;
        const double x = c.x + dx, y = c.y + dy + c.shear * dx;
        const int ix = static_cast<int>(std::floor(x)), iy = static_cast<int>(std::floor(y));
        const double fx = x - ix, fy = y - iy;
        S[i][j] = (1 - fy) * ((1 - fx) * blob(ix, iy) + fx * blob(ix + 1, iy)) +
                  fy * ((1 - fx) * blob(ix, iy + 1) + fx * blob(ix + 1, iy + 1));
      }
    auto tent = [](double d) { return std::max(0.0, 1 - std::fabs(d)); };
    double weightSum = 0;
    for (int i = 0; i < 16; ++i)
      for (int j = 0; j < 16; ++j) weightSum += std::exp(-((i - 7.5) * (i - 7.5) + (j - 7.5) * (j - 7.5)) / 128);
    std::vector<double> H(kDescriptorLength, 0.0);
    for (int i = 0; i < 16; ++i)
      for (int j = 0; j < 16; ++j) {
        const double gx = S[i + 1][j + 2] - S[i + 1][j], gy = S[i + 2][j + 1] - S[i][j + 1];
        const double m =
            std::hypot(gx, gy) * std::exp(-((i - 7.5) * (i - 7.5) + (j - 7.5) * (j - 7.5)) / 128) / weightSum;
        double u = std::atan2(gy, gx);
        if (u < 0) u += 2 * M_PI;
        const double o = u / (2 * M_PI) * 8;
        for (int row = 0; row < 4; ++row)
          for (int col = 0; col < 4; ++col)
            for (int bin = 0; bin < 8; ++bin) {
              double d = o - bin;  // circular distance in bins
              if (d >= 4) d -= 8;
              H[(row * 4 + col) * 8 + bin] +=
                  m * tent((i - 1.5) / 4 - row) * tent((j - 1.5) / 4 - col) * tent(d);
            }
      }
    double largestFirst = 0;
    for (double cap : {0.2, 0.25}) {
      double squares = 0;
      for (double h : H) squares += h * h;
      for (double& h : H) {
        h /= std::sqrt(squares);
        if (cap == 0.2) largestFirst = std::max(largestFirst, h);
        h = std::min(h, cap);
      }
    }
    ASSERT_GT(largestFirst, 0.22) << "the first cap must bite";
    // The describer's table arctangent differs from this one in the last
    // digits: a truncation may fall one unit either way.
    for (int k = 0; k < kDescriptorLength; ++k)
      EXPECT_NEAR(f.descriptor[k], std::trunc(H[k] * 32768), 1) << "shape " << c.shape << ", value " << k;

    double mean = 0, squares = 0;
    for (int i = 1; i <= 16; ++i)
      for (int j = 1; j <= 16; ++j) mean += S[i][j] / 256;
    for (int i = 1; i <= 16; ++i)
      for (int j = 1; j <= 16; ++j) squares += (S[i][j] - mean) * (S[i][j] - mean);
    const double sigma = std::sqrt(squares / 256);
    double right = 0, lower = 0, diagonal = 0;  // each a sum of +e and -e
    for (int i = 1; i <= 16; ++i)
      for (int j = 1; j <= 16; ++j) {
        const double e = (S[i][j] - mean) / sigma;
        right += j > 8 ? e : -e;
        lower += i > 8 ? e : -e;
        diagonal += (i > 8) == (j > 8) ? e : -e;
      }
    EXPECT_NEAR(f.contrast_x, right / 256, 1e-9) << "shape " << c.shape;
    EXPECT_NEAR(f.contrast_y, lower / 256, 1e-9) << "shape " << c.shape;
    EXPECT_NEAR(f.contrast_xy, diagonal / 256, 1e-9) << "shape " << c.shape;
  }
}

TEST(KeypointDescriber, ShapeOffsets) {
  // Spacing 4, sample j = 9, i = 10: dx = 2, dy = 6 before the shape.
  const double c = 0.923879532511287, sn = 0.38268343236509, h = 0.707106781186548;
  const struct {
    int shape;
    double x, y;
  } cases[] = {{0, 102, 56},
               {1, 102, 50 + 6 * h},
               {2, 100 + 2 * h, 56},
               {3, 100 + 2 * c + 6 * sn, 50 + 6 * c - 2 * sn},
               {4, 100 + 2 * c - 6 * sn, 50 + 6 * c + 2 * sn},
               {5, 102, 57},
               {6, 102, 55},
               {9, 102, 55}};
  for (const auto& k : cases) {
    const Point2 p = ShapeOffset({100, 50}, 9, 10, 4.0, k.shape);
    EXPECT_NEAR(p.x, k.x, 1e-12) << k.shape;
    EXPECT_NEAR(p.y, k.y, 1e-12) << k.shape;
  }
}

TEST(FeatureStore, ArenaLimitAndOneFeatureGrid) {
  FeatureStore store;
  EXPECT_NE(store.Arena().Allocate(196608), nullptr);
  EXPECT_EQ(store.Arena().Fill(), 196608);
  EXPECT_EQ(store.Arena().Allocate(196609), nullptr);
  store.Clear();
  EXPECT_EQ(store.Arena().BlockCount(), 0);

  // A line is copied into the arena.
  LineArc line;
  line.normal[2] = 1;
  line.index = 7;
  line.arc = 0.25;
  ASSERT_TRUE(store.AddLine(line));
  ASSERT_EQ(store.Lines().size(), 1u);
  EXPECT_NE(store.Lines()[0], &line);
  EXPECT_EQ(store.Lines()[0]->index, 7);
  EXPECT_EQ(store.Lines()[0]->arc, 0.25);
  EXPECT_EQ(store.Lines()[0]->normal[2], 1);
  EXPECT_EQ(store.Arena().Fill(), static_cast<int>((sizeof(LineArc) + 7) / 8 * 8));
  store.Clear();
  EXPECT_TRUE(store.Lines().empty());

  // An empty store: no grid, no candidate.
  PanoFeature query;
  std::vector<const PanoFeature*> out{&query};
  store.BuildContrastGrid();
  store.FindCandidates(query, out, false);
  EXPECT_TRUE(out.empty());

  PanoFeature* f = store.NewFeature();
  ASSERT_NE(f, nullptr);
  f->contrast_x = 0.3, f->contrast_y = -0.2, f->contrast_xy = 0.05;
  store.BuildContrastGrid();
  for (int a = 0; a < 3; ++a) {
    EXPECT_EQ(store.cellCount[a], 1);
    EXPECT_NEAR(store.cellSize[a], 0.1 * 0.2 * std::sqrt(4000.0), 1e-6);
  }
  EXPECT_NEAR(store.origin[0], 0.3, 1e-8);
  store.FindCandidates(*f, out, false);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], f);
}

namespace {

// Features in cells of 0.02 around the query's cell (20, 20, 20): a store
// of 4,000 features (so that the cell size is 0.2 x 0.1 and the contrasts'
// spread stays below 0.1), the rest parked in cell (0, 0, 0) and at the far
// ends of each axis.
struct Group {
  int dx, dy, dxy, count;
  uint16_t width = 0, height = 0;
};

constexpr double kCell = 0.02;
double CellValue(int k) { return kCell * k + kCell / 2; }

void FillStore(FeatureStore& store, const std::vector<Group>& groups) {
  int placed = 0;
  for (const Group& g : groups)
    for (int i = 0; i < g.count; ++i, ++placed) {
      PanoFeature* f = store.NewFeature();
      f->contrast_x = CellValue(20 + g.dx), f->contrast_y = CellValue(20 + g.dy);
      f->contrast_xy = CellValue(20 + g.dxy);
      f->width = g.width, f->height = g.height;
    }
  for (int axis = 0; axis < 3; ++axis, ++placed) {
    PanoFeature* f = store.NewFeature();
    f->contrast_x = axis == 0 ? CellValue(23) : 0;
    f->contrast_y = axis == 1 ? CellValue(23) : 0;
    f->contrast_xy = axis == 2 ? CellValue(23) : 0;
  }
  for (; placed < 4000; ++placed) store.NewFeature();
  store.BuildContrastGrid();
}

PanoFeature QueryAt(double value, uint16_t width = 0, uint16_t height = 0) {
  PanoFeature q;
  q.contrast_x = q.contrast_y = q.contrast_xy = value;
  q.width = width, q.height = height;
  return q;
}

}  // namespace

TEST(FeatureStore, ContrastSearchShellsAndStopRules) {
  const struct {
    const char* what;
    std::vector<Group> groups;
    size_t found;
  } cases[] = {
      {"radius 0 never stops", {{0, 0, 0, 60}, {1, 0, 0, 1}, {0, -1, 1, 1}, {2, 0, 0, 1}}, 62},
      {"below 50 every shell is searched", {{0, 0, 0, 10}, {0, 1, 0, 1}, {3, -3, 0, 2}, {4, 0, 0, 0}}, 13},
      {"stops after the shell of radius 1", {{0, 0, 0, 20}, {1, 1, 1, 20}, {-1, 0, 0, 20}, {2, 0, 0, 5}}, 60},
      {"stops within radius 2 after the cell", {{0, 0, 0, 10}, {-2, -2, -2, 30}, {-2, -2, -1, 30}, {2, 2, 2, 30}}, 70},
      {"stops within radius 3 after the cell", {{0, 0, 0, 10}, {-3, 0, 0, 45}, {3, 0, 0, 45}}, 55},
  };
  for (const auto& c : cases) {
    FeatureStore store;
    FillStore(store, c.groups);
    ASSERT_NEAR(store.cellSize[0], kCell, 1e-12) << c.what;
    std::vector<const PanoFeature*> out;
    store.FindCandidates(QueryAt(CellValue(20)), out, false);
    EXPECT_EQ(out.size(), c.found) << c.what;
    // Far outside the contrasts' range: no cell is visited.
    store.FindCandidates(QueryAt(5.0), out, false);
    EXPECT_TRUE(out.empty()) << c.what;
    store.FindCandidates(QueryAt(-5.0), out, false);
    EXPECT_TRUE(out.empty()) << c.what;
  }
}

TEST(FeatureStore, LidarSizeTest) {
  // Query 1000 x 1000 units (0.2 m); widths or heights strictly between
  // 0.707 and 1.414 times pass.
  const struct {
    uint16_t width, height;
    bool passes;
  } cases[] = {{708, 0, true}, {1413, 0, true}, {706, 0, false}, {1415, 0, false},
               {0, 800, true}, {2000, 1200, true}, {3000, 3000, false}, {0, 0, false}};
  std::vector<Group> groups;
  for (const auto& c : cases) groups.push_back({0, 0, 0, 1, c.width, c.height});
  FeatureStore store;
  FillStore(store, groups);
  std::vector<const PanoFeature*> out;
  store.FindCandidates(QueryAt(CellValue(20), 1000, 1000), out, true);
  std::vector<const PanoFeature*> expected;
  for (size_t i = 0; i < groups.size(); ++i)
    if (cases[i].passes) expected.push_back(store.Features()[i]);
  EXPECT_EQ(out, expected);
  // Without lidar every one passes; a query without a size finds none.
  store.FindCandidates(QueryAt(CellValue(20), 1000, 1000), out, false);
  EXPECT_EQ(out.size(), groups.size());
  store.FindCandidates(QueryAt(CellValue(20)), out, true);
  EXPECT_TRUE(out.empty());
}

TEST(FeatureStore, PixelCellsAndDescriptorDistance) {
  PanoFeature a, b, zero;
  for (int i = 0; i < kDescriptorLength; ++i) a.descriptor[i] = b.descriptor[i] = static_cast<int16_t>(i * 20);
  EXPECT_EQ(DescriptorDistance(a, b), 0);
  int32_t squares = 0;
  for (int i = 0; i < kDescriptorLength; ++i) squares += a.descriptor[i] * a.descriptor[i];
  EXPECT_EQ(DescriptorDistance(a, zero), squares);
  b.descriptor[5] += 3;
  EXPECT_EQ(DescriptorDistance(a, b), 9);
  // Any values: the vector form gives the plain loop's sums, the cap
  // included (every value at the ends of the range passes 2^31).
  std::mt19937 random(7);
  std::uniform_int_distribution<int> value(-32768, 32767), small(-300, 300);
  for (int round = 0; round < 200; ++round) {
    for (int i = 0; i < kDescriptorLength; ++i) {
      const bool wide = round % 2 == 0;
      a.descriptor[i] = static_cast<int16_t>(wide ? value(random) : small(random));
      b.descriptor[i] = static_cast<int16_t>(wide ? value(random) : small(random));
    }
    if (round == 0) {
      std::fill_n(a.descriptor, kDescriptorLength, int16_t{32767});
      std::fill_n(b.descriptor, kDescriptorLength, int16_t{-32768});
      EXPECT_EQ(DescriptorDistance(a, b), INT32_MAX);
    }
    ASSERT_EQ(DescriptorDistance(a, b), PlainDescriptorDistance(a, b)) << round;
    ASSERT_EQ(DescriptorDistance(b, a), PlainDescriptorDistance(a, b)) << round;
  }
  EXPECT_EQ(DescriptorDistance(a, zero), PlainDescriptorDistance(a, zero));

  // Features filed by their pixel; a cell gives those whose contrasts lie
  // strictly within the tolerances of the query's, in creation order.
  const PanoNode node(feature_test::FlatFile("feature-cells.pno"));
  FeatureStore store;
  const ContrastTolerances t{0.125, 0.25, 0.375};  // exact in binary, as are the offsets
  const struct {
    double x, y;  // working pixel
    double offset[3];
    bool near;    // collected from cell (12, 40)
  } cases[] = {{100, 323, {0.0625, 0.125, 0.25}, true},       {103.4, 327.4, {0.125, 0, 0}, false},
               {96, 320, {0, -0.1875, 0}, true},             {99, 322, {0, 0, -0.375}, false},
               {97, 321, {-0.0625, 0.1875, 0.3125}, true},   {104, 321, {0, 0, 0}, false},
               {2048 + 100, 323, {0, 0, 0}, true}};
  for (const auto& c : cases) {
    PanoFeature* f = store.NewFeature();
    const Point2 d = node.PixelToDirection(c.x, c.y);
    f->longitude = d.x, f->polar = d.y;
    f->contrast_x = 0.5 + c.offset[0], f->contrast_y = 0.5 + c.offset[1], f->contrast_xy = 0.5 + c.offset[2];
  }
  store.BuildPixelCellGrid(node);
  EXPECT_EQ(store.PixelColumns(), 256);
  EXPECT_EQ(store.PixelRows(), (node.WorkingHeight() - 1) / 8 + 1);
  std::vector<const PanoFeature*> out, expected;
  for (size_t i = 0; i < std::size(cases); ++i)
    if (cases[i].near) expected.push_back(store.Features()[i]);
  store.CollectNear(12, 40, QueryAt(0.5), t, out);
  EXPECT_EQ(out, expected);
  out.clear();
  store.CollectNear(13, 40, QueryAt(0.5), t, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], store.Features()[5]);
  out.clear();
  for (const auto& cell : {std::pair<int, int>{-1, 40}, {256, 40}, {12, -1}, {12, store.PixelRows()}})
    store.CollectNear(cell.first, cell.second, QueryAt(0.5), {1e9, 1e9, 1e9}, out);
  EXPECT_TRUE(out.empty());
}

TEST(ReduceTile, AveragesSquaresIntoMirroredBlocks) {
  std::vector<uint8_t> source(static_cast<size_t>(kTileSide) * kTileRowBytes), tile(source.size(), 9);
  for (int y = 0; y < kTileSide; ++y)
    for (int x = 0; x < kTileSide; ++x)
      for (int ch = 0; ch < 3; ++ch)
        source[static_cast<size_t>(y) * kTileRowBytes + 3 * x + ch] = static_cast<uint8_t>((x + 2 * y + ch) & 0xFF);
  ReduceTile(tile.data(), source.data(), 4, 1, 2);
  // Block (k = 1, j = 2) of 64 x 64: rows 128..191, columns 64 * (4 - 1 - 1) = 128..191.
  for (int p = 0; p < 64; ++p)
    for (int q = 0; q < 64; ++q)
      for (int ch = 0; ch < 3; ++ch) {
        int sum = 8;
        for (int dy = 0; dy < 4; ++dy)
          for (int dx = 0; dx < 4; ++dx)
            sum += source[static_cast<size_t>(4 * p + dy) * kTileRowBytes + 3 * (4 * q + dx) + ch];
        ASSERT_EQ(tile[static_cast<size_t>(128 + p) * kTileRowBytes + 3 * (128 + q) + ch], sum / 16) << p << " " << q;
      }
  // Nothing outside the block changes.
  EXPECT_EQ(tile[0], 9);
  EXPECT_EQ(tile[static_cast<size_t>(128) * kTileRowBytes + 3 * 192], 9);
  EXPECT_EQ(tile[static_cast<size_t>(127) * kTileRowBytes + 3 * 128], 9);
}

TEST(FixedKernel, WeightsReachOneAndStaySymmetric) {
  for (int s = 0; s < kFeatureScales; ++s)
    for (const auto& k : {MakeFixedKernel(kScaleBase[s], kScaleBase[s] / 3.0),
                          MakeFixedKernel(std::vector<int>{2, 3, 4, 3, 5, 5, 6, 8}[static_cast<size_t>(s)],
                                          0.05 * kScaleBase[s] + 0.1)}) {
      int sum = 0;
      for (int i = 0; i < k.n; ++i) {
        sum += k.q[i];
        EXPECT_EQ(k.q[i], k.q[k.n - 1 - i]) << s;
      }
      EXPECT_GE(sum, 65536) << s;
      EXPECT_LT(sum, 65536 + k.n) << s;
    }
  // Two equal taps: exactly one half each.
  const FixedKernel two = MakeFixedKernel(2, 2 / 3.0);
  EXPECT_EQ(two.q[0], 32768);
  EXPECT_EQ(two.q[1], 32768);
}

// The kernels' weights sum to one within their rounding, so a flat grey
// plane stays flat through every scale's blur, over every column the blur
// writes.
TEST(FixedKernel, FlatGreyStaysFlatThroughTheBlurOfEveryScale) {
  FeatureImage& image = PatternImage([](int, int) { return uint8_t{90}; });
  const int stride = image.Stride();
  for (int s = 0; s < kFeatureScales; ++s) {
    BlurScale(image, s);
    const uint8_t* blurred = image.Plane(BlurPlane(s));
    for (int y = 8; y <= image.Rows() - 9; y += 99)
      for (int x = 8; x <= stride - 9; ++x)
        ASSERT_EQ(blurred[static_cast<size_t>(y) * stride + x], 90) << s << " at " << x << "," << y;
  }
}

// A blur plane flat but for one pixel: only that pixel's four pairs of
// samples differ from twice their centre, so the shape response (half the
// smallest of the four differences) is that pixel's difference from the rest,
// whether the pixel is brighter or darker.
TEST(FixedKernel, ShapeResponseOfOneDifferentPixelIsThatPixel) {
  const int s = 2;
  for (const uint8_t flat : {uint8_t{0}, uint8_t{200}}) {
    FeatureImage& image = PatternImage([flat](int, int) { return flat; });
    const int stride = image.Stride();
    uint8_t* blurred = image.Plane(BlurPlane(s));
    // Far apart; the first column, the last, and columns inside runs of eight.
    const int pixels[][2] = {{500, 400}, {803, 412}, {30, 424}, {stride - 31, 436}, {stride - 40, 448}};
    for (const auto& p : pixels) blurred[static_cast<size_t>(p[1]) * stride + p[0]] = static_cast<uint8_t>(200 - flat);
    for (int shape = 0; shape < 7; ++shape) {
      ShapeResponse(image, s, shape);
      const uint8_t* response = image.Plane(kResponsePlane);
      for (int y = 390; y <= 458; ++y)
        for (int x = 30; x <= stride - 31; ++x) {
          bool marked = false;
          for (const auto& p : pixels) marked = marked || (p[0] == x && p[1] == y);
          ASSERT_EQ(response[static_cast<size_t>(y) * stride + x], marked ? 200 : 0)
              << "flat " << int{flat} << " shape " << shape << " at " << x << "," << y;
        }
    }
  }
}

TEST(FindKeypoints, PeaksAboveTheFloorInsideTheDetectorWindow) {
  const PanoNode node(feature_test::FlatFile("feature-peaks.pno"));
  FeatureImage& image = PatternImage([](int, int) { return uint8_t{100}; });
  const int stride = image.Stride();
  auto clear = [&] {
    for (int s = 0; s < kFeatureScales; ++s)
      std::fill(image.Plane16(SmoothPlane(s)), image.Plane16(SmoothPlane(s)) + stride * 1000, 0);
  };
  auto set = [&](int s, int x, int y, uint16_t v) {
    image.Plane16(SmoothPlane(s))[static_cast<size_t>(y) * stride + x] = v;
  };
  const struct {
    const char* what;
    int x, y;
    uint16_t value;
    int found;
  } cases[] = {{"at the floor", 700, 400, 3840, 1}, {"below the floor", 700, 400, 3839, 0},
               {"first row", 700, 100, 5000, 1},    {"above the rows", 700, 99, 5000, 0},
               {"last row", 700, 899, 5000, 1},     {"below the rows", 700, 900, 5000, 0},
               {"first column", 128, 400, 5000, 1}, {"left of the columns", 127, 400, 5000, 0},
               {"last column", 2175, 400, 5000, 1}, {"right of the columns", 2176, 400, 5000, 0}};
  for (const auto& c : cases) {
    clear();
    set(3, c.x, c.y, c.value);
    FeatureStore store;
    EXPECT_EQ(FindKeypoints(image, node, 3, 0, false, store), c.found) << c.what;
    EXPECT_EQ(store.Features().size(), static_cast<size_t>(c.found)) << c.what;
  }
  // A peak beside a larger value of the next scale survives only in lidar
  // mode, which compares within the scale alone.
  clear();
  set(3, 700, 400, 5000);
  set(4, 701, 401, 6000);
  FeatureStore store;
  EXPECT_EQ(FindKeypoints(image, node, 3, 0, false, store), 0);
  EXPECT_EQ(FindKeypoints(image, node, 3, 0, true, store), 1);
  set(4, 701, 401, 0);
  set(2, 699, 399, 5000);  // the finer scale, equal
  EXPECT_EQ(FindKeypoints(image, node, 3, 0, false, store), 0);
  set(2, 699, 399, 4999);
  EXPECT_EQ(FindKeypoints(image, node, 3, 0, false, store), 1);
  // An equal neighbour suppresses both.
  clear();
  set(3, 700, 400, 5000);
  set(3, 701, 400, 5000);
  EXPECT_EQ(FindKeypoints(image, node, 3, 0, true, store), 0);
  // The sub-pixel refinement: a right neighbour of half the peak moves the
  // keypoint by 1/6 pixel to the right.
  clear();
  set(5, 700, 400, 6000);
  set(5, 701, 400, 3000);
  FeatureStore refined;
  ASSERT_EQ(FindKeypoints(image, node, 5, 2, false, refined), 1);
  const Point2 expected = node.PixelToDirection(700 + 1.0 / 6, 400);
  EXPECT_NEAR(refined.Features()[0]->longitude, expected.x, 1e-9);
  EXPECT_NEAR(refined.Features()[0]->polar, expected.y, 1e-9);
  EXPECT_EQ(refined.Features()[0]->shape, 2);
  EXPECT_EQ(refined.Features()[0]->scale, 5);
  EXPECT_TRUE(refined.Features()[0]->query);
  // Lidar mode: only scales 0, 2 and 4 make query features.
  for (int s : {0, 1, 2, 3, 4, 5, 6, 7}) {
    clear();
    set(s, 700, 400, 6000);
    FeatureStore one;
    ASSERT_EQ(FindKeypoints(image, node, s, 5, true, one), 1) << s;
    EXPECT_EQ(one.Features()[0]->query, s == 0 || s == 2 || s == 4) << s;
  }
}
