// The scene's truth of a panorama: asked for twice, a scene gives the same
// picture, and the next scene its own.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "tests/support/PanoramaScore.h"

namespace {

using testsupport::Picture;

// The full-size level of a whole 8,192-pixel-wide sphere.
TagPanoramaFileInfo WholeSphere() {
  TagPanoramaFileInfo info;
  std::memset(&info, 0, sizeof info);
  info.level_width[0] = 8192;
  info.level_height[0] = 4096;
  info.pixel_scale = 2 * M_PI / 8192;
  info.output_min_x = -M_PI;
  return info;
}

TEST(SceneReference, SameSceneTwiceGivesOnePictureAndTheNextSceneItsOwn) {
  testsupport::SyntheticTruth first;
  first.seed = 3;
  first.exposureScale[1] = 0.8;
  testsupport::SyntheticTruth second = first;
  second.seed = 4;
  const TagPanoramaFileInfo info = WholeSphere();
  const testsupport::SceneLevelling level;
  std::vector<double> weight;
  // 256 x 128 pixels, each the scene's sample at the centre of a 32 x 32 block.
  const Picture a = testsupport::SceneReference(first, level, info, 256, 128, 32, &weight);
  const Picture again = testsupport::SceneReference(first, level, info, 256, 128, 32, &weight);
  const Picture b = testsupport::SceneReference(second, level, info, 256, 128, 32, &weight);
  ASSERT_EQ(a.bgr.size(), 256u * 128 * 3);
  EXPECT_TRUE(a.bgr == again.bgr);
  size_t differing = 0;
  for (size_t i = 0; i < a.bgr.size(); ++i) differing += a.bgr[i] != b.bgr[i];
  EXPECT_GT(differing, a.bgr.size() / 2);
}

}  // namespace
