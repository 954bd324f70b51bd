/*
 * Rebuilds the full-size picture tile by tile: a tile's bytes are read from the container, decoded
 * into a buffer that all tiles share and copied into the caller's planes, clipped at the picture's
 * edges. The first tile that is missing or does not decode ends the work, and the planes then keep
 * what was placed before it.
 */
#include "stitch/output/PnoTileMosaic.h"

#include <turbojpeg.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "stitch/output/JpegCodec.h"

namespace {

constexpr int kTile = 256;
constexpr int kTileYuvBytes = 3 * kTile * kTile;

// Keeps the file open and reuses one scratch buffer for the whole run. The pointer from Read
// points into that buffer, so it holds good only until the next Read. A file that did not open
// shows up as null from Read.
class TileSource {
public:
  TileSource(const PanoFileContents& pano, const char* path)
      : pano_(pano), file_(std::fopen(path, "rb")), buffer_(kPanoScratchBytes) {}
  ~TileSource() {
    if (file_) std::fclose(file_);
  }
  TileSource(const TileSource&) = delete;
  TileSource& operator=(const TileSource&) = delete;

  // The tile's bytes, or null; size set.
  const unsigned char* Read(int zoomLevel, int column, int row, int& size) {
    const TagMosaicIndexInfo* e = pano_.Tile(zoomLevel, column, row);
    if (!file_ || !e || e->size == 0 || e->size > static_cast<uint32_t>(kPanoScratchBytes)) return nullptr;
    // Offsets count from dataOffset. The sum is taken in 64 bits, so a large offset cannot wrap
    // round and pass the check.
    if (static_cast<int64_t>(e->offset) + e->size > pano_.dataLength) return nullptr;
    if (fseeko(file_, static_cast<off_t>(pano_.dataOffset + e->offset), SEEK_SET) != 0 ||
        std::fread(buffer_.data(), 1, e->size, file_) != e->size)
      return nullptr;
    size = static_cast<int>(e->size);
    return buffer_.data();
  }

private:
  const PanoFileContents& pano_;
  std::FILE* file_;
  std::vector<unsigned char> buffer_;
};

// Rounds down for negative values too: -3 gives -2, where plain division gives -1 and would shift
// the left column's chroma by a pixel.
int FloorDiv2(int v) { return v >= 0 ? v / 2 : -((1 - v) / 2); }

// Copies a tile plane whose top-left pixel lies at (x0, y0) of the plane,
// keeping the part inside the plane.
void PlaceTilePlane(const unsigned char* tile, int tileSide, const MosaicPlane& plane, int x0, int y0) {
  const int bpp = plane.bytesPerPixel;
  // With x0 = -56 and a plane 200 pixels wide, first is 56 and end is 256: the tile's right 200
  // pixels land from plane column 0 on.
  const int first = std::max(0, -x0), end = std::min(tileSide, plane.width - x0);
  if (end <= first) return;
  for (int i = std::max(0, -y0); i < tileSide && y0 + i < plane.height; ++i) {
    unsigned char* to = plane.data + (static_cast<size_t>(y0 + i) * plane.width + (x0 + first)) * bpp;
    std::memcpy(to, tile + (static_cast<size_t>(i) * tileSide + first) * bpp, static_cast<size_t>(end - first) * bpp);
  }
}

}  // namespace

int PlaceFullSizeTiles(const PanoFileContents& pano, const char* path, TileDecoding decoding,
                       const MosaicPlane* planes) {
  const int L = pano.info.max_zoom_level;
  const int W = pano.info.level_width[L];
  TileSource source(pano, path);
  std::vector<unsigned char> yuv(kTileYuvBytes);
  std::vector<unsigned char> bgr(decoding == TileDecoding::kBgr ? kTileYuvBytes : 0);
  const int wanted = decoding == TileDecoding::kPlanes420 ? TJSAMP_420 : TJSAMP_444;

  for (int r = 0; r < pano.info.level_rows[L]; ++r) {
    for (int c = 0; c < pano.info.level_columns[L]; ++c) {
      int size = 0;
      const unsigned char* jpeg = source.Read(L, c, r, size);
      if (!jpeg) return kMosaicTileMissing;
      // Columns count from the right edge: a width of 1000 puts columns 0 to 3 at x = 744, 488,
      // 232 and -24, the last one clipped on its left.
      const int x0 = W - kTile * (c + 1), y0 = kTile * r;
      if (decoding == TileDecoding::kBgr) {
        if (DecodeJpgBuf(bgr.data(), yuv.data(), jpeg, size, kTile, kTile, 0, yuv.size()) < 0) return kMosaicTileBad;
        PlaceTilePlane(bgr.data(), kTile, planes[0], x0, y0);
        continue;
      }
      const JpgHeader header = ReadJpgHeader(jpeg, size);
      // The plane offsets below follow from the subsampling, so a tile of another kind would have
      // its chroma read from the wrong places.
      if (!header.ok || header.subsampling != wanted) return kMosaicTileBad;
      if (DecodeJpgBuf(nullptr, yuv.data(), jpeg, size, kTile, kTile, 0, yuv.size()) < 0) return kMosaicTileBad;
      const int chromaSide = decoding == TileDecoding::kPlanes420 ? kTile / 2 : kTile;
      const unsigned char* tilePlanes[3] = {yuv.data(), yuv.data() + kTile * kTile,
                                            yuv.data() + kTile * kTile + chromaSide * chromaSide};
      for (int p = 0; p < 3; ++p) {
        const bool halved = planes[p].halved;
        PlaceTilePlane(tilePlanes[p], halved ? kTile / 2 : kTile, planes[p], halved ? FloorDiv2(x0) : x0,
                       halved ? y0 / 2 : y0);
      }
    }
  }
  return 0;
}
