// The panorama renderer of a job, a member of the StitchEngine bound to the
// engine's cell grid, lens lists and header copy. BuildPyramid fixes the
// output geometry (levels shrinking by sqrt(2), square tiles, per-column
// angle tables, the logo) and gives every level-0 tile one lens map per
// covering lens, computed on the render pool or read back from the stitch
// template file (template mode 5; mode 4 writes that file). RenderFullRes
// then renders lens after lens as the full-resolution images become ready
// and calls the panorama writers.
//
// Pro edition: only level 0 has tiles; they render into the renderer's
// 16-bit panorama, mirrored (tile column 0 at the right end). Standard
// edition: every even level has tiles, linked to their parent two levels up.
// Standard edition: a tile is finished (logo, merge into its parent,
// JPEG) as soon as nothing more reaches it, so the pyramid fills bottom-up
// while the lenses render and only JPEGs stay in memory.
#pragma once

#include <memory>
#include <vector>

#include "stitch/core/BlockArena.h"
#include "stitch/core/OriRecords.h"
#include "stitch/output/FullSizePanorama.h"
#include "stitch/output/PanoPyramid.h"
#include "stitch/render/PanoTile.h"
#include "stitch/render/TileMapCells.h"

class LensCellGrid;
class PaintImagePool;
class LensGeometry;
class LensPoseRecord;
class PanoCellGrid;

class WorkerTeam;

class PanoRenderer {
public:
  // Result when the full-resolution image of a lens could not be made.
  static constexpr int kFullResLensFailed = -8;
  // BuildPyramid results.
  static constexpr int kPyramidBadGeometry = -30;   // tile size, level exponent or bounds out of range
  static constexpr int kPyramidNoMemory = -31;      // a panorama, tile or map buffer could not be allocated
  static constexpr int kPyramidWorkersFailed = -32; // a render pool worker did not start
  static constexpr int kTemplateUnusable = -33;     // template mode 5 found no usable map record
  // RenderFullRes results (a render pool that cannot start gives
  // kPyramidWorkersFailed).
  static constexpr int kLensImageUnreadable = -34;  // a lens image could not be read back from the temporary file
  static constexpr int kTileNotEncoded = -35;       // a tile could not be encoded at any quality
  static constexpr int kTemplateNotWritten = -36;   // template mode 4 could not write its template file
  // Full-resolution planes: Y with margins of 32 columns and 24 rows, U and
  // V of half the size with margins of 16 and 12.
  static constexpr int kPlaneWidth = 3264, kPlaneHeight = 2448;
  static constexpr int kPlaneSize = kPlaneWidth * kPlaneHeight;
  static constexpr int kColumnTableSize = 32768;

  PanoRenderer(PanoCellGrid* cellGrid, std::vector<std::unique_ptr<LensPoseRecord>>* lensPoses,
               std::vector<std::unique_ptr<LensGeometry>>* lensGeometries, const TagRawImageInfo* rawHeader);
  ~PanoRenderer();
  PanoRenderer(const PanoRenderer&) = delete;
  PanoRenderer& operator=(const PanoRenderer&) = delete;

  // Levels, tiles, column tables, logo and the level-0 tiles' lens maps
  // (template modes 4 and 5 write or read them). 0, or one of the negative
  // results above with the renderer left empty. With more threads than the
  // map pool has workers, the team's helpers (up to the thread count) build
  // maps beside them.
  int BuildPyramid(int threads, WorkerTeam* team = nullptr);
  // Finishes the tiles no lens covers, then renders lens after lens (in the
  // context's lens order) as each full-resolution image becomes ready: status
  // 18, byte 6 per rendered lens, 19 after the last, 20 at the end. Removes
  // the temporary file. -1 when cancelled, kFullResLensFailed,
  // kLensImageUnreadable, kPyramidWorkersFailed or kTileNotEncoded (no file
  // written in any of these cases), else the store is cleared and the
  // panorama writers' result, or kTemplateNotWritten when the panorama was
  // written but template mode 4's file was not. The tiles are freed at the end. With more
  // threads than the render pool has workers, the team's helpers (up to the
  // thread count) render beside them.
  int RenderFullRes(int threads, WorkerTeam* team = nullptr);
  // Unpacks a FullResLensImage into 12-bit planes: y of 2 width x 2 height
  // samples, uv of width x height U samples followed by as many V samples.
  static void UnpackLensImage(const uint8_t* packed, uint16_t* y, uint16_t* uv, int width, int height);
  // Lens 30 of a 31-lens job re-rendered through the ground plane and the
  // job's nadir pose, its markers covered (full-resolution planes).
  void PlaceNadirLens(uint16_t* y, uint16_t* uv);
  // 31-lens layouts: covers the nadir pose's markers seen by bottom-row lens
  // `lens` with the best-matching ring of nearby image (planes as
  // UnpackLensImage makes them, width x height Y samples). Skipped when the
  // pose values are not usable.
  void PatchBottomLens(int lens, uint16_t* y, uint16_t* uv, int width, int height);
  // Frees the logo, the 16-bit panorama (Pro), every tile and every map.
  void FreeTiles();
  // Decodes a JPEG logo of 16..2048 pixels a side into bottom-up blue,
  // green, red rows; false (and no logo) otherwise.
  bool LoadLogoImage(int size, const uint8_t* jpeg);

