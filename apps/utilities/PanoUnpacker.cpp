/*
 * Turns a container back into a JPEG in one pass through Unpack: the top level's tiles are decoded
 * one by one into tileBuf, copied to their places in imageBuf, and the whole picture is encoded.
 * The metadata blocks are then built from the container's raw header and written between the first
 * two bytes of the JPEG and the rest. The buffers live in the object and are reused by later
 * calls, so one object must not run two conversions at once.
 */
#include "apps/utilities/PanoUnpacker.h"

#include <turbojpeg.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "apps/shared/utilities/PanoFileReader.h"
#include "apps/utilities/BgrJpeg.h"
#include "common/ReplacingFile.h"
#include "stitch/output/PanoMetadata.h"

namespace {

constexpr int kTile = 256;

// Overwrites four bytes in place, low byte first; the caller answers for the room.
void PutU32(uint8_t* at, uint32_t v) {
  for (int k = 0; k < 4; ++k) at[k] = static_cast<uint8_t>(v >> (8 * k));
}

}  // namespace

PanoUnpacker::PanoUnpacker() : tileBuf(new uint8_t[kTileBytes]) {}

PanoUnpacker::Result PanoUnpacker::Unpack(const std::string& pnoPath, const std::string& jpgPath, int quality) {
  utilities::PanoFileReader reader;
  if (reader.OpenPanoFile(pnoPath.c_str()) != 0) return kFormatError;
  const TagPanoramaFileInfo info = reader.GetPanoramaFileInfo();
  const int M = info.max_zoom_level;
  const int W = info.level_width[M], H = info.level_height[M];
  const int NC = info.level_columns[M], NR = info.level_rows[M];
  const size_t need = static_cast<size_t>(W) * 3 * H;
  // Buffers that are large enough are kept; outCapacity keeps describing the allocated size, not
  // the current picture.
  if (bufSize < need) {
    bufSize = need;
    // The picture's buffer is also the encoder's output: room for its worst case.
    outCapacity = std::max<size_t>(need, bgrjpeg::EncodedBound(W, H, TJSAMP_444));
    imageBuf.reset(new uint8_t[outCapacity]);
    yuvBuf.reset(new uint8_t[std::max<size_t>(need, bgrjpeg::YuvBytes(W, H, TJSAMP_444))]);
  }

  for (int n = 0; n < NR; ++n)
    for (int i = 0; i < NC; ++i) {
      int32_t size = 0;
      std::unique_ptr<unsigned char[]> tile(reader.GetJpgDataBuf(&size, M, i, n));
      // Reset for each tile, since LoadJPGBuf takes them as the size it demands. Partial tiles are
      // stored as full 256 x 256 pictures too.
      int w = kTile, h = kTile;
      if (!tile || size <= 0 || !LoadJPGBuf(tileBuf.get(), &w, &h, tile.get(), size, false))
        return kFormatError;
      const int rows = std::min(H - kTile * n, kTile);
      // Columns count from the right edge and partial tiles are right-aligned, as the packer lays
      // them out. With W = 1000, column 3 has cols = 232: pixels 24 to 255 of the tile go to
      // pixels 0 to 231 of the picture.
      const int cols = W - kTile * (i + 1) >= 0 ? kTile : W - kTile * i;
      for (int y = 0; y < rows; ++y)
        std::memcpy(imageBuf.get() + (static_cast<size_t>(kTile * n + y) * W + (W - kTile * i - cols)) * 3,
                    tileBuf.get() + (static_cast<size_t>(y) * kTile + (kTile - cols)) * 3,
                    static_cast<size_t>(cols) * 3);
    }

  // Pixels and output share imageBuf, so the picture is gone after this call.
  const long size =
      SaveJPGBuf(imageBuf.get(), outCapacity, imageBuf.get(), yuvBuf.get(), W, H, std::clamp(quality, 30, 100), false);
  if (size <= 0) return kSaveError;
  const TagRawImageInfo header = reader.GetRawImageInfo();

  uint8_t exif[kExifBytesPlain];
  std::vector<uint8_t> xmp(kXmpBytes);
  CreateExifData(exif, sizeof exif, header, 1, W, H);
  CreateXmpData(xmp.data(), kXmpBytes, header);
  // Written whole under a temporary name, then renamed over the target.
  ReplacingFile out(jpgPath, jpgPath + ".tmp", ReplacingFile::Sync::kDurable);
  // The first two bytes are the JPEG's start marker, which must come before the EXIF and XMP
  // segments. The chain stops at the first failure, so Commit is reached when all the writes have
  // succeeded.
  const bool written = out.Create() && out.Write(imageBuf.get(), 2) && out.Write(exif, sizeof exif) &&
                       out.Write(xmp.data(), xmp.size()) &&
                       out.Write(imageBuf.get() + 2, static_cast<size_t>(size - 2)) && out.Commit();
  return written ? kDone : kWriteError;
}

