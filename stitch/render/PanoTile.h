// One square tile of a pyramid level. Level-0 tiles carry one TileLensMap
// per lens that covers them; the render pass draws them lens by lens. Pro
// edition: level-0 tiles render into the renderer's 16-bit panorama, stored
// mirrored (tile column 0 at the right end). Standard edition: tiles of the
// even levels own an 8-bit image and are linked to their parent two levels
// up.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "stitch/render/TileLensMap.h"
#include "stitch/render/TileRenderPass.h"

class BlockArena;
class LensCellGrid;
class StitchContext;
class TileMapCells;

// The geometry every map of a pyramid shares: the cell grid's step and
// origin, the first bound set's first column and row (the lattice origin),
// the second bound set's last row, the levelling and the colatitude remap.
struct TileMapGeometry {
  static constexpr int kMaxKnots = 16;
  double cellStep = 0;
  double originLongitude = 0, originColatitude = 0;
  int firstColumn = 0, firstRow = 0;
  int secondLastRow = 0;
  int lensCount = 0;
  const StitchContext* context = nullptr;  // levelling; null: none
  int remapKnots = 0;  // the remap runs with more than 2 knots
  double remapIn[kMaxKnots] = {}, remapOut[kMaxKnots] = {};
  const TileMapCells* cells = nullptr;
};

class PanoTile {
public:
  PanoTile(int level, int column, int row, int columns, int rows, int lastValidX, int lastValidY, double scale,
           int tileSize, int lensCount);
  PanoTile(const PanoTile&) = delete;
  PanoTile& operator=(const PanoTile&) = delete;

  // Computes the maps of every lens that covers the tile into buffer (room
  // for lensCount maps) and keeps copies of the covering lenses' maps.
  void BuildLensMaps(TileLensMap* buffer);
  // Adds one stored map, its colour offsets refreshed from the lens's cells;
  // false (nothing added) when the lens already has a map here or when an
  // entry with weight has a source position beyond kMaxStoredSource either
  // way (no lens image reaches that far, and the render interpolates
  // positions 16 times as large).
  static constexpr int32_t kMaxStoredSource = 1 << 24;
  bool AddLensMapFromTemplate(const TileLensMap& record, const LensCellGrid* cells);
  // Renders the current lens (input) into the tile with that lens's map and
  // clears the lens's bit; standard edition: then fills the edges and
  // finishes the tile when no lens is left.
  void RenderLens();
  // Standard edition. When nothing more can reach the tile (level 0: no lens
  // bit left; higher levels: no pending child): paints the logo, merges the
  // tile into its parents, encodes it and frees its pixels. Once per tile.
  void FinishTile();
  // Reduces the child 2:1 into its quadrant of this tile, drops it from the
  // pending children and finishes this tile when it was the last.
  void MergeChild(PanoTile* child);
  // Repeats the last valid column and row out to the tile's edges.
  void FillEdges();
  // Paints the logo disc into the rows near the bottom pole.
  void PaintLogo();
  // One JPEG of the tile image at a quality (4:2:0 for jpgType 0, else
  // 4:4:4) kept in the arena; false when it cannot be made or kept.
  bool EncodeJpg(int quality, int jpgType);
  // Image row stride in bytes (3 T rounded up to a multiple of 4).
  int Stride() const { return (3 * tileSize + 3) & ~3; }

  bool HasLens(int lens) const { return lens >= 0 && lens < lensCount && (lensMask[lens / 8] >> (lens % 8)) & 1; }
  // Longitude and colatitude of lattice point (row m, column l) before
  // levelling.
  void LatticeAngles(int m, int l, double* longitude, double* colatitude) const;
  // The point after levelling and the colatitude remap.
  void LevelledAngles(int m, int l, double* longitude, double* colatitude) const;

  int level, column, row, columns, rows;
  int16_t lastValidX, lastValidY;
  double scale;
  int tileSize;
  int16_t lensCount;
  std::vector<uint8_t> lensMask;
  double logoAngle = -1;
  const uint8_t* logo = nullptr;
  int logoWidth = 0, logoHeight = 0;
  const double* columnSines = nullptr;
  const double* columnCosines = nullptr;
  std::vector<TileLensMap*> maps;  // arena copies, in the order added
  BlockArena* arena = nullptr;
  const TileMapGeometry* geometry = nullptr;
  // The render pass: the current lens and the job's tables.
  TileLensInput input;
  const TileRenderTables* tables = nullptr;
  // Finishing: JPEG quality and type, the cell step for the logo.
  int quality = 100;
  int jpgType = 0;
  double cellStep = 0;
  // The encoded tile (arena memory) once finished; encodeFailed when every
  // quality failed.
  const unsigned char* jpeg = nullptr;
  uint32_t jpegSize = 0;
  bool finished = false;
  bool encodeFailed = false;
#if defined(LUMISK_PRO_EDITION)
  // The renderer's panorama and the tile's origin pixel in it, (w0 - (column
  // + 1) T, row T): tile pixel (x, y) is panorama pixel (w0 - 1 - (column T +
  // x), row T + y). The origin lies left of the panorama for a last column
  // narrower than a tile, so it is kept as a position, not an address.
  uint16_t* panorama = nullptr;
  int panoOriginX = 0, panoOriginY = 0;
  int panoRowLength = 0;
#else
  std::vector<uint8_t> image;  // T rows of Stride() bytes, blue, green, red; allocated on first use
  std::vector<PanoTile*> children;  // pending children
  std::vector<PanoTile*> parents;
#endif
  std::recursive_mutex lock;

  void ClearLens(int lens) { lensMask[lens / 8] &= static_cast<uint8_t>(~(1u << (lens % 8))); }
  bool AnyLens() const;

private:
  void EnsureImage();
  void SetLens(int lens) { lensMask[lens / 8] |= static_cast<uint8_t>(1u << (lens % 8)); }
  bool KeepMap(const TileLensMap& map);
};
