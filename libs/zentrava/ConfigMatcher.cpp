/*
 * Builds the lens images of a layout and matches the features of neighbouring images. BuildLayout
 * has to come first, since it creates the images, the pairs and the detector that GiveImage and
 * MatchImages use. Each image then gets its pixels, and MatchImages collects the candidates of
 * each pair and keeps a spread selection in that pair.
 */
#include "libs/zentrava/ConfigMatcher.h"

#include <cmath>

#include "libs/zentrava/LensLayout.h"
#include "libs/zentrava/MatchLensModel.h"
#include "libs/zentrava/PairMatching.h"
#include "libs/zentrava/SpreadSelection.h"

namespace zentrava {

namespace {
constexpr size_t kReservedCandidates = 500;
}  // namespace

void ConfigMatcher::BuildLayout(int lensCount, int lensParam) {
  MatchLensModel* model = MatchLensModel::Instance();
  *model = MatchLensModel();
  model->lensParam = lensParam;
  width_ = model->width;
  height_ = model->height;
  // From the centre to a corner pixel: 641 x 481 gives 0.5 * sqrt(640^2 + 480^2) = 400. The casts
  // keep the squares out of int arithmetic.
  halfDiagonal_ = 0.5 * std::sqrt(static_cast<double>(width_ - 1) * (width_ - 1) +
                                  static_cast<double>(height_ - 1) * (height_ - 1));

  const LensLayout layout(lensCount);
  for (int i = 0; i < layout.LensCount(); ++i)
    images_.push_back(std::make_unique<LensImage>(i, width_, height_, model->marginX, model->marginY,
                                                  layout.Direction(i).yaw, layout.Direction(i).polar, &detector_));
  // Runs over ordered pairs, so both images list each other as neighbours, while j < k makes one
  // LensPairMatch of the two.
  for (int j = 0; j < layout.LensCount(); ++j)
    for (int k = 0; k < layout.LensCount(); ++k) {
      if (k == j || !layout.AreNeighbours(j, k)) continue;
      images_[j]->Neighbours().push_back(images_[k].get());
      if (j < k) {
        auto pair = std::make_unique<LensPairMatch>();
        // Plain pointers without ownership; images_ owns the objects and has to outlive their use
        // here.
        pair->imageA = images_[j].get();
        pair->imageB = images_[k].get();
        pairs_.push_back(std::move(pair));
      }
    }
  detector_.Allocate(width_ / 2, height_ / 2);
}

bool ConfigMatcher::AllImagesGiven() const {
  for (const auto& image : images_)
    if (!image->HasLevel()) return false;
  return true;
}

void ConfigMatcher::GiveImage(int index, const uint8_t* gray) { images_[index]->SetImage(gray); }

void ConfigMatcher::MatchImages() {
  detector_.Free();
  try {
    MatchAllPairs();
  } catch (...) {
    for (auto& pair : pairs_) pair->matches.clear();
    throw;
  }
  FreeFeatures();
  matched_ = true;
}

void ConfigMatcher::MatchAllPairs() {
  const double limit = MatchLensModel::Instance()->ratioLimit;
  std::vector<MatchedPair> candidates;
  candidates.reserve(kReservedCandidates);
  for (auto& pair : pairs_) {
    // Clearing keeps the capacity, so one buffer serves all pairs.
    candidates.clear();
    MatchLensPair(pair->imageA->Level()->grid, pair->imageB->Level()->grid, limit, &candidates);
    SelectSpreadPairs(candidates, width_, halfDiagonal_, &pair->matches);
  }
}

void ConfigMatcher::FreeFeatures() {
  for (auto& image : images_) image->FreeFeatures();
}

}  // namespace zentrava
