/*
 * Reads tiled panorama containers and rejects those that break the format's rules. Both readers
 * open the file through OpenContainer, which leaves it just behind the magic, and then walk the
 * chunks. ReadPanoFileInfo stops at the file info and checks only chunk lengths, whereas
 * ReadPanoFile also validates the header's date, the file info and the index; the info must come
 * before the index, whose size it determines. That walk ends at the tile data, whose position is
 * recorded but whose bytes are not read. Records are copied straight into structs, which relies on
 * a little-endian host.
 */
#include "stitch/output/PanoFileReading.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "stitch/output/PanoFileConfig.h"
#include "stitch/output/PanoPyramid.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

// A file opened for reading, closed by the destructor.
class InputFile {
public:
  // A null path or a failed open leaves f_ null; the reading methods need an open file, so callers
  // ask IsOpen first.
  explicit InputFile(const char* path) : f_(path ? std::fopen(path, "rb") : nullptr) {}
  ~InputFile() {
    if (f_) std::fclose(f_);
  }
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  bool IsOpen() const { return f_ != nullptr; }
  // Leaves the file at its start. A failure gives -1, which OpenContainer reports as kPanoShort
  // through its lower size limit.
  int64_t Size() {
    if (std::fseek(f_, 0, SEEK_END) != 0) return -1;
    const int64_t size = ftello(f_);
    return std::fseek(f_, 0, SEEK_SET) == 0 ? size : -1;
  }
  int64_t Position() { return ftello(f_); }
  bool Read(void* p, size_t n) { return n == 0 || std::fread(p, 1, n, f_) == n; }
  bool U16(uint16_t& v) {
    uint8_t b[2];
    if (!Read(b, 2)) return false;
    v = static_cast<uint16_t>(b[0] | (b[1] << 8));
    return true;
  }
  bool U32(uint32_t& v) {
    uint8_t b[4];
    if (!Read(b, 4)) return false;
    v = static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) | (static_cast<uint32_t>(b[2]) << 16) |
        (static_cast<uint32_t>(b[3]) << 24);
    return true;
  }

private:
  std::FILE* f_;
};

// False for NaN, so a NaN bound fails the checks built on this.
bool Near(double a, double b, double tolerance) { return std::fabs(a - b) <= tolerance; }

// Opens, checks the size and the magic: 0 or a PanoReadResult.
int OpenContainer(InputFile& file, int64_t& size) {
  if (!file.IsOpen()) return kPanoCannotOpen;
  size = file.Size();
  if (size < kPanoFileMinBytes || size > kPanoFileMaxBytes) return kPanoShort;
  uint16_t magic = 0;
  if (!file.U16(magic)) return kPanoShort;
  return magic == PanoFileConfig::Instance().magic ? kPanoRead : kPanoWrongMagic;
}

// Rounds up: with tiles of 256, 256 pixels take one tile and 257 take two.
int CeilTiles(int64_t pixels, int tile) { return static_cast<int>((pixels + tile - 1) / tile); }

}  // namespace

// Finds a tile through the lookup. Contents zeroed by a failed read have no columns, so they yield
// null for every request. The pointer refers into the contents and is valid no longer than they
// are.
const TagMosaicIndexInfo* PanoFileContents::Tile(int zoomLevel, int column, int row) const {
  if (zoomLevel < 0 || zoomLevel > info.max_zoom_level || zoomLevel >= kPanoMaxLevels) return nullptr;
  const int columns = info.level_columns[zoomLevel];
  if (column < 0 || row < 0 || column >= columns || row >= info.level_rows[zoomLevel]) return nullptr;
  const int64_t slot = static_cast<int64_t>(levelStart[zoomLevel]) + static_cast<int64_t>(row) * columns + column;
  if (slot < 0 || slot >= entryCount) return nullptr;
  const int position = lookup[slot];
  return position >= 0 && position < entryCount ? &index[position] : nullptr;
}

bool IsValidPanoDate(const TagRawImageInfo& h) {
  return h.shootDateYear >= 1970 && h.shootDateYear <= 2100 && h.shootDateMon >= 1 && h.shootDateMon <= 12 &&
         h.shootDateDay >= 1 && h.shootDateDay <= 31 && h.shootTimeHour >= 0 && h.shootTimeHour < 24 &&
         h.shootTimeMin >= 0 && h.shootTimeMin < 60 && h.shootTimeSec >= 0 && h.shootTimeSec < 60 &&
         h.shootTimeMS >= 0 && h.shootTimeMS < 1000;
}