  int LensCount() const;
  const std::vector<std::unique_ptr<PanoTile>>& Tiles(int level) const { return tiles_[level]; }
  PanoTile* Tile(int level, int column, int row) const;
  const std::vector<uint8_t>& Logo() const { return logo_; }
  int LogoWidth() const { return logoWidth_; }
  int LogoHeight() const { return logoHeight_; }
  const double* ColumnSines() const { return columnSines_.data(); }
  const double* ColumnCosines() const { return columnCosines_.data(); }
  // False when the last template write failed (the earlier file stays).
  bool TemplateWritten() const { return templateWritten_; }
#if defined(LUMISK_PRO_EDITION)
  const uint16_t* Panorama() const { return panorama_.get(); }
  int PanoramaWidth() const { return panoWidth_; }
  int PanoramaHeight() const { return panoHeight_; }
#endif

  PanoCellGrid* cellGrid;
  std::vector<std::unique_ptr<LensPoseRecord>>* lensPoses;
  std::vector<std::unique_ptr<LensGeometry>>* lensGeometries;
  const TagRawImageInfo* rawHeader;
  // What the writers store: level sizes, tile grids, encoded tiles and the
  // file-info values. Until the pyramid is built it has one empty level and
  // the writers store nothing.
  PanoPyramid pyramid;
  // Use the cell grid's second bound set for the panorama.
  bool secondBounds = false;
  // What the maps read of the cells; null: the engine's cell grid.
  const TileMapCells* mapCells = nullptr;
  // Shared map geometry; its colatitude remap table may be set beforehand.
  TileMapGeometry mapGeometry;

private:
  int MakeTiles(int level, bool withMaps);
  int ReadTemplateMaps();
  // Waits for the full-resolution image at a position of the lens order: 1
  // ready, 0 cancelled, -1 failed.
  int AwaitLensImage(int position) const;
  // Queues the render jobs of every tile that the lens covers under group
  // and starts them; the planes and input must stay untouched until the
  // group is done.
  void StartLensTiles(PaintImagePool& pool, int lens, const uint16_t* y, const uint16_t* uv, TileLensInput* input,
                      int group);
  // The next lens of the lens order from position `from` on, waited for,
  // read and unpacked into the planes (with the nadir corrections).
  struct PreparedLens {
    int position = 0;  // in the lens order
    int lens = -1;
    int state = 0;     // 1 ready, 0 cancelled, 2 no lens left, or a negative result
  };
  PreparedLens PrepareLens(int from, uint8_t* packed, uint16_t* y, uint16_t* uv);
  // Standard edition: the encoded tiles into the pyramid; false when a tile
  // has none.
  bool CollectTiles();
  bool WriteTemplateFile();
  void LinkTiles();
  const LensCellGrid* LensCells(int lens) const;

  BlockArena arena_;
  TileRenderTables renderTables_;
  std::unique_ptr<PanoCellGridCells> gridCells_;
  std::vector<std::unique_ptr<PanoTile>> tiles_[PanoPyramid::kMaxLevels];
  std::vector<uint8_t> logo_;
  int logoWidth_ = 0, logoHeight_ = 0;
  std::vector<double> columnSines_, columnCosines_;
  bool templateWritten_ = true;
#if defined(LUMISK_PRO_EDITION)
  std::unique_ptr<uint16_t[]> panorama_;
  int panoWidth_ = 0, panoHeight_ = 0;
  FullSizePanorama fullSize_;
#endif
};
