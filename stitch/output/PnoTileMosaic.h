// The full-size picture of a tiled container, put together from the tiles of
// its top zoom level: every tile is read from the container, decoded and
// copied where it lies in the picture. Tile column 0 lies at the right edge;
// the partial tiles of the left column and the bottom row give the picture
// the parts of them that lie inside it.
#pragma once

#include "stitch/output/PanoFileReading.h"

// How tiles are decoded and which planes they fill.
enum class TileDecoding {
  kPlanes420,  // Y, U, V planes; every tile must be 4:2:0
  kPlanes444,  // Y, U, V planes; every tile must be 4:4:4
  kBgr         // one plane of blue, green, red pixels; any subsampling
};

// A picture plane: width x height pixels of bytesPerPixel bytes, rows of
// exactly width x bytesPerPixel bytes; halved planes (4:2:0 chroma) take the
// tiles' halved planes.
struct MosaicPlane {
  unsigned char* data = nullptr;
  int width = 0, height = 0;
  int bytesPerPixel = 1;
  bool halved = false;
};

// Results besides 0.
enum MosaicResult {
  kMosaicTileMissing = -2,  // a tile has no bytes, too many bytes, or cannot be read
  kMosaicTileBad = -3       // a tile does not decode as a 256 x 256 YCbCr JPEG of the wanted subsampling
};

// Places every tile of the top zoom level into the planes (three for the
// plane decodings, one for kBgr): 0 or a MosaicResult.
int PlaceFullSizeTiles(const PanoFileContents& pano, const char* path, TileDecoding decoding,
                       const MosaicPlane* planes);