bool IsValidPanoFileInfo(const TagPanoramaFileInfo& f, int topLevelMin) {
  if (f.info_version != 1 || f.mosaic_pixel_size != 256) return false;
  const int L = f.max_zoom_level;
  // With kAnyTopLevel the range is 0 to 15, which keeps L inside the 16-element level arrays
  // indexed below.
  if (topLevelMin == kAnyTopLevel ? (L < 0 || L >= kPanoMaxLevels) : (L < topLevelMin || L > kReaderTopLevelMax))
    return false;
  if (f.pano_name[31] != 0 || strnlen(f.pano_name, sizeof f.pano_name) < 4) return false;
  if (f.pano_id[14] != 0 || strnlen(f.pano_id, sizeof f.pano_id) != 14) return false;
  if (!Near(f.output_min_x, -kPi, kPanoXReach) || !Near(f.content_min_x, -kPi, kPanoXReach) ||
      !Near(f.output_max_x, kPi, kPanoXReach) || !Near(f.content_max_x, kPi, kPanoXReach))
    return false;
  if (!Near(f.output_min_y, kPanoMinYCentre, kPanoMinYReach) ||
      !Near(f.content_min_y, kPanoMinYCentre, kPanoMinYReach) ||
      !Near(f.output_max_y, kPanoMaxYCentre, kPanoMaxYReach) || !Near(f.content_max_y, kPanoMaxYCentre, kPanoMaxYReach))
    return false;
  if (!(f.content_min_y >= f.output_min_y - kPanoRangeSlack) || !(f.content_max_y <= f.output_max_y + kPanoRangeSlack))
    return false;
  // The width doubles every two levels: L = 10 gives 8192 pixels, L = 12 gives 16384.
  const double topWidth = 256.0 * std::pow(2.0, L / 2.0);
  if (!Near(f.pixel_scale, 2.0 * kPi / topWidth, 1e-9)) return false;
  if (f.flag < 0 || f.flag > 1 || f.jpeg_quality < 50 || f.jpeg_quality > 100) return false;

  PanoBoundAngles range;
  range.minX = f.output_min_x;
  range.maxX = f.output_max_x;
  range.minY = f.output_min_y;
  range.maxY = f.output_max_y;
  const int T = f.mosaic_pixel_size;
  for (int k = 0; k <= L; ++k) {
    int width = 0, height = 0;
    PanoLevelSize(T, L, k, range, &width, &height);
    if (f.level_width[k] != width || f.level_height[k] != height) return false;
    // Tile counts come from the smallest level of the same parity, doubled once per two levels, or
    // from the level's own size if that is larger. With level_width[0] = 256 and a width of at
    // most 8192 at zoom level 10, 256 x 32 = 8192 pixels give 32 columns.
    const int64_t scale = int64_t{1} << (k / 2);
    const int64_t across = std::max<int64_t>(static_cast<int64_t>(f.level_width[k % 2]) * scale, f.level_width[k]);
    const int64_t down = std::max<int64_t>(static_cast<int64_t>(f.level_height[k % 2]) * scale, f.level_height[k]);
    if (f.level_columns[k] != CeilTiles(across, T) || f.level_rows[k] != CeilTiles(down, T)) return false;
  }
  return true;
}

// Walks past capture headers to the first file info; another chunk before it ends the search with
// kPanoChunkMissing. Lengths must match exactly, unlike in ReadPanoFile, and the content of the
// record is not checked.
int ReadPanoFileInfo(TagPanoramaFileInfo& info, const char* path) {
  std::memset(&info, 0, sizeof info);
  InputFile file(path);
  int64_t size = 0;
  const int opened = OpenContainer(file, size);
  if (opened != kPanoRead) return opened;
  const PanoFileConfig& config = PanoFileConfig::Instance();
  for (;;) {
    uint16_t tag = 0;
    uint32_t length = 0;
    if (!file.U16(tag) || !file.U32(length)) return kPanoShort;
    if (tag == config.rawHeaderTag) {
      if (length != kPanoHeaderBytes) return kPanoCheckFailed;
      TagRawImageInfo skipped;
      if (!file.Read(&skipped, sizeof skipped)) return kPanoShort;
    } else if (tag == config.fileInfoTag) {
      if (length != kPanoFileInfoBytes) return kPanoCheckFailed;
      if (!file.Read(&info, sizeof info)) {
        // A short read may have filled part of the record.
        std::memset(&info, 0, sizeof info);
        return kPanoShort;
      }
      return kPanoRead;
    } else {
      return kPanoChunkMissing;
    }
  }
}

