// The features of one panorama node: described keypoints and the line
// pass's lines, carved from the store's block arena, with the two lookup
// grids of the pair matching (one over the three patch contrasts, one of
// 8 x 8-pixel cells over the working image) and the searches on them.
#pragma once

#include <cstdint>
#include <vector>

#include "libs/tessaro/LinkBlockArena.h"

namespace tessaro {

struct LineArc;
class PanoNode;

constexpr int kDescriptorLength = 128;

struct PanoFeature {
  double longitude = 0;  // [-pi, pi)
  double polar = 0;      // from the zenith
  int16_t descriptor[kDescriptorLength] = {};
  double contrast_x = 0, contrast_y = 0, contrast_xy = 0;
  int32_t scale = 0;
  int32_t shape = 0;
  uint16_t width = 0;   // patch size in 0.2 mm; 0 without depth
  uint16_t height = 0;
  bool query = false;   // looked up in other nodes
  PanoFeature* contrastNext = nullptr;
  PanoFeature* pixelNext = nullptr;
};

// Squared Euclidean distance of two descriptors, capped at INT32_MAX; in
// vector code where the processor has AVX2.
int32_t DescriptorDistance(const PanoFeature& a, const PanoFeature& b);
// The same by the plain loop that other processors run.
int32_t PlainDescriptorDistance(const PanoFeature& a, const PanoFeature& b);

// Cell sizes of the contrast grid, the per-contrast tolerances of a search.
struct ContrastTolerances {
  double x = 0, y = 0, xy = 0;
};

class FeatureStore {
public:
  static constexpr int kArenaSlots = 2000;
  // Entries after which a contrast search stops (radius 1 onwards).
  static constexpr size_t kEnoughCandidates = 50;
  static constexpr int kSearchRadius = 3;

  FeatureStore() : arena_(kArenaSlots) {}
  FeatureStore(const FeatureStore&) = delete;
  FeatureStore& operator=(const FeatureStore&) = delete;

  // A new zeroed feature appended to the list; null when no memory is left.
  PanoFeature* NewFeature();
  // Copies the line into the arena and appends the copy; false without memory.
  bool AddLine(const LineArc& line);
  // Frees every block and empties the lists and grids.
  void Clear();

  // The contrast grid over all features (empty without features).
  void BuildContrastGrid();
  // The 8 x 8-pixel cell grid over the node's working image.
  void BuildPixelCellGrid(const PanoNode& node);

  // Features of this store whose contrast cells lie near the query's, in
  // shells of growing radius; in lidar mode only those of a similar patch
  // size.
  void FindCandidates(const PanoFeature& query, std::vector<const PanoFeature*>& out, bool lidarMode) const;
  // Appends the features of pixel cell (column, row) whose three contrasts
  // differ from the query's by less than the tolerances; nothing for a cell
  // outside the grid.
  void CollectNear(int column, int row, const PanoFeature& query, const ContrastTolerances& tolerances,
                   std::vector<const PanoFeature*>& out) const;

  const std::vector<PanoFeature*>& Features() const { return features_; }
  const std::vector<LineArc*>& Lines() const { return lines_; }
  LinkBlockArena& Arena() { return arena_; }
  const LinkBlockArena& Arena() const { return arena_; }

  // Contrast grid: origins, cell sizes and counts per contrast.
  double origin[3] = {0, 0, 0};
  double cellSize[3] = {0, 0, 0};
  int32_t cellCount[3] = {0, 0, 0};
  ContrastTolerances Tolerances() const { return {cellSize[0], cellSize[1], cellSize[2]}; }
  int PixelColumns() const { return pixelColumns_; }
  int PixelRows() const { return pixelRows_; }

private:
  struct Cell {
    PanoFeature* head = nullptr;
    PanoFeature* tail = nullptr;
  };

  LinkBlockArena arena_;
  std::vector<PanoFeature*> features_;
  std::vector<Cell> contrastCells_;
  // The contrast cells' lists side by side, cell after cell, each in list
  // order: what a search walks, without visiting the records it rejects.
  struct CellEntry {
    const PanoFeature* feature;
    uint16_t width, height;
  };
  std::vector<uint32_t> contrastStarts_;  // cell c: entries [c] .. [c + 1] - 1
  std::vector<CellEntry> contrastEntries_;
  std::vector<Cell> pixelCells_;
  int pixelColumns_ = 0, pixelRows_ = 0;
  std::vector<LineArc*> lines_;
};

}  // namespace tessaro
