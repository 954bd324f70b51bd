/*
 * Builds panorama container files for tests from an options object, either well formed or with one
 * chosen defect, and returns the bytes together with the parts that went in. MakeFileInfo works
 * out level sizes and tile grids, SetPyramidGeometry copies them into a pyramid, and
 * BuildPanoContainer lays out the chunks. The full build splits that result into a chunk list,
 * adds depth chunks, applies the defect and writes the list out again. The pyramid only points at
 * tile bytes owned by the returned file, so tiles are linked after their list is complete. The
 * flat-tile cache is shared between calls, behind a mutex.
 */
#include "tests/support/PanoTestWriter.h"

#include <png.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>

#include "stitch/output/PanoFileRecords.h"
#include "stitch/output/PanoPyramid.h"
#include "stitch/output/PanoramaWriters.h"
#include "stitch/output/PointCloudChunks.h"

namespace testsupport {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int kSide = 256;

// length replaces the payload's size in the written file only when overrideLength is set, which
// lets a defect state a length that disagrees with the bytes that follow.
struct Chunk {
  uint16_t tag = 0;
  std::vector<uint8_t> payload;
  bool overrideLength = false;
  uint32_t length = 0;
};

// Integers go out low byte first whatever the host's byte order: 0x73C0 becomes C0 73.
void PutU16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

void PutU32(std::vector<uint8_t>& out, uint32_t v) {
  for (int k = 0; k < 4; ++k) out.push_back(static_cast<uint8_t>(v >> (8 * k)));
}

void SetU32(uint8_t* p, uint32_t v) {
  for (int k = 0; k < 4; ++k) p[k] = static_cast<uint8_t>(v >> (8 * k));
}

uint16_t GetU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
// Each byte is widened to unsigned before its shift, because a top byte of 0x80 or more shifted by
// 24 would not fit a signed int.
uint32_t GetU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

// rgb must hold 256 x 256 x 3 = 196,608 tightly packed bytes. The stream is copied out before the
// library's buffer is freed, and a failure is thrown only after both the buffer and the handle are
// released. 4:4:4 sampling keeps chroma at full resolution.
std::vector<uint8_t> EncodeTile(const uint8_t* rgb) {
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  const int result = tjCompress2(tj, rgb, kSide, 3 * kSide, kSide, TJPF_RGB, &out, &size, TJSAMP_444, 95, 0);
  std::vector<uint8_t> jpeg;
  if (result == 0) jpeg.assign(out, out + size);
  tjFree(out);
  tjDestroy(tj);
  if (jpeg.empty()) throw std::runtime_error("tile encoding failed");
  return jpeg;
}

// The flat tiles are the same in every file: each is encoded once per
// process.
const std::vector<uint8_t>& FlatTile(int level, int row, int column) {
  static std::mutex mutex;
  static std::map<int, std::vector<uint8_t>> cache;
  std::lock_guard<std::mutex> lock(mutex);
  // The key is unique while row and column are below 256: level 10, row 3, column 5 gives 655360 +
  // 768 + 5 = 656133. The returned reference outlives the lock because a map does not move its
  // elements when others are added, and a filled entry is not changed again. If encoding throws,
  // the entry stays empty and the next call retries.
  std::vector<uint8_t>& jpeg = cache[(level << 16) | (row << 8) | column];
  if (jpeg.empty()) {
    uint8_t colour[3];
    PanoTileColour(level, row, column, colour);
    std::vector<uint8_t> rgb(static_cast<size_t>(kSide) * kSide * 3);
    for (size_t i = 0; i < rgb.size(); i += 3) std::memcpy(&rgb[i], colour, 3);
    jpeg = EncodeTile(rgb.data());
  }
  return jpeg;
}

TagPanoramaFileInfo MakeFileInfo(const PanoTestOptions& o) {
  TagPanoramaFileInfo info;
  std::memset(&info, 0, sizeof info);
  std::memcpy(info.pano_name, o.name.data(), std::min<size_t>(o.name.size(), 31));
  // A 14-character identifier becomes 13 or 15 characters long under these two defects; the cap of
  // 15 in the copy lets the longer one through whole.
  std::string id = o.identifier;
  if (o.defect == PanoDefect::kIdentifier13) id = id.substr(0, 13);
  if (o.defect == PanoDefect::kIdentifier15) id += "a";
  std::memcpy(info.pano_id, id.data(), std::min<size_t>(id.size(), 15));
  info.device_id = o.header.deviceId;
  info.info_version = 1;
  info.mosaic_pixel_size = kSide;
  const int M = info.max_zoom_level = o.topLevel;
  const PanoBoundAngles range{-kPi, kPi, o.polarMin, o.polarMax};
  for (int k = 0; k <= M; ++k) PanoLevelSize(kSide, M, k, range, &info.level_width[k], &info.level_height[k]);
  for (int k = 0; k <= M; ++k) {
    // A level's grid grows from zoom level 0 or 1, whichever has its parity, doubling every two
    // levels, so that grids two levels apart nest. If level 1 is 362 pixels wide, level 3 needs at
    // least 362 x 2 = 724 pixels, hence 3 columns. Where the level's own size is larger, that one
    // counts.
    const int64_t s = int64_t{1} << (k / 2);
    const int64_t w = std::max<int64_t>(info.level_width[k % 2] * s, info.level_width[k]);
    const int64_t h = std::max<int64_t>(info.level_height[k % 2] * s, info.level_height[k]);
    info.level_columns[k] = static_cast<int32_t>((w + kSide - 1) / kSide);
    info.level_rows[k] = static_cast<int32_t>((h + kSide - 1) / kSide);
  }
  // Radians per pixel at the top level: for M = 12 a full turn spans 256 x 64 = 16384 pixels.
  info.pixel_scale = 2 * kPi / (kSide * std::pow(2.0, M / 2.0));
  info.output_min_x = info.content_min_x = -kPi;
  info.output_max_x = info.content_max_x = kPi;
  info.output_min_y = info.content_min_y = o.polarMin;
  info.output_max_y = info.content_max_y = o.polarMax;
  info.flag = o.flag;
  info.jpeg_quality = o.quality;
  return info;
}

// Starts behind the two magic bytes and steps over a 2-byte tag, a 4-byte length and the payload,
// so a 20-byte payload at 2 puts the next chunk at 28. Each length must lie within bytes, which is
// why this is for freshly laid containers and not for damaged ones.
std::vector<Chunk> SplitChunks(const std::vector<uint8_t>& bytes) {
  std::vector<Chunk> chunks;
  size_t p = 2;
  while (p + 6 <= bytes.size()) {
    Chunk c;
    c.tag = GetU16(&bytes[p]);
    const uint32_t n = GetU32(&bytes[p + 2]);
    c.payload.assign(bytes.begin() + static_cast<long>(p + 6), bytes.begin() + static_cast<long>(p + 6 + n));
    chunks.push_back(std::move(c));
    p += 6 + n;
  }
  return chunks;
}

// Gives the first chunk with the tag. A missing one throws, so callers can use the result as an
// index without checking it.
size_t Find(const std::vector<Chunk>& chunks, uint16_t tag) {
  for (size_t i = 0; i < chunks.size(); ++i)
    if (chunks[i].tag == tag) return i;
  throw std::logic_error("chunk not laid out");
}

// The target is looked up after the erase, since removing a chunk shifts the positions behind it.
// Moving D2 before D1 turns D0 D1 D2 D3 into D0 D2 D1 D3.
void MoveBefore(std::vector<Chunk>& chunks, uint16_t tag, uint16_t before) {
  Chunk moved = chunks[Find(chunks, tag)];
  chunks.erase(chunks.begin() + static_cast<long>(Find(chunks, tag)));
  chunks.insert(chunks.begin() + static_cast<long>(Find(chunks, before)), std::move(moved));
}

// The copy goes directly behind the original, which leaves the order of the other chunks as it
// was.
void Duplicate(std::vector<Chunk>& chunks, uint16_t tag) {
  const size_t at = Find(chunks, tag);
  chunks.insert(chunks.begin() + static_cast<long>(at + 1), chunks[at]);
}

std::vector<uint8_t> DefaultPlanPng() {
  constexpr int w = 24, h = 16;
  std::vector<uint8_t> rgba(static_cast<size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* px = &rgba[(static_cast<size_t>(y) * w + x) * 4];
      px[0] = static_cast<uint8_t>(x * 10);
      px[1] = static_cast<uint8_t>(y * 15);
      px[2] = 200;
      // Every fifth diagonal is fully transparent, so the plan has both alpha extremes.
      px[3] = (x + y) % 5 == 0 ? 0 : 255;
    }
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = w;
  image.height = h;
  image.format = PNG_FORMAT_RGBA;
  // Far more than the 1,536 bytes of raw pixels, because PadPlanPng works in this same buffer; the
  // vector is cut to the final size only after the padding.
  std::vector<uint8_t> png(64 * 1024);
  png_alloc_size_t size = png.size();
  if (!png_image_write_to_memory(&image, png.data(), &size, 0, rgba.data(), 4 * w, nullptr))
    throw std::runtime_error("plan encoding failed");
  png_image_free(&image);
  int pngSize = static_cast<int>(size);
  PadPlanPng(png.data(), &pngSize, kPlanBlockMinBytes);
  png.resize(static_cast<size_t>(pngSize));
  return png;
}

std::vector<std::vector<uint8_t>> DefaultCloudTiles() {
  std::vector<std::vector<uint8_t>> tiles(kCloudIndexColumns * kCloudIndexRows);
  for (int r = 0; r < kCloudIndexRows; ++r)
    for (int c = 0; c < kCloudIndexColumns; ++c) {
      if ((c + r) % 2) continue;  // every other tile has no points
      std::vector<uint8_t>& tile = tiles[static_cast<size_t>(r) * kCloudIndexColumns + c];
      // One to seven points of four bytes each. Tile (2, 0) gets 3 points, so 12 bytes counting up
      // from 16.
      const int points = 1 + (c + 3 * r) % 7;
      for (int k = 0; k < 4 * points; ++k) tile.push_back(static_cast<uint8_t>(c * 8 + r * 3 + k));
    }
  return tiles;
}

// Eight header bytes (columns, rows and a zero word) come before one 16-bit code per cell, row by
// row. Depth rises along both axes: row 2, column 3 encodes 1.023.
std::vector<uint8_t> DefaultDepthGrid() {
  std::vector<uint8_t> grid;
  grid.reserve(kDepthGridBytes);
  PutU16(grid, kDepthGridColumns);
  PutU16(grid, kDepthGridRows);
  PutU32(grid, 0);
  for (int j = 0; j < kDepthGridRows; ++j)
    for (int k = 0; k < kDepthGridColumns; ++k) PutU16(grid, CloudDepthCode(1.0 + 0.01 * j + 0.001 * k));
  return grid;
}

}  // namespace

