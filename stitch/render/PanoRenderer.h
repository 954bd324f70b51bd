// The panorama renderer of a job, a member of the StitchEngine bound to the
// engine's cell grid, lens lists and header copy. It builds the tile pyramid
// with its per-tile lens maps, then renders lens after lens as the
// full-resolution images become ready and calls the panorama writers.
//
// The pyramid, the tile maps and the render pass are not built yet:
// BuildPyramid does nothing and RenderFullRes only walks the lenses as they
// become ready, reporting its status.
#pragma once

#include <memory>
#include <vector>

#include "stitch/core/OriRecords.h"
#include "stitch/output/PanoPyramid.h"

class LensGeometry;
class LensPoseRecord;
class PanoCellGrid;

class PanoRenderer {
public:
  // Result when the full-resolution image of a lens could not be made.
  static constexpr int kFullResLensFailed = -8;

  PanoRenderer(PanoCellGrid* cellGrid, std::vector<std::unique_ptr<LensPoseRecord>>* lensPoses,
               std::vector<std::unique_ptr<LensGeometry>>* lensGeometries, const TagRawImageInfo* rawHeader);
  ~PanoRenderer();
  PanoRenderer(const PanoRenderer&) = delete;
  PanoRenderer& operator=(const PanoRenderer&) = delete;

  // Level sizes, tile grid and per-tile lens maps (template modes 4 and 5
  // write or read them).
  void BuildPyramid(int threads);
  // Status 18 and byte 6 per rendered lens while it waits for each lens's
  // full-resolution image; removes the temporary file; status 19; -1 when
  // cancelled (no files written), kFullResLensFailed when a lens's image
  // failed, else the store is cleared and the panorama writers' result;
  // status 20 in every case.
  int RenderFullRes(int threads);

  PanoCellGrid* cellGrid;
  std::vector<std::unique_ptr<LensPoseRecord>>* lensPoses;
  std::vector<std::unique_ptr<LensGeometry>>* lensGeometries;
  const TagRawImageInfo* rawHeader;
  // What the writers store: level sizes, tile grids, encoded tiles and the
  // file-info values. Until the pyramid is built it has one empty level and
  // the writers store nothing.
  PanoPyramid pyramid;
};
