// Scoring a stitched panorama against the synthetic scene it shows: the
// scene's truth sampled where the job's levelling puts each panorama pixel,
// and the WS-PSNR of the panorama against it (rows weighted by the sine of
// their colatitude), beside the scores of a mirrored and a one-tile-shifted
// copy that a sound panorama beats by far.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "stitch/output/PanoFileRecords.h"
#include "tests/support/SyntheticCapture.h"

class StitchContext;
struct PanoFileContents;

namespace testsupport {

// Blue, green, red pixels of a picture.
struct Picture {
  int width = 0, height = 0;
  std::vector<uint8_t> bgr;
  uint8_t* At(int x, int y) { return bgr.data() + 3 * (static_cast<size_t>(y) * width + x); }
  const uint8_t* At(int x, int y) const { return bgr.data() + 3 * (static_cast<size_t>(y) * width + x); }
};

// The tiles of one zoom level of the container at `path` (read into `pano`)
// decoded at 1/scale and placed where they lie (tile column 0 at the
// right); counts into *bad the tiles that are missing or do not decode.
Picture DecodePanoLevel(const PanoFileContents& pano, const std::string& path, int zoom, int scale, int* bad);

// The levelling a job applied, copied from its context while it runs.
struct SceneLevelling {
  bool set = false;
  double sinA = 0, cosA = 1, sinB = 0, cosB = 1, compass = 0;
  void CopyFrom(const StitchContext& context);
};

// Takes the running job's colour stage as the identity (no chroma maps,
// straight local tone curves), so that a panorama shows the render alone.
// Called from the colour stage's test hook.
void NeutraliseColourStage();

// The scene's truth (its middle exposure in sRGB) at every pixel of a
// picture that shows the full-size level of `info` reduced by `step`: pixel
// (x, y) stands for the level's pixels step x .. step x + step - 1 (column
// 0 at the largest longitude). rowWeight receives the sine of each row's
// colatitude.
Picture SceneReference(const SyntheticTruth& truth, const SceneLevelling& levelling, const TagPanoramaFileInfo& info,
                       int width, int height, int step, std::vector<double>* rowWeight);

// WS-PSNR of a picture against the reference. With toneFit, each channel of
// the picture is first mapped level by level onto the mean reference value
// of that level (a global tone curve), so that only the geometry and the
// local content count.
double WsPsnr(const Picture& picture, const Picture& reference, const std::vector<double>& rowWeight, bool toneFit);

struct SceneScore {
  double raw = 0;       // as rendered
  double fitted = 0;    // after the global tone fit
  double mirrored = 0;  // the picture mirrored left to right, fitted
  double shifted = 0;   // the picture shifted by 64 columns, fitted
};

SceneScore ScoreAgainstScene(const Picture& picture, const Picture& reference, const std::vector<double>& rowWeight);

}  // namespace testsupport
