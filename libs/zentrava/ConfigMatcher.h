// The matcher of one capture: the lens images of a layout with their
// neighbour lists, one LensPairMatch per neighbouring pair, and the detector
// buffers shared by all images. Lifecycle: laid out, images given, matched.
#pragma once

#include <memory>
#include <vector>

#include "libs/zentrava/DetectorBuffers.h"
#include "libs/zentrava/LensImage.h"
#include "libs/zentrava/MatchedPair.h"

namespace zentrava {

struct LensPairMatch {
  std::vector<MatchedPair> matches;  // at most 100, best ratio first
  LensImage* imageA = nullptr;       // the lower lens index
  LensImage* imageB = nullptr;
};

class ConfigMatcher {
public:
  // Lays out the lenses of lensCount (25, else the 30-image layout), sets
  // the lens model, builds neighbours and pairs and allocates the detector.
  void BuildLayout(int lensCount, int lensParam);

  int ImageCount() const { return static_cast<int>(images_.size()); }
  int PairCount() const { return static_cast<int>(pairs_.size()); }
  const LensImage& Image(int index) const { return *images_[index]; }
  const LensPairMatch& Pair(int index) const { return *pairs_[index]; }
  bool Matched() const { return matched_; }
  bool AllImagesGiven() const;

  // Finds the keypoints of lens `index` (in range) from the caller's buffer.
  void GiveImage(int index, const uint8_t* gray);
  // Frees the detector, matches every pair, then frees the keypoints. When it
  // throws, no pair holds matches and the keypoints stay.
  void MatchImages();

  int Width() const { return width_; }
  double HalfDiagonal() const { return halfDiagonal_; }

private:
  void MatchAllPairs();
  void FreeFeatures();

  int width_ = 0, height_ = 0;
  double halfDiagonal_ = 0;
  std::vector<std::unique_ptr<LensImage>> images_;
  std::vector<std::unique_ptr<LensPairMatch>> pairs_;
  DetectorBuffers detector_;
  bool matched_ = false;
};

}  // namespace zentrava
