/*
 * Turns a tiled container or an existing JPEG into a panorama JPEG and, in two of the three entry
 * points, into a pixel picture in the caller's buffer. The container paths read the container, let
 * the tile mosaic fill planes or pixels at the size of the top zoom level, then encode that
 * memory. The re-encoding path uses the caller's buffer first for the compressed file and then for
 * its pixels. Each step that fails ends the call with its own result code, and output goes through
 * one shared writer that slips the metadata in behind the start marker.
 */
#include "stitch/output/PanoJpegFiles.h"

#include <turbojpeg.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "common/ReplacingFile.h"
#include "stitch/output/JpegCodec.h"
#include "stitch/output/PanoFileReading.h"
#include "stitch/output/PanoMetadata.h"
#include "stitch/output/PnoTileMosaic.h"

namespace {

struct FreeDeleter {
  // The memory comes from calloc, so it has to go back through free and not delete.
  void operator()(unsigned char* p) const { std::free(p); }
};
// Zeroed memory that the system hands out page by page as it is touched.
using ZeroedBytes = std::unique_ptr<unsigned char, FreeDeleter>;
// A failed allocation gives an empty pointer, which the caller has to test before use.
ZeroedBytes AllocateZeroed(size_t n) { return ZeroedBytes(static_cast<unsigned char*>(std::calloc(n, 1))); }

// Out-of-range values are moved to the nearer limit, not refused: 10 becomes 30 and 150 becomes
// 100.
int ClampQuality(int quality) { return std::min(std::max(quality, 30), 100); }

bool HasOutputPath(const char* path) { return path && std::strlen(path) >= 4; }

// The JPEG behind its start marker: EXIF and XMP of the capture (when a
// header is given), then the stream from its third byte.
int WriteJpegFile(const char* path, const JpgStream& jpeg, const TagRawImageInfo* header, int width, int height) {
  if (!HasOutputPath(path)) return kPanoJpegCannotCreate;
  ReplacingFile file(path, ReplacingFile::Sync::kDurable);
  if (!file.Create()) return kPanoJpegCannotCreate;
  // The first two bytes are the start marker; the metadata segments must follow it directly, so
  // the stream is split here.
  bool ok = file.Write(jpeg.data.get(), 2);
  if (header) {
    uint8_t block[kPanoMetadataBufferBytes];
    const int exif = CreatePanoExifData(block, sizeof block, *header, PanoExifExposureIndex(*header), width, height);
    // The length is tested before the cast, because a failure value of -1 would turn into a huge
    // size_t. The same block buffer is reused for the XMP once EXIF is written.
    ok = ok && exif > 0 && file.Write(block, static_cast<size_t>(exif));
    const int xmp = CreatePanoXmpData(block, sizeof block, *header);
    ok = ok && xmp > 0 && file.Write(block, static_cast<size_t>(xmp));
  }
  // Commit runs only when every write before it succeeded, so a failed write never replaces the
  // target.
  ok = ok && file.Write(jpeg.data.get() + 2, jpeg.size - 2) && file.Commit();
  return ok ? kPanoJpegDone : kPanoJpegWriteFailed;
}

// Null stands for a null path and for every read failure alike; callers report both as a missing
// container.
std::unique_ptr<PanoFileContents> ReadContainer(const char* path) {
  std::unique_ptr<PanoFileContents> pano(new PanoFileContents);
  if (!path || ReadPanoFile(*pano, path) != kPanoRead) return nullptr;
  return pano;
}

}  // namespace

int AssemblePnoJpg(const char* pnoPath, const char* jpgPath, int chromaMode, int quality) {
  const std::unique_ptr<PanoFileContents> pano = ReadContainer(pnoPath);
  if (!pano) return kPanoJpegNoContainer;
  const int L = pano->info.max_zoom_level;
  const int W = pano->info.level_width[L], H = pano->info.level_height[L];
  const int full = chromaMode != 0 ? 1 : 0;

  // Y, U, V one after another as the encoder takes them: TurboJPEG pads
  // each plane's width and height to whole chroma samples (a 4:2:0 picture
  // of odd width has a luma plane one column wider).
  const int samp = full ? TJSAMP_444 : TJSAMP_420;
  MosaicPlane target[3];
  // Running start of each plane, with the total in the last entry. For 101 x 50 at 4:2:0 the luma
  // plane is 102 x 50 and each chroma plane 51 x 25, giving 0, 5100, 6375 and 7650.
  size_t offsets[4] = {0, 0, 0, 0};
  for (int p = 0; p < 3; ++p) {
    target[p].width = tjPlaneWidth(p, W, samp);
    target[p].height = tjPlaneHeight(p, H, samp);
    target[p].halved = p > 0 && !full;
    offsets[p + 1] = offsets[p] + static_cast<size_t>(target[p].width) * target[p].height;
  }
  const ZeroedBytes planes = AllocateZeroed(offsets[3]);
  if (!planes) return kPanoJpegEncodeFailed;
  // The pointers can be set only now, since the allocation needed the sum of all three sizes.
  for (int p = 0; p < 3; ++p) target[p].data = planes.get() + offsets[p];
  const int placed =
      PlaceFullSizeTiles(*pano, pnoPath, full ? TileDecoding::kPlanes444 : TileDecoding::kPlanes420, target);
  // The mosaic's non-zero result is handed on unchanged as this function's result.
  if (placed != 0) return placed;

  JpgStream jpeg;
  // The encoder gets the true picture size, not the padded plane sizes.
  if (!EncodeJpgPlanes(jpeg, planes.get(), W, H, full, ClampQuality(quality))) return kPanoJpegEncodeFailed;
  return WriteJpegFile(jpgPath, jpeg, &pano->header, W, H);
}