TagRawImageInfo PanoTestOptions::DefaultHeader() {
  TagRawImageInfo h;
  std::memset(&h, 0, sizeof h);
  h.deviceId = 1;
  h.shootDateYear = 2024;
  h.shootDateMon = 5;
  h.shootDateDay = 17;
  h.shootTimeHour = 10;
  h.shootTimeMin = 20;
  h.shootTimeSec = 30;
  h.shootTimeMS = 250;
  h.shutterLines1 = 2400;
  h.totalRows1 = 1000;
  h.gain1 = 32;
  return h;
}

// The steps of 20, 8 and 4 keep neighbouring tiles apart after lossy coding. A byte holds levels
// up to 12, rows up to 31 and columns up to 63; beyond that the colour wraps. Level 12, row 3,
// column 5 gives 250, 28, 22.
void PanoTileColour(int level, int row, int column, uint8_t rgb[3]) {
  rgb[0] = static_cast<uint8_t>(10 + 20 * level);
  rgb[1] = static_cast<uint8_t>(4 + 8 * row);
  rgb[2] = static_cast<uint8_t>(2 + 4 * column);
}

// Rounds to the nearest tile, then rebuilds that tile's colour and compares, allowing 3 steps in
// red and 1 in green and blue. (252, 27, 22) rounds to level 12, row 3, column 5, whose colour is
// (250, 28, 22), and passes. On a mismatch the outputs are left untouched.
bool ReadPanoTileColour(const uint8_t rgb[3], int* level, int* row, int* column) {
  const int l = static_cast<int>(std::lround((rgb[0] - 10) / 20.0));
  const int r = static_cast<int>(std::lround((rgb[1] - 4) / 8.0));
  const int c = static_cast<int>(std::lround((rgb[2] - 2) / 4.0));
  uint8_t expected[3];
  PanoTileColour(l, r, c, expected);
  for (int k = 0; k < 3; ++k)
    if (std::abs(expected[k] - rgb[k]) > 1 + (k == 0 ? 2 : 0)) return false;
  *level = l;
  *row = r;
  *column = c;
  return l >= 0 && r >= 0 && c >= 0;
}

