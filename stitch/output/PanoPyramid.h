// What the panorama writers take from the renderer: the pyramid's geometry,
// the encoded tiles of its levels and the values of the file info. The
// renderer fills one of these while it builds and finishes its pyramid; the
// writers only read it (the Pro image writers will also finish the
// full-size picture in place).
#pragma once

#include <cstdint>
#include <vector>

#include "stitch/core/OriRecords.h"

struct FullSizePanorama;

// One encoded tile: a JPEG stream owned by the renderer (its arena). A tile
// that was never encoded has no data and size 0.
struct PanoTileJpeg {
  const unsigned char* data = nullptr;
  uint32_t size = 0;
};

// One level of the pyramid in the renderer's numbering (level 0 is the
// full-size picture).
struct PanoPyramidLevel {
  int width = 0, height = 0;   // pixels
  int columns = 0, rows = 0;   // tile grid
  // The level's encoded tiles, row-major (row x columns + column), tile
  // column 0 at the right edge of the picture. Empty on levels without tiles
  // (odd levels; every level in the Pro edition).
  std::vector<PanoTileJpeg> tiles;

  const PanoTileJpeg* Tile(int column, int row) const;
};

// A bound set of the panorama cell grid: first and last column and row.
struct PanoCellBounds {
  int firstColumn = 0, firstRow = 0, lastColumn = 0, lastRow = 0;
};

struct PanoPyramid {
  static constexpr int kMaxLevels = 16;

  const TagRawImageInfo* rawHeader = nullptr;  // the engine's header copy
  int tileSize = 256;                          // T
  int lastLevel = 0;                           // L: levels 0..L exist
  PanoPyramidLevel levels[kMaxLevels];

  // Geometry of the panorama cell grid: radians per cell, the angles of
  // cell (0, 0), the bounds the panorama was rendered from and the grid's
  // primary bounds; and the renderer's scale, cells per level-0 pixel.
  double cellStep = 0;
  double cellOriginLongitude = 0, cellOriginPolar = 0;
  PanoCellBounds panoBounds, contentBounds;
  double scale = 0;

  // Pro edition: the full-size 16-bit picture, owned by the renderer; null
  // when the renderer handed none over.
  FullSizePanorama* fullSize = nullptr;
};

// The angles of a bound set as the file info stores them: longitude from
// and to, polar angle from and to.
struct PanoBoundAngles {
  double minX = 0, maxX = 0, minY = 0, maxY = 0;
};
PanoBoundAngles BoundAngles(const PanoCellBounds& bounds, double cellStep, double originLongitude,
                            double originPolar);

// Width and height of zoom level k (0: the smallest) of a container whose
// top level L is tileSize x sqrt(2)^L pixels wide, for a covered range of
// the given angles. The writer's renderer and the container readers both
// size their levels with this, so that they agree to the last pixel.
void PanoLevelSize(int tileSize, int lastLevel, int zoomLevel, const PanoBoundAngles& range, int* width,
                   int* height);
