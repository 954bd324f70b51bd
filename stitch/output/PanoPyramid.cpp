#include "stitch/output/PanoPyramid.h"

const PanoTileJpeg* PanoPyramidLevel::Tile(int column, int row) const {
  if (column < 0 || row < 0 || column >= columns || row >= rows) return nullptr;
  const size_t i = static_cast<size_t>(row) * static_cast<size_t>(columns) + static_cast<size_t>(column);
  return i < tiles.size() ? &tiles[i] : nullptr;
}
