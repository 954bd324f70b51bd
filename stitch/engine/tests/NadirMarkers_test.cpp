#include "stitch/engine/NadirMarkers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "stitch/engine/ByteImage.h"
#include "tests/support/NadirMarkerArt.h"

namespace {

constexpr int kSize = 400;
constexpr double kUnit = 3.0;

struct MarkerView {
  std::vector<uint8_t> pixels = std::vector<uint8_t>(kSize * kSize, 90);

  void Draw(double x, double y, uint16_t code, double rotation) {
    testsupport::DrawMarker(&pixels, kSize, kSize, x, y, kUnit, code, rotation);
  }
  // Detection with scale 1: positions are relative to the view centre.
  double Detect(std::vector<NadirMarkerPosition>* positions, std::vector<uint16_t>* codes) const {
    ByteImage view;
    view.Allocate(kSize, kSize);
    std::memcpy(view.data.get(), pixels.data(), pixels.size());
    return DetectNadirMarkers(positions, codes, view, 20, 1.0);
  }
};

uint16_t Canonical(uint16_t code) {
  uint16_t best = code;
  for (int k = 0; k < 15; ++k) best = std::min(best, code = RotateMarkerCode(code));
  return best;
}

TEST(NadirMarkers, CodeIsTheSameUnderRotation) {
  for (double rotation : {0.0, 0.3, 1.0, 2.5, 4.1, 5.9}) {
    for (int index : {0, 5, 11}) {
      MarkerView view;
      view.Draw(200.5, 190.25, testsupport::MarkerCode(index), rotation);
      std::vector<NadirMarkerPosition> positions;
      std::vector<uint16_t> codes;
      const double size = view.Detect(&positions, &codes);
      ASSERT_EQ(codes.size(), 1u) << rotation << " " << index;
      EXPECT_EQ(Canonical(codes[0]), Canonical(testsupport::MarkerCode(index))) << rotation << " " << index;
      EXPECT_NEAR(positions[0].x, 0.5 - 0.5, 0.3);
      EXPECT_NEAR(positions[0].y, -9.75 - 0.5, 0.3);
      // The size measure is 10.2 marker units: the code ring starts at 6.5
      // (measured from the first bright pixels, so a little beyond).
      EXPECT_NEAR(size, 10.2 * kUnit, 2.0);
    }
  }
}

TEST(NadirMarkers, DiscWithoutCodeGivesNothing) {
  // No bright sector, seven and nine bright sectors.
  for (uint16_t code : {0, 0x7F00, 0x7FC0 >> 1}) {
    MarkerView view;
    view.Draw(200, 200, code, 0.2);
    std::vector<NadirMarkerPosition> positions;
    std::vector<uint16_t> codes;
    EXPECT_EQ(view.Detect(&positions, &codes), 0.0) << code;
    EXPECT_TRUE(codes.empty()) << code;
  }
}

TEST(NadirMarkers, MarkersCloserThanThreeSizesKeepOnlyTheFirst) {
  for (double gap : {24.0, 40.0}) {
    MarkerView view;
    view.Draw(200, 200 - gap * kUnit / 2, testsupport::MarkerCode(1), 0);
    view.Draw(200, 200 + gap * kUnit / 2, testsupport::MarkerCode(2), 0);
    std::vector<NadirMarkerPosition> positions;
    std::vector<uint16_t> codes;
    view.Detect(&positions, &codes);
    ASSERT_EQ(codes.size(), gap < 30.6 ? 1u : 2u) << gap;
    EXPECT_EQ(Canonical(codes[0]), testsupport::MarkerCode(1));
    EXPECT_LT(positions[0].y, 0);
  }
}

TEST(NadirMarkers, MarkerAtTheBorderIsDropped) {
  // Both lie wholly inside the view; the first is too close to the left
  // edge for its measuring ring.
  MarkerView view;
  view.Draw(34, 100, testsupport::MarkerCode(3), 0);
  view.Draw(200, 300, testsupport::MarkerCode(4), 0);
  std::vector<NadirMarkerPosition> positions;
  std::vector<uint16_t> codes;
  view.Detect(&positions, &codes);
  ASSERT_EQ(codes.size(), 1u);
  EXPECT_EQ(Canonical(codes[0]), testsupport::MarkerCode(4));
}

TEST(NadirMarkers, EmptyOrTinyViewGivesNothing) {
  std::vector<NadirMarkerPosition> positions;
  std::vector<uint16_t> codes;
  ByteImage empty;
  EXPECT_EQ(DetectNadirMarkers(&positions, &codes, empty, 20, 1120), 0.0);
  ByteImage tiny;
  tiny.Allocate(30, 30);
  std::memset(tiny.data.get(), 255, 900);
  EXPECT_EQ(DetectNadirMarkers(&positions, &codes, tiny, 20, 1120), 0.0);
  EXPECT_TRUE(positions.empty());
}

}  // namespace
