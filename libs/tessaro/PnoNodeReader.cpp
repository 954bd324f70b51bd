/*
 * Loads a panorama container into one buffer, walks its tagged chunks and keeps pointers to their
 * payloads instead of copies. Read runs ReadChunks, which checks the file info and the index
 * records, then BuildTileMap, and sets valid last. TileJpeg afterwards finds a tile's bytes
 * through that map. The file info must come before the tile index in the file, because the tile
 * count and level grids used to check the index are derived from it.
 */
#include "libs/tessaro/PnoNodeReader.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "stitch/core/Base26.h"
#include "stitch/core/StdFile.h"
#include "stitch/output/PanoFileReading.h"

namespace tessaro {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int kTileSide = 256;
constexpr int kIndexRecordBytes = 20;
constexpr int64_t kHeaderMinBytes = 256;
constexpr int64_t kFileInfoMinBytes = 448;
constexpr int64_t kCloudIndexMinBytes = kPnoCloudColumns * kPnoCloudRows * kIndexRecordBytes;  // 10,240
constexpr int64_t kPlanMinBytes = 1040;
constexpr int64_t kPlanHeadBytes = 16;
constexpr int64_t kDepthGridMinBytes = 8;

uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
// Copies the bytes because chunk fields need not be aligned for a 32-bit read; the value is taken
// in the machine's own byte order.
int32_t I32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return static_cast<int32_t>(v);
}

// False for NaN as well, so broken bounds fail the checks built on it.
bool Near(double a, double b, double tolerance) { return std::fabs(a - b) <= tolerance; }

// Tiles needed to cover `size` pixels at level i, given the sizes of the two
// bottom levels (the pyramid's tile grids nest).
int TilesFor(int level, int size, const int bottom[2]) {
  // Levels two apart double in size, so an even level scales up from level 0 and an odd one from
  // level 1. Level 5 over a level 1 width of 362 gives 4 x 362 = 1448 pixels, which takes 6 tiles.
  const int64_t nested = (int64_t{1} << ((level - level % 2) / 2)) * bottom[level % 2];
  const int64_t pixels = std::max<int64_t>(size, nested);
  return static_cast<int>((pixels + kTileSide - 1) / kTileSide);
}

}  // namespace

double PnoLevelWidth(int top, int level) {
  return kTileSide * std::pow(2.0, top / 2.0) / std::pow(std::sqrt(2.0), top - level);
}

void PnoNodeReader::Reset() {
  valid = lidar = false;
  header = TagRawImageInfo{};
  fileInfo = TagPanoramaFileInfo{};
  identifierValue = 0;
  tileCount = 0;
  ReleaseFileData();
}

void PnoNodeReader::ReleaseFileData() {
  tileIndex = tiles = cloudIndex = cloudTiles = planImage = depthGrid = nullptr;
  tilesLength = cloudTilesLength = planImageLength = depthGridLength = 0;
  std::fill(std::begin(levelStart), std::end(levelStart), 0);
  std::fill(std::begin(levelColumns), std::end(levelColumns), 0);
  // Swapping with an empty vector gives the memory back, where clear() would keep the capacity.
  std::vector<uint8_t>().swap(buffer);
  std::vector<int>().swap(tileMap);
}

int PnoNodeReader::Read(const std::string& filePath) {
  Reset();
  path = filePath;
  StdFile file(filePath.c_str());
  if (!file.Open(true)) return kPnoCannotOpen;
  const int64_t size = file.GetFileSize();
  if (size < kPanoFileMinBytes || size > kPanoFileMaxBytes) return kPnoBadSize;
  buffer.resize(static_cast<size_t>(size));
  if (file.Read(buffer.data(), static_cast<int>(size)) != size) {
    std::vector<uint8_t>().swap(buffer);
    return kPnoBadSize;
  }
  file.Close();
  if (U16(buffer.data()) != kPnoMagic) return kPnoBadMagic;
  const int result = ReadChunks(size);
  if (result != kPnoReadOk) return result;
  // Must follow ReadChunks: the map is indexed with levels, columns and rows taken from the
  // records, which are in range only once IndexExtent has accepted them.
  BuildTileMap();
  valid = true;
  return kPnoReadOk;
}

