// One lens image of the capture: its nominal direction, its neighbours and,
// once the caller has given its pixels, one detection level holding its
// keypoints (the pixel buffers are freed right after detection).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "libs/zentrava/KeypointDescriber.h"
#include "libs/zentrava/LevelImage.h"
#include "libs/zentrava/SignatureGrid.h"

namespace zentrava {

class DetectorBuffers;

// The half-size copy of a lens image, its smoothed version, and the
// keypoints found in it.
struct LensImageLevel {
  LevelImage image;
  LevelImage smoothed;
  DetectorBuffers* detector = nullptr;
  SignatureGrid grid;
  std::unique_ptr<KeypointDescriber> describer;
  int index = 0;
  double scale = 0.5;

  // Finds the keypoints of `image` and builds their signature grid.
  void DetectFeatures();
  void FreePixelBuffers();
};

class LensImage {
public:
  LensImage(int index, int width, int height, int marginX, int marginY, double yaw, double polar,
            DetectorBuffers* detector);

  int Index() const { return index_; }
  double Yaw() const { return yaw_; }
  double Polar() const { return polar_; }
  std::vector<LensImage*>& Neighbours() { return neighbours_; }
  const std::vector<LensImage*>& Neighbours() const { return neighbours_; }

  // Builds the level from the caller's buffer (width x height bytes of the
  // image proper inside the margins), finds its keypoints and frees its
  // pixels. A level given before is replaced only once the new one is
  // complete.
  void SetImage(const uint8_t* gray);
  bool HasLevel() const { return !levels_.empty(); }
  // The level's keypoints and grid; null before SetImage.
  const LensImageLevel* Level() const { return levels_.empty() ? nullptr : levels_.front().get(); }
  // Deletes the keypoints of every level.
  void FreeFeatures();

private:
  int index_;
  int width_, height_;
  int marginX_, marginY_;
  double yaw_, polar_;
  std::vector<LensImage*> neighbours_;
  DetectorBuffers* detector_;
  std::vector<std::unique_ptr<LensImageLevel>> levels_;
};

}  // namespace zentrava
