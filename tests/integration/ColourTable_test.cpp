// The colour table on the generator's colour-area scene: lens previews shaded
// per channel with a known strength s along the lens type's shading curves
// give clusters whose fitted strengths are s.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "stitch/engine/JobSingletons.h"
#include "stitch/core/LensImageStore.h"
#include "stitch/engine/ColourClusters.h"
#include "stitch/engine/StitchTables.h"
#include "tests/support/SyntheticCapture.h"

namespace {

class ColourTableTest : public ::testing::Test {
protected:
  void SetUp() override {
    SetupJobSingletons();
    tables_ = StitchTables::Instance();
    tables_->BuildColourCurves(25, 1, 1, nullptr, 10, 1.0);
    LensImageStore::Instance()->Reset(25);
  }
  void TearDown() override { FreeJobSingletons(); }

  // Renders the colour-area previews once, unshaded.
  void RenderBase() {
    testsupport::SyntheticOptions options;
    options.colourAreas = true;
    options.textureWidth = 2048;
    options.brightness = 0.75;
    base_.assign(25 * static_cast<size_t>(LensImageStore::kPreviewImageSize), 0);
    std::string error;
    ASSERT_TRUE(testsupport::RenderLibraryPreviews(
        options, tables_->toneEncode,
        [&](int lens) { return &base_[static_cast<size_t>(lens) * LensImageStore::kPreviewImageSize]; }, &error))
        << error;
  }

  // The base previews shaded per channel with strength s along the lens
  // type's shading curves (light divided by 1 + s g(rho) / 65536, rho the
  // distance from the image centre over the half diagonal), into the job's
  // store; the clusters found on them.
  std::vector<ColourCluster> ClustersAt(double s) {
    constexpr int W = 1632, H = 1224, kPlane = W * H, kRings = 2048;
    const double halfDiagonal = std::hypot(799.5, 599.5);
    // Per channel, ring (rho in steps of 1/1024) and byte: the shaded byte.
    std::vector<uint8_t> shaded(3 * kRings * 256);
    for (int c = 0; c < 3; ++c)
      for (int ring = 0; ring < kRings; ++ring) {
        const int entry = std::min(ring * 32, 65535);
        const double gain = 1 + s * tables_->lensTypeShading[c][entry] / 65536.0;
        for (int v = 0; v < 256; ++v) {
          const int light = static_cast<int>(tables_->toneDecode[256 * v] / gain);
          shaded[(c * kRings + ring) * 256 + v] = static_cast<uint8_t>((tables_->toneEncode[light] + 128) >> 8);
        }
      }
    std::vector<int> ring(kPlane);
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x)
        ring[static_cast<size_t>(y) * W + x] =
            std::min(static_cast<int>(std::hypot(x - 815.5, y - 611.5) / halfDiagonal * 1024 + 0.5), kRings - 1);
    LensImageStore& store = *LensImageStore::Instance();
    for (int lens = 0; lens < 25; ++lens) {
      const uint8_t* from = &base_[static_cast<size_t>(lens) * LensImageStore::kPreviewImageSize];
      uint8_t* to = store.GetImageBuffer(lens);
      for (int c = 0; c < 3; ++c) {
        const uint8_t* table = &shaded[static_cast<size_t>(c) * kRings * 256];
        for (int i = 0; i < kPlane; ++i) to[c * kPlane + i] = table[ring[i] * 256 + from[c * kPlane + i]];
      }
    }
    std::vector<ColourSample> samples;
    ColourClusters clusters(*tables_);
    for (int i = 0; i < 25; ++i) clusters.AppendLensSamples(store.GetImageBuffer(i), samples);
    return clusters.FindClusters(samples);
  }

  std::vector<uint8_t> base_;
  StitchTables* tables_ = nullptr;
};

TEST_F(ColourTableTest, ClusterStrengthsFollowTheShading) {
  RenderBase();
  for (double s : {0.0, 0.5, 1.2}) {
    const std::vector<ColourCluster> clusters = ClustersAt(s);
    EXPECT_GE(clusters.size(), 4u) << s;
    double worst = 0;
    std::string list;
    for (const ColourCluster& c : clusters) {
      worst = std::max(worst, std::fabs(c.strength - s));
      list += " (" + std::to_string(c.cbBin) + "," + std::to_string(c.lumaBin) + ") " + std::to_string(c.strength);
    }
    std::printf("strength %.1f: %zu clusters, largest error %.4f:%s\n", s, clusters.size(), worst, list.c_str());
    EXPECT_LT(worst, 0.05) << s;
  }
}

}  // namespace
