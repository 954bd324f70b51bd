// The geometry of the output pyramid: level sizes shrinking by sqrt(2) from
// a level 0 of round(sqrt(2)^c) pixels across, the last level (the first no
// wider than one tile) and the tile grids, which nest exactly by 2 between
// levels v and v + 2.
#pragma once

#include "stitch/output/PanoPyramid.h"

// Largest supported tile side (the map lattice holds 65 x 65 points) and
// level-0 width (the column tables).
constexpr int kMaxTileSize = 256;
constexpr int kMaxLevelZeroWidth = 32768;

// Fills scale, lastLevel, tileSize and every level's width, height, tile
// columns and rows from the level exponent c, the tile size and the
// pyramid's panorama bounds and cell geometry (set beforehand). Pyramids
// that a container can hold (the last level exactly one tile wide) take
// their level sizes from PanoLevelSize, as the container readers recompute
// them. False, with nothing changed, for a tile size outside 4..256, a
// level 0 wider than 32,768 pixels, or empty or inverted bounds.
bool SetPyramidLevels(PanoPyramid& pyramid, int levelExponent, int tileSize);
