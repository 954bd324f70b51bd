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

// The scene direction (longitude, polar angle) that every pixel of a
// picture of the full-size level of `info` reduced by `step` shows, two
// doubles a pixel, row by row (see SceneReference).
std::vector<double> SceneDirections(const SceneLevelling& levelling, const TagPanoramaFileInfo& info, int width,
                                    int height, int step);

// The scene's truth (its middle exposure in sRGB) at every pixel of a
// picture that shows the full-size level of `info` reduced by `step`: pixel
// (x, y) stands for the level's pixels step x .. step x + step - 1 (column
// 0 at the largest longitude). rowWeight receives the sine of each row's
// colatitude.
// With compressHighlights the light x of the middle exposure is first
// tone-mapped to x / (1 + x), so that areas brighter than white keep their
// detail (the reference of a bracket merge).
Picture SceneReference(const SyntheticTruth& truth, const SceneLevelling& levelling, const TagPanoramaFileInfo& info,
                       int width, int height, int step, std::vector<double>* rowWeight,
                       bool compressHighlights = false);

// WS-PSNR of a picture against the reference. With toneFit, each channel of
// the picture is first mapped level by level onto the mean reference value
// of that level (a global tone curve), so that only the geometry and the
// local content count.
double WsPsnr(const Picture& picture, const Picture& reference, const std::vector<double>& rowWeight, bool toneFit);

// The picture mapped channel by channel onto the reference by the global
// tone curve that WsPsnr's toneFit uses (each level of a channel becomes the
// row-weighted mean reference value of the pixels at that level).
Picture ToneFitted(const Picture& picture, const Picture& reference, const std::vector<double>& rowWeight);

// Root-mean-square difference of two pictures of one size over each block
// of size x size pixels (all three channels), blocks row by row; the last
// column and row of blocks may be narrower.
struct BlockErrors {
  int size = 0, columns = 0, rows = 0;
  std::vector<double> rms;
  double At(int column, int row) const { return rms[static_cast<size_t>(row) * columns + column]; }
};
BlockErrors BlockRmsErrors(const Picture& a, const Picture& b, int size);

// The rectangle of a picture (clipped to it).
Picture Crop(const Picture& picture, int x, int y, int width, int height);
// Writes the picture as an RGB PNG; false when it cannot be written.
bool WritePicturePng(const Picture& picture, const std::string& path);

struct SceneScore {
  double raw = 0;       // as rendered
  double fitted = 0;    // after the global tone fit
  double mirrored = 0;  // the picture mirrored left to right, fitted
  double shifted = 0;   // the picture shifted by 64 columns, fitted
};

SceneScore ScoreAgainstScene(const Picture& picture, const Picture& reference, const std::vector<double>& rowWeight);

}  // namespace testsupport
