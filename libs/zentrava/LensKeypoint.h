// A corner keypoint of a lens image: its position (centred, scaled like
// MatchedPair), its gradient-histogram descriptor, its three-value signature
// and the link of its signature-grid cell.
#pragma once

#include <cstdint>

namespace zentrava {

struct LensKeypoint {
  static constexpr int kDescriptorSize = 128;  // row bin (4) x column bin (4) x orientation bin (8)
  static constexpr uint16_t kDescriptorMax = 8192;

  double x = 0, y = 0;
  uint16_t descriptor[kDescriptorSize] = {};
  // Horizontal, vertical and diagonal contrast of the normalised patch.
  double sigH = 0, sigV = 0, sigD = 0;
  LensKeypoint* cellNext = nullptr;  // next keypoint of the same grid cell
};

}  // namespace zentrava