bool PanoUnpacker::LoadJPGBuf(uint8_t* output, int* width, int* height, const uint8_t* data, int size, bool bottomUp) {
  int w = 0, h = 0;
  if (size <= 0 || !bgrjpeg::ReadJpegSize(data, static_cast<size_t>(size), &w, &h)) return false;
  // Compared before decoding, so that a tile of another size cannot run past output.
  if (w != *width || h != *height) return false;
  std::vector<uint8_t> scratch;
  return bgrjpeg::DecodeToBgr(data, static_cast<size_t>(size), w, h, output, bottomUp, scratch);
}

long PanoUnpacker::SaveJPGBuf(uint8_t* output, unsigned long capacity, const uint8_t* pixels, uint8_t* yuv,
                              int width, int height, int quality, bool bottomUp) {
  return bgrjpeg::EncodeBgr(pixels, width, height, TJSAMP_444, quality, bottomUp, yuv, output, capacity);
}

int PanoUnpacker::CreateExifData(uint8_t* output, int capacity, const TagRawImageInfo& h, int bracket, int width,
                                 int height) {
  if (!output || capacity < kExifBytesPlain) return -1;
  const std::vector<uint8_t>& templ = PanoExifTemplate(false);
  // The template supplies the whole block; the lines below patch single fields at fixed offsets,
  // so template and offsets must agree.
  std::memcpy(output, templ.data(), kExifBytesPlain);

  char date[20];
  PanoDateTimeText(h, date);
  for (int at : {exif_plain::kDateTime, exif_plain::kDateTimeOriginal, exif_plain::kDateTimeDigitized})
    std::memcpy(output + at, date, 19);

  const int32_t lines = bracket == 0 ? h.shutterLines0 : bracket == 1 ? h.shutterLines1 : h.shutterLines2;
  const int32_t rows = bracket == 0 ? h.totalRows0 : bracket == 1 ? h.totalRows1 : h.totalRows2;
  const int32_t gain = bracket == 0 ? h.gain0 : bracket == 1 ? h.gain1 : h.gain2;
  // Exposure time as a fraction over 100000, in seconds: 100 lines and 2400 rows give 240000 /
  // 1200 = 200, or 0.002 s. The 64-bit product keeps large counts from overflowing.
  PutU32(output + exif_plain::kExposureTime,
         static_cast<uint32_t>(static_cast<int64_t>(lines) * rows / 1200));
  PutU32(output + exif_plain::kExposureTime + 4, 100000);
  PutU32(output + exif_plain::kExposureProgram, h.isoMode == 1 ? 2u : 6u);
  // A gain of 16 stands for ISO 100, so 40 gives 250; fractions are cut off.
  PutU32(output + exif_plain::kIsoSpeed, static_cast<uint32_t>(static_cast<int64_t>(gain) * 100 / 16));
  // The cast keeps the bit pattern of a negative bias.
  PutU32(output + exif_plain::kExposureBias, static_cast<uint32_t>(h.evBiasMode));
  PutU32(output + exif_plain::kPixelXDimension, static_cast<uint32_t>(width));
  PutU32(output + exif_plain::kPixelYDimension, static_cast<uint32_t>(height));
  return kExifBytesPlain;
}

int PanoUnpacker::CreateXmpData(uint8_t* output, int capacity, const TagRawImageInfo& header) {
  if (!output || capacity < kXmpBytes) return -1;
  return CreatePanoXmpData(output, static_cast<unsigned>(capacity), header);
}