int PnoNodeReader::ReadChunks(int64_t size) {
  bool haveHeader = false, haveInfo = false, haveIndex = false, haveTiles = false;
  bool haveCloudIndex = false, haveCloudTiles = false, havePlan = false, haveGrid = false;
  int64_t tileExtent = 0, cloudExtent = 0;
  int64_t pos = 2;
  // Trailing bytes too few for a chunk head are ignored.
  while (size - pos >= kPanoChunkHeadBytes) {
    const uint16_t tag = U16(&buffer[pos]);
    const int64_t length = I32(&buffer[pos + 2]);
    pos += kPanoChunkHeadBytes;
    // Comparing with the bytes left, rather than adding to pos first, keeps the payload inside the
    // buffer.
    if (length < 0 || length > size - pos) return kPnoBadChunk;
    const uint8_t* payload = &buffer[pos];
    switch (tag) {
      case kPnoTagHeader:
        if (length < kHeaderMinBytes) return kPnoBadChunk;
        std::memcpy(&header, payload, sizeof header);
        if (!IsValidPanoDate(header)) return kPnoBadChunk;
        haveHeader = true;
        break;
      case kPnoTagFileInfo:
        if (length < kFileInfoMinBytes || !AcceptFileInfo(payload)) return kPnoBadChunk;
        haveInfo = true;
        break;
      case kPnoTagTileIndex:
        // An index that comes before the file info meets a tileCount of 0: it passes this length
        // test, but its extent is then 0 and the next check refuses it. An index whose tiles are
        // all empty is refused the same way.
        if (length < int64_t{kIndexRecordBytes} * tileCount) return kPnoBadChunk;
        tileExtent = IndexExtent(payload, false);
        if (tileExtent <= 0) return kPnoBadChunk;
        tileIndex = payload;
        haveIndex = true;
        break;
      case kPnoTagTiles:
        tiles = payload;
        tilesLength = length;
        haveTiles = true;
        break;
      case kPnoTagCloudIndex:
        if (length < kCloudIndexMinBytes) return kPnoBadChunk;
        cloudExtent = IndexExtent(payload, true);
        // Unlike the panorama tiles, a cloud index may have an extent of 0, so a cloud without
        // points is accepted.
        if (cloudExtent < 0) return kPnoBadChunk;
        cloudIndex = payload;
        haveCloudIndex = true;
        break;
      case kPnoTagCloudTiles:
        cloudTiles = payload;
        cloudTilesLength = length;
        haveCloudTiles = true;
        break;
      case kPnoTagPlan:
        if (length < kPlanMinBytes) return kPnoBadChunk;
        for (int i = 0; i < 4; ++i) planBlock[i] = I32(payload + 4 * i);
        planImage = payload + kPlanHeadBytes;
        planImageLength = length - kPlanHeadBytes;
        havePlan = true;
        break;
      case kPnoTagDepthGrid:
        if (length < kDepthGridMinBytes) return kPnoBadChunk;
        depthGrid = payload;
        depthGridLength = length;
        haveGrid = true;
        break;
      // Unknown tags are stepped over by their length.
      default:
        break;
    }
    pos += length;
  }
  // The data chunks must hold what their indexes point at, whichever came first.
  if (haveIndex && haveTiles && tilesLength < tileExtent) return kPnoBadChunk;
  if (haveCloudIndex && haveCloudTiles && cloudTilesLength < cloudExtent) return kPnoBadChunk;
  if (!(haveHeader && haveInfo && haveIndex && haveTiles)) return kPnoMissingChunk;
  // The four lidar chunks are optional: if one is missing the read still succeeds, only without
  // the lidar flag.
  lidar = haveCloudIndex && haveCloudTiles && havePlan && haveGrid;
  return kPnoReadOk;
}

