// One lens's map of one level-0 tile: a 65 x 65 lattice, one point every 4
// pixels of a 256-pixel tile, telling where the lens sees the point, how much
// it weighs there and its colour and shading corrections. The same bytes
// live in the map work buffers, in the tiles' arena copies and in the stitch
// template file (little-endian).
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

struct TileLensMapEntry {
  int32_t sourceX;   // lens preview position, 1/32 pixel from the first pixel inside the margins
  int32_t sourceY;
  uint16_t radial;   // index into the per-channel shading tables
  int16_t blue, green, red;  // colour offsets
  uint16_t longitude;  // 16,384 per turn
  uint16_t colatitude; // 8,192 per pi, 0..8191
  uint16_t weight;     // Q14; 0: the lens does not cover the point
  uint16_t overlap;    // top-left entry of a 4 x 4 block: lenses covering all its corners when >= 2
};

struct TileLensMap {
  static constexpr int kSide = 65;  // lattice points per side
  static constexpr int kEntries = kSide * kSide;

  int32_t tileColumn;
  int32_t tileRow;
  int32_t lens;
  int32_t mapCount;  // maps the tile keeps
  TileLensMapEntry entries[kEntries];  // row-major: At(row, column) is tile pixel (4 column, 4 row)

  TileLensMapEntry& At(int row, int column) { return entries[row * kSide + column]; }
  const TileLensMapEntry& At(int row, int column) const { return entries[row * kSide + column]; }
};

static_assert(sizeof(TileLensMapEntry) == 24, "a lattice entry is 24 bytes");
static_assert(offsetof(TileLensMapEntry, radial) == 8 && offsetof(TileLensMapEntry, longitude) == 16 &&
                  offsetof(TileLensMapEntry, weight) == 20 && offsetof(TileLensMapEntry, overlap) == 22,
              "lattice entry layout");
static_assert(offsetof(TileLensMap, entries) == 16, "the lattice follows the 16-byte head");
static_assert(sizeof(TileLensMap) == 101416, "a tile lens map is 101,416 bytes");
static_assert(std::is_trivially_copyable<TileLensMap>::value, "maps are copied as bytes");
