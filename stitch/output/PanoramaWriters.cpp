#include "stitch/output/PanoramaWriters.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "common/ReplacingFile.h"
#include "stitch/core/StitchContext.h"
#include "stitch/output/FullSizePanorama.h"
#include "stitch/output/FullSizePanoramaWriters.h"
#include "stitch/output/PanoFileConfig.h"
#include "stitch/output/PanoFileInfo.h"
#include "stitch/output/PanoFileReading.h"

namespace {

class ByteWriter {
public:
  explicit ByteWriter(std::vector<uint8_t>& out) : out_(out) {}
  void U16(uint16_t v) {
    out_.push_back(static_cast<uint8_t>(v));
    out_.push_back(static_cast<uint8_t>(v >> 8));
  }
  void U32(uint32_t v) {
    for (int i = 0; i < 4; ++i) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  void Bytes(const void* p, size_t n) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    out_.insert(out_.end(), b, b + n);
  }
  void Zeros(size_t n) { out_.insert(out_.end(), n, 0); }
  void Chunk(uint16_t tag, uint32_t length) {
    U16(tag);
    U32(length);
  }

private:
  std::vector<uint8_t>& out_;
};

int LastLevel(const PanoPyramid& pyramid) {
  return std::min(std::max(pyramid.lastLevel, 0), PanoPyramid::kMaxLevels - 1);
}

int64_t TileCount(const PanoPyramidLevel& level) {
  return static_cast<int64_t>(std::max(level.columns, 0)) * std::max(level.rows, 0);
}

// Stored tiles are those of the even renderer levels.
bool StoresTiles(int level) { return level % 2 == 0; }

}  // namespace

int BuildPanoContainer(const PanoPyramid& pyramid, const TagPanoramaFileInfo& info, int reservedBytes,
                       bool withTiles, std::vector<uint8_t>& out) {
  out.clear();
  const int last = LastLevel(pyramid);
  const int64_t reserved = std::max(reservedBytes, 0);

  // Sizes first, in 64 bits, against the readers' limits.
  int64_t entries = 0, data = 0;
  for (int v = last; v >= 0; --v) {
    const PanoPyramidLevel& level = pyramid.levels[v];
    entries += TileCount(level);
    if (!withTiles || !StoresTiles(v)) continue;
    for (int r = 0; r < level.rows; ++r)
      for (int c = 0; c < level.columns; ++c) {
        const PanoTileJpeg* tile = level.Tile(c, r);
        const uint32_t size = tile && tile->data ? tile->size : 0;
        if (size > kPanoTileMaxBytes) return kPanoOverLimits;
        data += size;
      }
  }
  // Every offset is at most the data size, which the file-size limit keeps
  // below the offset limit as well.
  const int64_t total = kPanoFixedHeadBytes + 20 * entries + reserved + data;
  if (total > kPanoFileMaxBytes || data > kPanoTileMaxOffset) return kPanoOverLimits;

  out.reserve(static_cast<size_t>(total));
  const PanoFileConfig& config = PanoFileConfig::Instance();
  TagRawImageInfo header;
  std::memset(&header, 0, sizeof header);
  if (pyramid.rawHeader) header = *pyramid.rawHeader;

  ByteWriter w(out);
  w.U16(config.magic);
  w.Chunk(config.rawHeaderTag, sizeof header);
  w.Bytes(&header, sizeof header);
  w.Chunk(config.fileInfoTag, sizeof info);
  w.Bytes(&info, sizeof info);
  w.Chunk(config.indexTag, static_cast<uint32_t>(20 * entries));
  uint32_t offset = 0;
  for (int v = last; v >= 0; --v) {
    const PanoPyramidLevel& level = pyramid.levels[v];
    for (int r = 0; r < level.rows; ++r)
      for (int c = 0; c < level.columns; ++c) {
        w.U16(static_cast<uint16_t>(last - v));
        w.U16(static_cast<uint16_t>(c));
        w.U16(static_cast<uint16_t>(r));
        w.Zeros(6);
        const PanoTileJpeg* tile = withTiles && StoresTiles(v) ? level.Tile(c, r) : nullptr;
        const uint32_t size = tile && tile->data ? tile->size : 0;
        w.U32(withTiles ? offset : 0);
        w.U32(size);
        offset += size;
      }
  }
  w.Chunk(config.reservedTag, static_cast<uint32_t>(reserved));
  w.Zeros(static_cast<size_t>(reserved));
  w.Chunk(config.tileDataTag, static_cast<uint32_t>(data));
  if (withTiles) {
    for (int v = last; v >= 0; --v) {
      if (!StoresTiles(v)) continue;
      const PanoPyramidLevel& level = pyramid.levels[v];
      for (int r = 0; r < level.rows; ++r)
        for (int c = 0; c < level.columns; ++c) {
          const PanoTileJpeg* tile = level.Tile(c, r);
          if (tile && tile->data && tile->size > 0) w.Bytes(tile->data, tile->size);
        }
    }
  }
  return kPanoWritten;
}

int WritePanoFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  ReplacingFile file(path, ReplacingFile::Sync::kDurable);
  if (!file.Create()) return kPanoCannotCreate;
  if (!file.Write(bytes.data(), bytes.size()) || !file.Commit()) return kPanoWrittenShort;
  return kPanoWritten;
}

int WritePanoramaFilesFor(PanoPyramid& pyramid, bool proEdition) {
  // A renderer that built no pyramid, or encoded none of its tiles (the Pro
  // edition: handed over no full-size picture), has no picture to store.
  if (pyramid.levels[0].width <= 0 || pyramid.levels[0].height <= 0) return kPanoNoPicture;
  bool anyTile = proEdition && pyramid.fullSize && pyramid.fullSize->samples;
  for (int v = 0; v <= pyramid.lastLevel && !anyTile; ++v)
    for (const PanoTileJpeg& tile : pyramid.levels[v].tiles)
      if (tile.size > 0) {
        anyTile = true;
        break;
      }
  if (!anyTile) return kPanoNoPicture;
  const StitchContext& context = *StitchContext::Instance();
  const std::string& output = context.outputPath;
  if (output.size() < 4) return kPanoCannotCreate;

  TagPanoramaFileInfo info;
  BuildPanoramaFileInfo(pyramid, info);
  // What the readers would refuse is never written, nor reported written.
  if (!IsValidPanoFileInfo(info, kAnyTopLevel)) return kPanoOverLimits;
  std::vector<uint8_t> bytes;
  const int built = BuildPanoContainer(pyramid, info, context.reservedBlockLength, !proEdition, bytes);
  if (built != kPanoWritten) return built;

  if (!proEdition) return WritePanoFile(output, bytes);
  const std::string base = output.substr(0, output.size() - 4);
  // The picture and its header file are a pair: neither stays without the
  // other. A picture that could not be written gets no header (an older pair
  // of that name stays as it was); a header that could not be written takes
  // the new picture away again, and with it any older header of that name.
  if (!WriteFullSizePanorama(pyramid, base)) return kPanoCannotCreate;
  const int header = WritePanoFile(base + ".inf", bytes);
  if (header != kPanoWritten) {
    unlink(FullSizePanoramaPath(base).c_str());
    unlink((base + ".inf").c_str());
  }
  return header;
}

int WritePanoramaFiles(PanoPyramid& pyramid) {
#if LUMISK_PRO_EDITION
  return WritePanoramaFilesFor(pyramid, true);
#else
  return WritePanoramaFilesFor(pyramid, false);
#endif
}