bool PnoNodeReader::AcceptFileInfo(const uint8_t* payload) {
  std::memcpy(&fileInfo, payload, sizeof fileInfo);
  TagPanoramaFileInfo& f = fileInfo;
  // Every panorama is read down to the same polar limit; the level heights
  // follow from it.
  f.output_max_y = kPnoPolarMax;
  f.content_max_y = kPnoPolarMax;
  const int top = f.max_zoom_level;
  if (top < 10 || top > 12) return false;
  const double lonSpan = f.output_max_x - f.output_min_x;
  for (int i = 0; i <= top; ++i) {
    // Replaces the file's own heights. For a top level of 10 and output_min_y 0.2, level 10 gets
    // 2.88 x 8192 / 6.2832 + 0.5, cut to 3755. The range test that follows also stops NaN and the
    // infinity of a zero span before the cast.
    const double height = (kPnoPolarMax - f.output_min_y) * PnoLevelWidth(top, i) / lonSpan + 0.5;
    // Bounds this far off fail the check below anyway.
    if (!(height >= 0 && height < 2147483647.0)) return false;
    f.level_height[i] = static_cast<int>(height);
  }
  return CheckFileInfo();
}

bool PnoNodeReader::CheckFileInfo() {
  const TagPanoramaFileInfo& f = fileInfo;
  const int top = f.max_zoom_level;
  if (f.info_version != 1 || f.mosaic_pixel_size != kTileSide || top < 10 || top > 12) return false;
  // The same bounds as the stitching library's own check, but the flag may
  // be negative and the heights are the recomputed ones.
  const size_t nameLength = strnlen(f.pano_name, sizeof f.pano_name);
  if (nameLength < 4 || nameLength > 31) return false;
  const size_t idLength = strnlen(f.pano_id, sizeof f.pano_id);
  if (idLength != 14) return false;
  identifierValue = DigiFromBase26(std::string(f.pano_id, idLength));

  if (!Near(f.output_min_x, -kPi, 1e-9) || !Near(f.content_min_x, -kPi, 1e-9) || !Near(f.output_max_x, kPi, 1e-9) ||
      !Near(f.content_max_x, kPi, 1e-9))
    return false;
  // Both maxima were set to 3.08 by AcceptFileInfo and so pass; it is the minima that are tested
  // here, and they may lie from -0.1001 to 0.5001.
  if (!Near(f.output_min_y, 0.2, 0.3001) || !Near(f.content_min_y, 0.2, 0.3001) ||
      !Near(f.output_max_y, 2.8, 0.3416) || !Near(f.content_max_y, 2.8, 0.3416))
    return false;
  if (!(f.content_min_y >= f.output_min_y - 1e-9) || !(f.content_max_y <= f.output_max_y + 1e-9)) return false;
  const double topWidth = kTileSide * std::pow(2.0, top / 2.0);
  if (!Near(f.pixel_scale, 2 * kPi / topWidth, 1e-9)) return false;
  if (f.flag > 1 || f.jpeg_quality < 50 || f.jpeg_quality > 100) return false;

  const double polarSpan = f.output_max_y - f.output_min_y;
  const double lonSpan = f.output_max_x - f.output_min_x;
  int widths[kPanoMaxLevels] = {}, heights[kPanoMaxLevels] = {};
  for (int i = 0; i <= top; ++i) {
    widths[i] = static_cast<int>(PnoLevelWidth(top, i) + 0.5);
    // Uses the rounded width, while level_height came from the unrounded one, so the two can
    // differ by a pixel; tile rows are counted from this value.
    heights[i] = static_cast<int>(widths[i] * polarSpan / lonSpan + 0.5);
  }
  int64_t count = 0;
  for (int i = 0; i <= top; ++i) {
    const int columns = TilesFor(i, widths[i], widths);
    const int rows = TilesFor(i, heights[i], heights);
    // The file's grid must equal the computed one, because IndexExtent and TileJpeg go by the
    // file's counts while levelStart and tileCount come from the computed ones.
    if (f.level_width[i] != widths[i] || f.level_columns[i] != columns || f.level_rows[i] != rows) return false;
    // Number of tiles in the levels below. For a top level of 10, level 0 has 1 tile and level 1
    // has 2 x 1, so level 1 starts at 1 and level 2 at 3.
    levelStart[i] = static_cast<int>(count);
    levelColumns[i] = columns;
    count += int64_t{columns} * rows;
  }
  if (count > kPanoMaxIndexEntries) return false;
  tileCount = static_cast<int>(count);
  return true;
}

