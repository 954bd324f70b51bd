// Keypoints of one lens image: where corners may lie, what the descriptors
// hold, and that detection repeats exactly.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "libs/zentrava/DetectorBuffers.h"
#include "libs/zentrava/LensImage.h"
#include "libs/zentrava/tests/ZentravaFixtures.h"

namespace {

using zentrava::DetectorBuffers;
using zentrava::LensImage;
using zentrava::LensKeypoint;
using zentravatest::kHeight;
using zentravatest::kWidth;

// Centred coordinates of a keypoint back to half-size pixels.
constexpr double kHalfWidth = kWidth / 2, kHalfHeight = kHeight / 2;
double HalfScale() { return 0.5 * zentravatest::HalfDiagonal(); }

struct Detected {
  std::vector<LensKeypoint> keypoints;
};

Detected Detect(const std::vector<uint8_t>& gray, DetectorBuffers* detector) {
  LensImage image(0, kWidth, kHeight, 0, 0, 0, 0, detector);
  image.SetImage(gray.data());
  Detected out;
  for (const auto& k : image.Level()->grid.Keypoints()) out.keypoints.push_back(*k);
  return out;
}

TEST(LensKeypoints, ConstantImageGivesNone) {
  DetectorBuffers detector;
  detector.Allocate(kWidth / 2, kHeight / 2);
  EXPECT_TRUE(Detect(zentravatest::ConstantImage(), &detector).keypoints.empty());
}

TEST(LensKeypoints, TextureKeypointsLieInsideTheBorderAndRepeatExactly) {
  DetectorBuffers detector;
  detector.Allocate(kWidth / 2, kHeight / 2);
  const std::vector<uint8_t> texture = zentravatest::TextureImage(7);
  const Detected first = Detect(texture, &detector);
  ASSERT_GT(first.keypoints.size(), 500u);
  for (const LensKeypoint& k : first.keypoints) {
    // Corner pixel = position minus a sub-pixel offset of at most one pixel.
    const double px = k.x * HalfScale() + (kHalfWidth - 1) / 2, py = k.y * HalfScale() + (kHalfHeight - 1) / 2;
    EXPECT_GE(px, DetectorBuffers::kBorder - 1.0);
    EXPECT_LE(px, kHalfWidth - DetectorBuffers::kBorder);
    EXPECT_GE(py, DetectorBuffers::kBorder - 1.0);
    EXPECT_LE(py, kHalfHeight - DetectorBuffers::kBorder);
    // Descriptors: normalised, clipped, truncated into 0 .. 8192.
    double squares = 0;
    for (uint16_t v : k.descriptor) {
      ASSERT_LE(v, LensKeypoint::kDescriptorMax);
      squares += (v / 32768.0) * (v / 32768.0);
    }
    EXPECT_GT(squares, 0.5);
    EXPECT_LE(squares, 1.0 + 1e-9);
  }

  // The same image again: the same keypoints in the same order.
  const Detected again = Detect(texture, &detector);
  ASSERT_EQ(again.keypoints.size(), first.keypoints.size());
  for (size_t i = 0; i < again.keypoints.size(); ++i) {
    const LensKeypoint& a = first.keypoints[i];
    const LensKeypoint& b = again.keypoints[i];
    ASSERT_EQ(a.x, b.x) << i;
    ASSERT_EQ(a.y, b.y) << i;
    ASSERT_EQ(a.sigH, b.sigH) << i;
    ASSERT_EQ(0, std::memcmp(a.descriptor, b.descriptor, sizeof a.descriptor)) << i;
  }
}

}  // namespace