// Takes column before row, the reverse of PanoTileColour. The pointer leads into tiles and holds
// only while that list is unchanged; null means no such tile.
const PanoTestTile* PanoTestFile::Tile(int level, int column, int row) const {
  for (const PanoTestTile& t : tiles)
    if (t.level == level && t.column == column && t.row == row) return &t;
  return nullptr;
}

// The pyramid's levels as the file info lays them out; renderer level v is
// zoom level M - v.
static void SetPyramidGeometry(PanoPyramid& pyramid, const TagPanoramaFileInfo& info, const TagRawImageInfo& header) {
  const int M = info.max_zoom_level;
  // Only the address is kept, so the header must live until the container has been laid out.
  pyramid.rawHeader = &header;
  pyramid.tileSize = kSide;
  pyramid.lastLevel = M;
  for (int k = 0; k <= M; ++k) {
    PanoPyramidLevel& level = pyramid.levels[M - k];
    level.width = info.level_width[k];
    level.height = info.level_height[k];
    level.columns = info.level_columns[k];
    level.rows = info.level_rows[k];
  }
}

// The pyramid carries geometry and header but no tile streams. Depth chunks, embedding and most
// defects do not apply here; the identifier defects still do, through MakeFileInfo.
std::vector<uint8_t> BuildInfTestFile(const PanoTestOptions& o) {
  if (o.topLevel < 10 || o.topLevel > 12) throw std::invalid_argument("top level must be 10 to 12");
  const TagPanoramaFileInfo info = MakeFileInfo(o);
  PanoPyramid pyramid;
  SetPyramidGeometry(pyramid, info, o.header);
  std::vector<uint8_t> laid;
  if (BuildPanoContainer(pyramid, info, 1024, false, laid) != kPanoWritten) throw std::runtime_error("container over limits");
  return laid;
}

