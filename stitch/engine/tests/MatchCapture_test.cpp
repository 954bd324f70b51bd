// The match images of a synthetic capture: the previews decoded as the decode
// pool hands them over (green plane, rows bottom-up), their pyramids, and the
// projections between neighbouring lenses with the aims the capture records.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "stitch/core/LensModel.h"
#include "stitch/engine/FeatureMatcher.h"
#include "stitch/engine/tests/EngineFixtures.h"
#include "stitch/output/JpegCodec.h"
#include "tests/support/PatchCompare.h"
#include "tests/support/SyntheticCapture.h"

namespace {

// A cap lens, an upper-ring lens and two middle-ring lenses below it: every
// kind of link of the 25-lens layout.
const int kRendered[] = {0, 2, 9, 10};

using testsupport::Median;
using testsupport::Ncc;

// Weights the four pixels around (x, y). With fractions 0.25 and 0.5 the weights are 0.375 and
// 0.125 in the upper row and the same in the lower. Nothing is bounds-checked: the cast is a floor
// only for non-negative positions, and column x0 + 1 and row y0 + 1 are read, so callers must stay
// below width - 1 and height - 1.
double Bilinear(const MatchImage& image, int level, double x, double y) {
  const int w = image.LevelWidth(level);
  const uint8_t* px = image.Level(level);
  const int x0 = static_cast<int>(x), y0 = static_cast<int>(y);
  const double fx = x - x0, fy = y - y0;
  auto p = [&](int xx, int yy) { return static_cast<double>(px[yy * w + xx]); };
  return (p(x0, y0) * (1 - fx) + p(x0 + 1, y0) * fx) * (1 - fy) +
         (p(x0, y0 + 1) * (1 - fx) + p(x0 + 1, y0 + 1) * fx) * fy;
}

// The capture is rendered and decoded once for the whole suite, and the tests share the resulting
// matcher and planes through the static members.
class MatchCapture : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    testsupport::SyntheticOptions options;
    options.seed = 5;
    options.lenses.assign(std::begin(kRendered), std::end(kRendered));
    options.fullSize = false;
    options.textureWidth = 4096;
    testsupport::SyntheticCapture capture;
    std::string error;
    ASSERT_TRUE(testsupport::MakeSyntheticCapture(options, &capture, &error)) << error;

    // Has to come before AddImage, whose pyramids are computed through the tone tables.
    enginetest::ToneTables();
    const testsupport::OriCapture& cap = capture.capture;
    matcher_ = new FeatureMatcher;
    matcher_->Setup(cap.lenses.data());
    // Setup takes the image count from the job tables, so this confirms that they describe the
    // 25-lens layout for which planes_ is sized.
    ASSERT_EQ(matcher_->ImageCount(), 25);
    const LensModel* model = LensModel::Instance();
    const int w = model->PaddedWidth(), h = model->PaddedHeight();
    std::vector<unsigned char> bgr(static_cast<size_t>(w) * h * 3), yuv(static_cast<size_t>(w) * h * 3);
    for (int k : kRendered) {
      const testsupport::Bytes& jpeg = cap.frames[cap.Entry(1, k, capture.truth.middleExposure)];
      ASSERT_GE(DecodeJpgBuf(bgr.data(), yuv.data(), jpeg.data(), static_cast<int>(jpeg.size()), w, h, 1, yuv.size()),
                0);
      // The plane is kept after AddImage because the level test compares the pyramid against it.
      std::vector<uint8_t>& plane = planes_[k];
      plane.resize(static_cast<size_t>(w) * h);
      // Green is the middle byte of each BGR triple: pixel 2 comes from byte 7.
      for (size_t i = 0; i < plane.size(); ++i) plane[i] = bgr[3 * i + 1];
      ASSERT_EQ(matcher_->AddImage(k, plane.data()), 0);
    }
  }
  static void TearDownTestSuite() {
    delete matcher_;
    matcher_ = nullptr;
  }
  // An assertion that fails in the suite set-up before the matcher is allocated leaves matcher_
  // null, and this stops each test before it dereferences it.
  void SetUp() override { ASSERT_TRUE(matcher_); }

  static FeatureMatcher* matcher_;
  static std::vector<uint8_t> planes_[25];
};

FeatureMatcher* MatchCapture::matcher_ = nullptr;
std::vector<uint8_t> MatchCapture::planes_[25];

TEST_F(MatchCapture, EveryLevelShowsThePreview) {
  const LensModel* model = LensModel::Instance();
  const int stride = model->PaddedWidth();
  for (int k : kRendered) {
    const MatchImage& image = *matcher_->Image(k);
    for (int level = 0; level < MatchImage::kLevels; ++level) {
      // Side of the preview block behind one level pixel: 8, 4 and 2 for levels 0, 1 and 2.
      const int s = 1 << (3 - level), w = image.LevelWidth(level), h = image.LevelHeight(level);
      std::vector<double> reduced, pyramid;
      for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
          // The block sum is left undivided. At level 0 it can reach 64 x 255 = 16320 against
          // 8-bit pyramid values, so only a comparison that ignores scale, such as a normalised
          // correlation, fits here.
          double sum = 0;
          for (int v = 0; v < s; ++v)
            for (int u = 0; u < s; ++u)
              sum += planes_[k][static_cast<size_t>(model->marginY + s * y + v) * stride + model->marginX + s * x + u];
          reduced.push_back(sum);
          pyramid.push_back(image.Level(level)[y * w + x]);
        }
      }
      EXPECT_GT(Ncc(reduced, pyramid), 0.97) << "lens " << k << " level " << level;
    }
  }
}

