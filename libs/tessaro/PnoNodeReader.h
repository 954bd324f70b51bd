// The linking library's reader of a tiled panorama container (".pno"): the
// whole file is loaded, every chunk the linking needs is checked, and the
// reader keeps pointers into its buffer until the file data is released.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "stitch/core/OriRecords.h"
#include "stitch/output/PanoFileRecords.h"

namespace tessaro {

// Container magic and chunk tags.
constexpr uint16_t kPnoMagic = 0x73C0;
constexpr uint16_t kPnoTagHeader = 0xFFD0;
constexpr uint16_t kPnoTagFileInfo = 0xFFD1;
constexpr uint16_t kPnoTagTileIndex = 0xFFD2;
constexpr uint16_t kPnoTagTiles = 0xFFD3;
constexpr uint16_t kPnoTagReserved = 0xFFD4;
constexpr uint16_t kPnoTagCloudIndex = 0xFFD5;
constexpr uint16_t kPnoTagCloudTiles = 0xFFD6;
constexpr uint16_t kPnoTagPlan = 0xFFD7;
constexpr uint16_t kPnoTagDepthGrid = 0xFFD8;

// Polar limit every panorama is read with, whatever its file says.
constexpr double kPnoPolarMax = 3.08;
// Point-cloud tile grid: 16 rows of 32 tiles, all of level 10.
constexpr int kPnoCloudColumns = 32;
constexpr int kPnoCloudRows = 16;
constexpr int kPnoCloudLevel = 10;

// Read results.
enum PnoReadResult {
  kPnoReadOk = 0,
  kPnoCannotOpen = -1,
  kPnoBadSize = -2,      // below 704 bytes, above 256 MiB, or a short read
  kPnoBadMagic = -3,
  kPnoBadChunk = -4,     // negative length, past the end, or a failed check
  kPnoMissingChunk = -5, // header, file info, tile index or tiles missing
};

// Width of level i of a pyramid whose top level is `top` (levels a square
// root of two apart, the top 256 x 2^(top/2) wide), unrounded.
double PnoLevelWidth(int top, int level);

class PnoNodeReader {
public:
  PnoNodeReader() = default;
  PnoNodeReader(const PnoNodeReader&) = delete;
  PnoNodeReader& operator=(const PnoNodeReader&) = delete;

  // Resets, then reads and checks the file; 0 or a PnoReadResult code.
  int Read(const std::string& path);
  // Forgets everything, the file buffer included.
  void Reset();
  // Frees the file buffer and every pointer into it; keeps the header, the
  // file info and the identifier.
  void ReleaseFileData();

  // The JPEG of tile (level, column, row), or null when the file data is
  // gone, the tile lies outside its level or has no bytes.
  const uint8_t* TileJpeg(int level, int column, int row, int* length) const;

  bool valid = false;
  bool lidar = false;
  std::string path;
  TagRawImageInfo header{};
  TagPanoramaFileInfo fileInfo{};
  uint64_t identifierValue = 0;
  int tileCount = 0;

  const uint8_t* tileIndex = nullptr;
  const uint8_t* tiles = nullptr;
  int64_t tilesLength = 0;
  const uint8_t* cloudIndex = nullptr;
  const uint8_t* cloudTiles = nullptr;
  int64_t cloudTilesLength = 0;
  const uint8_t* planImage = nullptr;
  int64_t planImageLength = 0;
  int32_t planBlock[4] = {0, 0, 0, 0};
  const uint8_t* depthGrid = nullptr;
  int64_t depthGridLength = 0;

  std::vector<uint8_t> buffer;
  int levelStart[kPanoMaxLevels] = {};
  int levelColumns[kPanoMaxLevels] = {};
  std::vector<int> tileMap;

private:
  int ReadChunks(int64_t size);
  bool AcceptFileInfo(const uint8_t* payload);
  bool CheckFileInfo();
  // Largest offset + length of `count` index records in order; -1 on a
  // record out of place or over the limits.
  int64_t IndexExtent(const uint8_t* records, bool cloud) const;
  void BuildTileMap();
};

}  // namespace tessaro
