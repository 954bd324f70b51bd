// The keypoints of one detection level and a three-dimensional grid over
// their signatures (sigH, sigV, sigD) that supplies a few matching
// candidates for a query signature without a search over all keypoints.
#pragma once

#include <memory>
#include <vector>

#include "libs/zentrava/LensKeypoint.h"

namespace zentrava {

class SignatureGrid {
public:
  static constexpr int kTargetCount = 2000;  // keypoints the cell size is made for
  static constexpr size_t kEnoughCandidates = 20;

  SignatureGrid() = default;
  SignatureGrid(const SignatureGrid&) = delete;
  SignatureGrid& operator=(const SignatureGrid&) = delete;

  // The level's keypoints in creation order; the describer appends here.
  std::vector<std::unique_ptr<LensKeypoint>>& Keypoints() { return keypoints_; }
  const std::vector<std::unique_ptr<LensKeypoint>>& Keypoints() const { return keypoints_; }

  // Cell sizes and counts from the keypoints' signatures, then every
  // keypoint into its cell; sparse sets get coarser cells.
  void Build(int target = kTargetCount);
  // Empties out, then appends the keypoints of the cells around the query
  // signature, shell by shell, until about 20 are found.
  void GatherCandidates(double sigH, double sigV, double sigD, std::vector<const LensKeypoint*>* out) const;
  // Deletes every keypoint and empties the cells.
  void Clear();

  int CellCount(int axis) const { return cellCount_[axis]; }

private:
  struct Cell {
    LensKeypoint* head = nullptr;
    LensKeypoint* tail = nullptr;
  };
  int CellIndex(int axis, double value) const;

  std::vector<std::unique_ptr<LensKeypoint>> keypoints_;
  double origin_[3] = {};
  double cellSize_[3] = {};
  int cellCount_[3] = {};
  std::vector<Cell> cells_;
};

}  // namespace zentrava