// Covers all 25 images, not just the rendered ones, since the projections need only the aims from
// Setup and no pixels.
TEST_F(MatchCapture, ProjectionsInvertOverEveryImage) {
  for (int k = 0; k < 25; ++k) enginetest::ExpectProjectionsInvert(*matcher_->Image(k));
}

// A scene direction seen by two neighbouring lenses lands on the same texture
// in both: patches of one lens's level 2, resampled from the other lens pixel
// by pixel through the recorded aims, match; five pixels away they do not.
TEST_F(MatchCapture, NeighboursSeeTheSameTextureAtTheSameDirection) {
  constexpr int kLevel = 2, kRadius = 7;
  int pairs = 0;
  for (int i : kRendered) {
    MatchImage& a = *matcher_->Image(i);
    for (MatchImage* neighbour : a.neighbours) {
      const int j = neighbour->index;
      // Neighbours that were not rendered never received an image, so there is no texture to
      // compare.
      if (std::find(std::begin(kRendered), std::end(kRendered), j) == std::end(kRendered)) continue;
      MatchImage& b = *neighbour;
      const LensOrientation& o = b.orientation;
      const double axis[3] = {o.sinPolar * o.cosYaw, o.sinPolar * o.sinYaw, o.cosPolar};
      const int w = b.LevelWidth(kLevel), h = b.LevelHeight(kLevel);
      // Level-2 pixel of lens a -> the same direction's level-2 position in lens b.
      auto toB = [&](double x, double y, double* bx, double* by) {
        double n[2], ideal[2], ray[3], idealB[2], nb[2];
        a.LevelToImage(kLevel, x, y, n);
        a.ImageToIdeal(n, ideal);
        a.RayToWorld(ideal, ray);
        // Cosine of the angle between the ray and the axis of lens b. Directions more than about
        // 72.5 degrees off the axis are refused before projecting, as a ray from behind the lens
        // could otherwise land on a plausible image point.
        if ((ray[0] * axis[0] + ray[1] * axis[1] + ray[2] * axis[2]) / enginetest::Norm(ray) < 0.3) return false;
        b.WorldToIdeal(ray, idealB);
        b.IdealToImage(idealB, nb);
        b.ImageToLevel(kLevel, nb, bx, by);
        // The margin also covers the sample shifted by (4, 3) and the extra pixel Bilinear reads.
        // At width 800, bx < 795 keeps bx + 4 below 799, so the last column read is 799.
        return *bx >= 4 && *by >= 4 && *bx < w - 5 && *by < h - 5;
      };
      std::vector<double> matched, shifted;
      // Patches are 15 pixels wide, so a step of 19 keeps them from overlapping, and a start at 20
      // keeps the lowest coordinate read at 13.
      for (int y = 20; y < a.LevelHeight(kLevel) - 20; y += 19) {
        for (int x = 20; x < a.LevelWidth(kLevel) - 20; x += 19) {
          std::vector<double> pa, pb, ps;
          // Serves as the condition of both loops: one pixel that misses lens b ends them and
          // drops the whole patch, so only complete sets of 225 samples are correlated.
          bool inside = true;
          for (int v = -kRadius; v <= kRadius && inside; ++v) {
            for (int u = -kRadius; u <= kRadius && inside; ++u) {
              double bx, by;
              inside = toB(x + u, y + v, &bx, &by);
              if (!inside) break;
              pa.push_back(a.Level(kLevel)[(y + v) * a.LevelWidth(kLevel) + x + u]);
              pb.push_back(Bilinear(b, kLevel, bx, by));
              // An offset of (4, 3) is 5 pixels long. It gives the control value that shows the
              // match depends on the exact position.
              ps.push_back(Bilinear(b, kLevel, bx + 4, by + 3));
            }
          }
          if (!inside) continue;
          const auto range = std::minmax_element(pa.begin(), pa.end());
          if (*range.second - *range.first < 30) continue; // too flat to place
          matched.push_back(Ncc(pa, pb));
          shifted.push_back(Ncc(pa, ps));
        }
      }
      // A pair without a usable patch is skipped quietly here; the pair count at the end catches
      // it.
      if (matched.empty()) continue;
      ++pairs;
      EXPECT_GT(matched.size(), 15u) << i << "-" << j;
      EXPECT_GT(Median(matched), 0.95) << i << "-" << j;
      // Relative to the matched median: if that is 0.96, the shifted one must stay below 0.66.
      EXPECT_LT(Median(shifted), Median(matched) - 0.3) << i << "-" << j;
    }
  }
  EXPECT_GE(pairs, 8); // 0-2, 2-9, 2-10, 9-10, each both ways
}

} // namespace