bool WriteInfTestFile(const std::string& path, const PanoTestOptions& options) {
  const std::vector<uint8_t> bytes = BuildInfTestFile(options);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

PanoTestFile BuildPanoTestFile(const PanoTestOptions& o) {
  if (o.topLevel < 10 || o.topLevel > 12) throw std::invalid_argument("top level must be 10 to 12");
  PanoTestFile file;
  // A copy, because the hour defect changes it while the options are const. It stays alive to the
  // end of the build, as the pyramid points at it.
  TagRawImageInfo header = o.header;
  if (o.defect == PanoDefect::kHour24) header.shootTimeHour = 24;
  const TagPanoramaFileInfo info = MakeFileInfo(o);
  const int M = o.topLevel;

  // The pyramid in the library's numbering: renderer level v is zoom level M - v.
  PanoPyramid pyramid;
  SetPyramidGeometry(pyramid, info, header);
  std::vector<uint8_t> rgb(static_cast<size_t>(kSide) * kSide * 3);
  // A painted tile equal to the one before is not encoded again (flat
  // pictures have thousands of them).
  std::vector<uint8_t> lastRgb, lastJpeg;
  for (int k = 0; k <= M; ++k) {
    file.columns[k] = info.level_columns[k];
    file.rows[k] = info.level_rows[k];
    PanoPyramidLevel& level = pyramid.levels[M - k];
    // Every second level counted down from the top has streams: for M = 11 these are 11, 9 and so
    // on to 1. Tiles of the other levels are listed too, with empty streams.
    const bool stored = (M - k) % 2 == 0;
    for (int r = 0; r < level.rows; ++r)
      for (int c = 0; c < level.columns; ++c) {
        PanoTestTile tile{k, c, r, {}};
        if (stored) {
          if (o.tileBytes) {
            tile.jpeg = o.tileBytes(k, c, r);
          } else if (o.markerTiles) {
            // Seven bytes that name the tile between JPEG's start and end markers, with no picture
            // inside: level 12, row 3, column 5 gives FF D8 0C 03 05 FF D9.
            tile.jpeg = {0xFF, 0xD8, static_cast<uint8_t>(k), static_cast<uint8_t>(r), static_cast<uint8_t>(c), 0xFF,
                         0xD9};
          } else if (o.painter) {
            // The buffer is reused without clearing, so a painter has to fill the whole tile or
            // pixels of an earlier one remain.
            o.painter(k, c, r, rgb.data());
            if (rgb != lastRgb) {
              lastJpeg = EncodeTile(rgb.data());
              // Copies are made by construction: gcc 12 at -O3 warns (falsely,
              // -Wnonnull) on the copy assignment of a vector of bytes.
              lastRgb = std::vector<uint8_t>(rgb);
            }
            tile.jpeg = std::vector<uint8_t>(lastJpeg);
          } else {
            tile.jpeg = std::vector<uint8_t>(FlatTile(k, r, c));
          }
        }
        file.tiles.push_back(std::move(tile));
      }
  }
  // Link the tiles once the list has stopped growing.
  size_t t = 0;
  // Must walk levels, rows and columns in the order of the loop above, since t is a running index
  // into file.tiles. It also counts the tiles of levels without streams.
  for (int k = 0; k <= M; ++k) {
    PanoPyramidLevel& level = pyramid.levels[M - k];
    if ((M - k) % 2 == 0) level.tiles.resize(static_cast<size_t>(level.columns) * level.rows);
    for (int r = 0; r < level.rows; ++r)
      for (int c = 0; c < level.columns; ++c, ++t)
        if ((M - k) % 2 == 0)
          level.tiles[static_cast<size_t>(r) * level.columns + c] = {file.tiles[t].jpeg.data(),
                                                                     static_cast<uint32_t>(file.tiles[t].jpeg.size())};
  }

  std::vector<uint8_t> laid;
  if (BuildPanoContainer(pyramid, info, 1024, true, laid) != kPanoWritten) throw std::runtime_error("container over limits");
  std::vector<Chunk> chunks = SplitChunks(laid);

  // Depth chunks.
  std::vector<Chunk> depth;
  if (o.pointCloud) {
    file.cloudTiles = o.cloudTiles.empty() ? DefaultCloudTiles() : o.cloudTiles;
    // A shorter list is filled up with empty tiles and a longer one cut, so the index below has
    // one record per grid cell.
    file.cloudTiles.resize(kCloudIndexColumns * kCloudIndexRows);
    Chunk index, data;
    index.tag = 0xFFD5;
    data.tag = 0xFFD6;
    for (int r = 0; r < kCloudIndexRows; ++r)
      for (int c = 0; c < kCloudIndexColumns; ++c) {
        const std::vector<uint8_t>& tile = file.cloudTiles[static_cast<size_t>(r) * kCloudIndexColumns + c];
        // Each record takes 20 bytes, with an offset counted from the start of the data payload
        // and read before the tile is appended. With the default tiles, (0, 0) has offset 0 and
        // size 4, the empty (1, 0) offset 4 and size 0, and (2, 0) offset 4 and size 12.
        PutU16(index.payload, 10);
        PutU16(index.payload, static_cast<uint16_t>(c));
        PutU16(index.payload, static_cast<uint16_t>(r));
        index.payload.insert(index.payload.end(), 6, 0);
        PutU32(index.payload, static_cast<uint32_t>(data.payload.size()));
        PutU32(index.payload, static_cast<uint32_t>(tile.size()));
        data.payload.insert(data.payload.end(), tile.begin(), tile.end());
      }
    depth.push_back(std::move(index));
    depth.push_back(std::move(data));
  }
  if (o.plan) {
    file.planPng = o.planPng.empty() ? DefaultPlanPng() : o.planPng;
    Chunk plan;
    plan.tag = 0xFFD7;
    for (int k = 0; k < 4; ++k) PutU32(plan.payload, static_cast<uint32_t>(o.planHeader[k]));
    plan.payload.insert(plan.payload.end(), file.planPng.begin(), file.planPng.end());
    depth.push_back(std::move(plan));
  }
  if (o.depthGrid) {
    file.depthGrid = o.depthGridBytes.empty() ? DefaultDepthGrid() : o.depthGridBytes;
    Chunk grid;
    grid.tag = 0xFFD8;
    grid.payload = std::vector<uint8_t>(file.depthGrid);
    depth.push_back(std::move(grid));
  }
  const size_t depthAt = o.depthBeforeTiles ? Find(chunks, 0xFFD3) : chunks.size();
  chunks.insert(chunks.begin() + static_cast<long>(depthAt), std::make_move_iterator(depth.begin()),
                std::make_move_iterator(depth.end()));

  // Broken forms on the chunk list.
  std::vector<uint8_t>& index = chunks[Find(chunks, 0xFFD2)].payload;
  // A record has 20 bytes, with the offset at byte 12 and the size at byte 16. index refers into
  // the chunk list, so it must not be used once a case has moved, copied or erased a chunk.
  const size_t records = index.size() / 20;
  uint16_t magic = 0x73C0;
  switch (o.defect) {
    case PanoDefect::kWrongMagic: magic = 0x73C1; break;
    case PanoDefect::kChunkLengthWraps: {
      Chunk& reserved = chunks[Find(chunks, 0xFFD4)];
      reserved.overrideLength = true;
      // Adding the six header bytes to this in 32 bits wraps round to 5.
      reserved.length = 0xFFFFFFFFu;
      break;
    }
    case PanoDefect::kIndexOutOfOrder:
      // Exchanges the last two records whole, so each still describes its own tile and only their
      // order is wrong.
      std::swap_ranges(index.end() - 40, index.end() - 20, index.end() - 20);
      break;
    case PanoDefect::kTileOffsetOverLimit: SetU32(&index[(records - 1) * 20 + 12], 0x10000001u); break;
    case PanoDefect::kTileSizeOverLimit: SetU32(&index[(records - 1) * 20 + 16], 0x100001u); break;
    case PanoDefect::kTileDataShort: {
      Chunk& data = chunks[Find(chunks, 0xFFD3)];
      data.overrideLength = true;
      // Taken before the last byte is dropped, so length and payload agree and the chunk itself
      // reads normally; it is the index that still describes the full data.
      data.length = static_cast<uint32_t>(data.payload.size() - 1);
      data.payload.pop_back();
      break;
    }
    case PanoDefect::kNoTileData: chunks.erase(chunks.begin() + static_cast<long>(Find(chunks, 0xFFD3))); break;
    case PanoDefect::kIndexBeforeFileInfo: MoveBefore(chunks, 0xFFD2, 0xFFD1); break;
    case PanoDefect::kTileDataBeforeIndex: MoveBefore(chunks, 0xFFD3, 0xFFD2); break;
    case PanoDefect::kCloudDataBeforeIndex:
      if (!o.pointCloud) throw std::invalid_argument("the point-cloud chunks are needed to misplace them");
      MoveBefore(chunks, 0xFFD6, 0xFFD5);
      break;
    case PanoDefect::kRepeatedRawHeader: Duplicate(chunks, 0xFFD0); break;
    case PanoDefect::kRepeatedFileInfo: Duplicate(chunks, 0xFFD1); break;
    case PanoDefect::kRepeatedIndex: Duplicate(chunks, 0xFFD2); break;
    // The remaining defects act elsewhere: the identifiers in MakeFileInfo, the hour on the header
    // copy, and the truncation after the container is written.
    default: break;
  }

  std::vector<uint8_t> container;
  PutU16(container, magic);
  size_t tileDataStart = 0, tileDataSize = 0;
  for (const Chunk& c : chunks) {
    PutU16(container, c.tag);
    PutU32(container, c.overrideLength ? c.length : static_cast<uint32_t>(c.payload.size()));
    if (c.tag == 0xFFD3) {
      tileDataStart = container.size();
      tileDataSize = c.payload.size();
    }
    container.insert(container.end(), c.payload.begin(), c.payload.end());
  }
  // Cuts halfway through the tile payload and loses whatever followed it, while the chunk's length
  // field still states the full size. Data starting at 5000 with 1000 bytes leaves 5500.
  if (o.defect == PanoDefect::kTruncatedTiles) container.resize(tileDataStart + tileDataSize / 2);

  file.offset = o.embedOffset;
  // Counts the container alone, without the filler before and after it.
  file.length = static_cast<int32_t>(container.size());
  file.bytes.reserve(static_cast<size_t>(o.embedOffset + o.trailingBytes) + container.size());
  // Filler repeats every 256 bytes and differs before and after the container (A5 A4 A7 against 5A
  // 5B 58), so the same input gives the same file.
  for (int64_t i = 0; i < o.embedOffset; ++i) file.bytes.push_back(static_cast<uint8_t>(0xA5 ^ i));
  file.bytes.insert(file.bytes.end(), container.begin(), container.end());
  for (int64_t i = 0; i < o.trailingBytes; ++i) file.bytes.push_back(static_cast<uint8_t>(0x5A ^ i));
  return file;
}

bool WritePanoTestFile(const std::string& path, const PanoTestOptions& options, PanoTestFile* built) {
  PanoTestFile file = BuildPanoTestFile(options);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(file.bytes.data()), static_cast<std::streamsize>(file.bytes.size()));
  const bool ok = static_cast<bool>(out);
  // Moved only after the write, because the move takes the bytes away from file.
  if (built) *built = std::move(file);
  return ok;
}

}  // namespace testsupport
