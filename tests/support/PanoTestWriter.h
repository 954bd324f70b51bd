// Tiled panorama containers (".pno") for the desktop readers' tests, laid
// out by the stitching library's own container writer: any top level from
// 10 to 12, the whole sphere or a partial polar range, tiles on the levels
// an even distance below the top (size-0 records between), the optional
// point-cloud, plan and depth-grid chunks, embedding at an offset inside a
// larger file, and one switch for each broken form the readers must refuse.
//
// Unless the caller draws its own tiles, every stored tile is a 256 x 256
// JPEG of one flat colour that names its (level, row, column).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "stitch/core/OriRecords.h"

namespace testsupport {

// Broken forms. Each breaks exactly one rule of the container.
enum class PanoDefect {
  kNone,
  kWrongMagic,             // the magic of a capture instead of a panorama
  kTruncatedTiles,         // the file ends inside the tile data
  kChunkLengthWraps,       // the reserved block claims 0xFFFFFFFF bytes
  kIndexOutOfOrder,        // two index records of the top level swapped
  kTileOffsetOverLimit,    // a record's offset past 268,435,456
  kTileSizeOverLimit,      // a record's size past 1,048,576
  kTileDataShort,          // the tile data chunk shorter than the index's extent
  kNoTileData,             // no tile data chunk at all
  kIndexBeforeFileInfo,    // the index chunk ahead of the file info
  kTileDataBeforeIndex,    // the tile data chunk ahead of the index
  kCloudDataBeforeIndex,   // the point-cloud tiles ahead of their index (needs the point cloud)
  kRepeatedRawHeader,      // the capture header twice
  kRepeatedFileInfo,       // the file info twice
  kRepeatedIndex,          // the index twice
  kHour24,                 // the capture header at 24:00
  kIdentifier13,           // a 13-letter identifier
  kIdentifier15,           // a 15-letter identifier
};

// Pixels of one tile: 256 x 256 RGB, row-major, tile column 0 at the right
// edge of its level's picture.
using PanoTilePainter = std::function<void(int level, int column, int row, uint8_t* rgb)>;
// The stored bytes of one tile, for tiles that are not 256 x 256 JPEGs of a
// painter (an empty result stores a size-0 record).
using PanoTileBytes = std::function<std::vector<uint8_t>(int level, int column, int row)>;

struct PanoTestOptions {
  int topLevel = 10;                       // 10..12
  double polarMin = 0.0;                   // polar range of the picture (radians from the zenith)
  double polarMax = 3.14159265358979323846;
  std::string name = "2024-05-17_10.20.30";
  std::string identifier = "bcdefghijklmno";  // 14 letters
  TagRawImageInfo header = DefaultHeader();
  int quality = 90;                        // byte 432
  int flag = 0;                            // byte 428
  PanoTilePainter painter;                 // empty: flat colours naming each tile
  PanoTileBytes tileBytes;                 // set: the stored bytes of every tile, painter unused
  bool markerTiles = false;                // stored tiles as 7-byte markers, not JPEGs (small seeds)

  // Depth chunks: the point-cloud index and tiles, the plan block, the depth
  // grid. Empty payloads are made up (see the .cpp); given ones are used.
  bool pointCloud = false;
  bool plan = false;
  bool depthGrid = false;
  std::vector<std::vector<uint8_t>> cloudTiles;  // 512, row-major 16 x 32; empty tiles allowed
  std::vector<uint8_t> planPng;                   // PNG bytes (padded to a 1,024-byte block)
  int32_t planHeader[4] = {640, 480, 0, 0};
  std::vector<uint8_t> depthGridBytes;            // the whole 0xFFD8 payload
  bool depthBeforeTiles = false;                  // the depth chunks ahead of the tile data

  int64_t embedOffset = 0;    // bytes of another file before the container
  int64_t trailingBytes = 0;  // and after it
  PanoDefect defect = PanoDefect::kNone;

  static TagRawImageInfo DefaultHeader();
};

struct PanoTestTile {
  int level = 0, column = 0, row = 0;
  std::vector<uint8_t> jpeg;  // empty for the size-0 records
};

struct PanoTestFile {
  std::vector<uint8_t> bytes;  // the whole file, container embedded
  int64_t offset = 0;          // where the container starts
  int32_t length = 0;          // its length
  std::vector<PanoTestTile> tiles;  // every index record in file order
  std::vector<std::vector<uint8_t>> cloudTiles;
  std::vector<uint8_t> planPng, depthGrid;

  // The tile of (level, column, row); null outside the levels.
  const PanoTestTile* Tile(int level, int column, int row) const;
  int columns[16] = {}, rows[16] = {};
};

PanoTestFile BuildPanoTestFile(const PanoTestOptions& options);

// The ".inf" header file of such a panorama, as the Pro edition writes it
// beside its JPEG: the container's head with every index offset and size 0
// and a tile data chunk without bytes.
std::vector<uint8_t> BuildInfTestFile(const PanoTestOptions& options);
bool WriteInfTestFile(const std::string& path, const PanoTestOptions& options);
// Builds and writes to path; false when the file cannot be written.
bool WritePanoTestFile(const std::string& path, const PanoTestOptions& options, PanoTestFile* built = nullptr);

// The flat colour of the default tiles and its reading back (JPEG noise of
// a few levels is tolerated). False when the colour names no tile.
void PanoTileColour(int level, int row, int column, uint8_t rgb[3]);
bool ReadPanoTileColour(const uint8_t rgb[3], int* level, int* row, int* column);

}  // namespace testsupport