int64_t PnoNodeReader::IndexExtent(const uint8_t* records, bool cloud) const {
  int64_t extent = 0;
  auto take = [&](const uint8_t* r, int level, int column, int row) {
    // A record must name exactly the tile expected at its place, so order, gaps and duplicates are
    // checked in one comparison.
    if (U16(r) != level || U16(r + 2) != column || U16(r + 4) != row) return false;
    uint32_t offset, length;
    std::memcpy(&offset, r + 12, 4);
    std::memcpy(&length, r + 16, 4);
    if (offset > kPanoTileMaxOffset || length > kPanoTileMaxBytes) return false;
    // Widened to 64 bits before adding, so the sum of two 32-bit values cannot wrap.
    extent = std::max(extent, int64_t{offset} + length);
    return true;
  };
  if (cloud) {
    for (int row = 0, n = 0; row < kPnoCloudRows; ++row)
      for (int column = 0; column < kPnoCloudColumns; ++column, ++n)
        if (!take(records + n * kIndexRecordBytes, kPnoCloudLevel, column, row)) return -1;
    return extent;
  }
  const TagPanoramaFileInfo& f = fileInfo;
  int n = 0;
  // Runs level by level, then by row and column. The grids add up to tileCount, and the caller has
  // checked that the payload holds that many records, so the walk stays inside it.
  for (int level = 0; level <= f.max_zoom_level && tileCount > 0; ++level)
    for (int row = 0; row < f.level_rows[level]; ++row)
      for (int column = 0; column < f.level_columns[level]; ++column, ++n)
        if (!take(records + n * kIndexRecordBytes, level, column, row)) return -1;
  return extent;
}

void PnoNodeReader::BuildTileMap() {
  tileMap.assign(static_cast<size_t>(tileCount), -1);
  for (int n = 0; n < tileCount; ++n) {
    const uint8_t* r = tileIndex + n * kIndexRecordBytes;
    const int level = U16(r), column = U16(r + 2), row = U16(r + 4);
    // Slot of a tile in level, row, column order: with level 2 starting at 3, its column 1 of row
    // 0 takes slot 4.
    tileMap[static_cast<size_t>(row * levelColumns[level] + levelStart[level] + column)] = n;
  }
}

const uint8_t* PnoNodeReader::TileJpeg(int level, int column, int row, int* length) const {
  *length = 0;
  // The file info outlives ReleaseFileData, so the null pointers are what tells that the tiles are
  // gone.
  if (!tileIndex || !tiles || level < 0 || level > fileInfo.max_zoom_level) return nullptr;
  if (column < 0 || column >= fileInfo.level_columns[level] || row < 0 || row >= fileInfo.level_rows[level])
    return nullptr;
  const int n = tileMap[static_cast<size_t>(row * levelColumns[level] + levelStart[level] + column)];
  if (n < 0) return nullptr;
  const uint8_t* r = tileIndex + n * kIndexRecordBytes;
  uint32_t offset, size;
  std::memcpy(&offset, r + 12, 4);
  std::memcpy(&size, r + 16, 4);
  // Offsets count from the start of the tiles payload. The pointer returned leads into the buffer
  // and ends with the next Read, Reset or ReleaseFileData.
  if (size == 0 || int64_t{offset} + size > tilesLength) return nullptr;
  *length = static_cast<int>(size);
  return tiles + offset;
}

}  // namespace tessaro