namespace {

// The chunk walk of ReadPanoFile over a zeroed contents record.
int ReadContainer(PanoFileContents& c, const char* path) {
  InputFile file(path);
  int64_t fileSize = 0;
  const int opened = OpenContainer(file, fileSize);
  if (opened != kPanoRead) return opened;

  const PanoFileConfig& config = PanoFileConfig::Instance();
  std::vector<uint8_t> scratch(kPanoScratchBytes);
  bool haveHeader = false, haveInfo = false, haveIndex = false;
  int64_t largestEnd = 0;
  uint16_t tag = 0;
  // The first tag is read here and later ones at the loop's end, so tag names the chunk whose
  // length is read next.
  if (!file.U16(tag)) return kPanoShort;
  for (;;) {
    uint32_t length = 0;
    if (!file.U32(length)) return kPanoShort;
    if (tag == config.tileDataTag) {
      // largestEnd is the furthest byte that a tile of the index reaches, so this keeps the tiles
      // inside the chunk.
      if (length < largestEnd) return kPanoCheckFailed;
      c.dataOffset = file.Position();
      c.dataLength = length;
      if (c.dataOffset < 0 || fileSize < c.dataOffset + static_cast<int64_t>(length)) return kPanoCheckFailed;
      if (!haveHeader || !haveInfo || !haveIndex) return kPanoChunkMissing;
      // Inverts the index into the lookup. The index check has forced the order by level, row and
      // column, so slot and n agree here.
      for (int n = 0; n < c.entryCount; ++n) {
        const TagMosaicIndexInfo& e = c.index[n];
        const int64_t slot = static_cast<int64_t>(c.levelStart[e.zoom_level]) +
                             static_cast<int64_t>(e.row) * c.info.level_columns[e.zoom_level] + e.column;
        if (slot < 0 || slot >= c.entryCount) return kPanoCheckFailed;
        c.lookup[slot] = n;
      }
      return kPanoRead;
    }
    if (length > static_cast<uint32_t>(kPanoScratchBytes)) return kPanoCheckFailed;
    if (!file.Read(scratch.data(), length)) return kPanoShort;

    if (tag == config.rawHeaderTag) {
      // Longer chunks are accepted; the whole payload has been read, so the surplus is passed
      // over.
      if (length < kPanoHeaderBytes) return kPanoCheckFailed;
      std::memcpy(&c.header, scratch.data(), sizeof c.header);
      if (!IsValidPanoDate(c.header)) return kPanoCheckFailed;
      haveHeader = true;
    } else if (tag == config.fileInfoTag) {
      // A second file info would no longer describe an index already read.
      if (length < kPanoFileInfoBytes || haveInfo) return kPanoCheckFailed;
      std::memcpy(&c.info, scratch.data(), sizeof c.info);
      if (!IsValidPanoFileInfo(c.info)) return kPanoCheckFailed;
      int64_t count = 0;
      for (int k = 0; k <= c.info.max_zoom_level; ++k) {
        // Capped so that it fits an int even when the total runs over the limit; the check after
        // the loop then turns the file down.
        c.levelStart[k] = static_cast<int>(std::min<int64_t>(count, kPanoMaxIndexEntries + 1));
        count += static_cast<int64_t>(c.info.level_columns[k]) * c.info.level_rows[k];
      }
      if (count > kPanoMaxIndexEntries) return kPanoCheckFailed;
      c.entryCount = static_cast<int>(count);
      haveInfo = true;
    } else if (tag == config.indexTag) {
      // The index can be checked only against a file info read before it.
      if (!haveInfo || haveIndex) return kPanoCheckFailed;
      const int n = c.entryCount;
      // The check on the file info holds n to kPanoMaxIndexEntries, so the copy fits c.index. This
      // one makes sure that the buffer holds n records of this chunk and not the remains of an
      // earlier one.
      if (static_cast<int64_t>(length) < 20 * static_cast<int64_t>(n)) return kPanoCheckFailed;
      std::memcpy(c.index, scratch.data(), sizeof(TagMosaicIndexInfo) * static_cast<size_t>(n));
      int position = 0;
      for (int k = 0; k <= c.info.max_zoom_level; ++k)
        for (int r = 0; r < c.info.level_rows[k]; ++r)
          for (int col = 0; col < c.info.level_columns[k]; ++col, ++position) {
            // Records must come in the order level, row, column, without gaps or repeats, so that
            // a position follows from the level sizes alone.
            const TagMosaicIndexInfo& e = c.index[position];
            if (e.zoom_level != k || e.column != col || e.row != r || e.offset > kPanoTileMaxOffset ||
                e.size > kPanoTileMaxBytes)
              return kPanoCheckFailed;
            largestEnd = std::max(largestEnd, static_cast<int64_t>(e.offset) + e.size);
          }
      haveIndex = true;
    }
    // Chunks with other tags, such as the reserved block, have been read in full and are skipped
    // this way.
    if (!file.U16(tag)) return kPanoShort;
  }
}

}  // namespace

int ReadPanoFile(PanoFileContents& contents, const char* path) {
  std::memset(&contents, 0, sizeof contents);
  const int result = ReadContainer(contents, path);
  // A walk that fails late has already filled some parts; clearing them keeps callers from using
  // half-read contents.
  if (result != kPanoRead) std::memset(&contents, 0, sizeof contents);
  return result;
}
