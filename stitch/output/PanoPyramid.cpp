/*
 * Looks up tiles in a level's grid and computes the angles and pixel sizes of the pyramid.
 */
#include "stitch/output/PanoPyramid.h"

#include <cmath>

const PanoTileJpeg* PanoPyramidLevel::Tile(int column, int row) const {
  if (column < 0 || row < 0 || column >= columns || row >= rows) return nullptr;
  const size_t i = static_cast<size_t>(row) * static_cast<size_t>(columns) + static_cast<size_t>(column);
  // A level can have a grid but no stored tiles, so the index is checked against the vector too.
  return i < tiles.size() ? &tiles[i] : nullptr;
}

PanoBoundAngles BoundAngles(const PanoCellBounds& b, double step, double x0, double y0) {
  PanoBoundAngles a;
  a.minX = b.firstColumn * step + x0;
  // The last cell is included, so the range ends at its far edge.
  a.maxX = (b.lastColumn + 1) * step + x0;
  a.minY = b.firstRow * step + y0;
  a.maxY = (b.lastRow + 1) * step + y0;
  return a;
}

void PanoLevelSize(int tileSize, int lastLevel, int zoomLevel, const PanoBoundAngles& range, int* width,
                   int* height) {
  const double aspect = (range.maxY - range.minY) / (range.maxX - range.minX);
  const double topWidth = tileSize * std::pow(2.0, lastLevel / 2.0);
  // With 256, top level 10 is 8192 wide and level 8 is 4096.
  const double w = topWidth / std::pow(std::sqrt(2.0), lastLevel - zoomLevel);
  *width = static_cast<int>(w + 0.5);
  *height = static_cast<int>(w * aspect + 0.5);
}