int WritePanoViewJpg(unsigned char* picture, size_t pictureBytes, const char* pnoPath, const char* outPath,
                     int chromaFlag, int quality, unsigned char square) {
  const std::unique_ptr<PanoFileContents> pano = ReadContainer(pnoPath);
  if (!pano) return kPanoJpegNoContainer;
  const int L = pano->info.max_zoom_level;
  const int W = pano->info.level_width[L], H = pano->info.level_height[L];
  const int R = square ? W : H;
  const size_t row = static_cast<size_t>(3) * W;
  const size_t need = row * R;
  if (!picture || pictureBytes < need) return kPanoJpegPictureTooSmall;
  // Pixels that no tile or repeated row covers stay black.
  std::memset(picture, 0, need);

  MosaicPlane target;
  target = {picture, W, H, 3, false};
  const int placed = PlaceFullSizeTiles(*pano, pnoPath, TileDecoding::kBgr, &target);
  if (placed != 0) return placed;

  if (square) {
    // Rows H.. show the panorama turned by half a turn, as far as the
    // square reaches.
    const size_t half = static_cast<size_t>(3) * (W / 2);
    // For W = 8 and H = 3 this fills rows 3 to 5 and leaves rows 6 and 7 black; the second
    // condition stops the copy when the square ends sooner.
    for (int y = 0; y < H && H + y < R; ++y) {
      const unsigned char* from = picture + row * y;
      unsigned char* to = picture + row * (H + y);
      std::memcpy(to, from + half, row - half);
      std::memcpy(to + (row - half), from, half);
    }
  }
  // The picture in the buffer is a complete result by itself, so a missing output path counts as
  // success.
  if (!HasOutputPath(outPath)) return kPanoJpegDone;

  JpgStream jpeg;
  if (!EncodeJpgPixels(jpeg, picture, W, R, chromaFlag != 0, ClampQuality(quality))) return kPanoJpegEncodeFailed;
  return WriteJpegFile(outPath, jpeg, square ? nullptr : &pano->header, W, H);
}

int ReencodeJpgFile(unsigned char* picture, int width, int height, const char* inPath, const char* outPath,
                    int chromaFlag, int quality, unsigned char square) {
  // A square picture holds height rows only when height <= width.
  if (!picture || width <= 0 || height <= 0 || (square && height > width)) return kPanoJpegTileBad;
  const int R = square ? width : height;
  const size_t row = static_cast<size_t>(3) * width;
  const size_t need = row * R;
  std::memset(picture, 0, need);

  std::FILE* in = inPath ? std::fopen(inPath, "rb") : nullptr;
  if (!in) return kPanoJpegNoContainer;
  std::fseek(in, 0, SEEK_END);
  const long size = std::ftell(in);
  std::fseek(in, 0, SEEK_SET);
  // The compressed file is read into the picture buffer, so it may not be larger than the raw
  // pixels. The first test also rejects an empty file and a failed ftell.
  const bool read = size > 0 && static_cast<size_t>(size) <= need &&
                    std::fread(picture, 1, static_cast<size_t>(size), in) == static_cast<size_t>(size);
  std::fclose(in);
  if (!read) {
    std::memset(picture, 0, need);
    return kPanoJpegTileMissing;
  }

  // The scratch holds the planes of whatever subsampling the file has.
  const JpgHeader header = ReadJpgHeader(picture, static_cast<int>(size));
  // Starts as a failure, so a header that does not match takes the same exit as a failed decode.
  int decoded = kJpgBadHeader;
  // The scratch and the picture are sized from the caller's numbers, so the file must have exactly
  // those dimensions.
  if (header.ok && header.width == width && header.height == height && header.colorspace == TJCS_YCbCr) {
    std::vector<unsigned char> yuv(JpgYuvSize(width, height, 1));
    decoded = DecodeJpgBuf(picture, yuv.data(), picture, static_cast<int>(size), width, height, 0, yuv.size());
  }
  if (decoded < 0) {
    std::memset(picture, 0, need);
    return kPanoJpegTileBad;
  }
  // Rows from height on may still hold bytes of the file.
  std::memset(picture + row * height, 0, need - row * height);
  if (!square || !HasOutputPath(outPath)) return kPanoJpegDone;

  JpgStream jpeg;
  if (!EncodeJpgPixels(jpeg, picture, width, R, chromaFlag != 0, ClampQuality(quality))) return kPanoJpegEncodeFailed;
  return WriteJpegFile(outPath, jpeg, nullptr, width, R);
}
