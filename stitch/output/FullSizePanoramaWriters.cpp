/*
 * Finishes the full-size panorama and writes it as PNG, JPEG or DNG. WriteFullSizePanorama paints
 * the logo, extends the columns and hands the samples to the writer that the shared StitchContext
 * selects. The PNG and JPEG writers go through a ReplacingFile and commit as their last step,
 * while the DNG writer describes the picture in a DngContent and leaves the file to WriteDngFile.
 * The JPEG and DNG paths change the samples as they work, so the picture should be treated as used
 * up afterwards.
 */
#include "stitch/output/FullSizePanoramaWriters.h"

#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include "common/ReplacingFile.h"
#include "stitch/core/StitchContext.h"
#include "stitch/output/DngWriter.h"
#include "stitch/output/FullSizePanorama.h"
#include "stitch/output/JpegCodec.h"
#include "stitch/output/PanoMetadata.h"

namespace {

// The 16-bit RGB rows with the sRGB chunk (and the gAMA and cHRM that go
// with it): the samples are display-encoded, as the Pro JPEG's bytes are.
// Holds nothing but libpng's own objects across its error jump.
bool WriteSrgbPng16(std::FILE* file, int width, int height, const uint16_t* samples) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  // libpng reports errors by jumping back here, where both structs are freed. png and info are set
  // before this point and left alone until the final cleanup, so their values are still defined
  // after a jump.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_init_io(png, file);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 16, PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_sRGB_gAMA_and_cHRM(png, info, PNG_sRGB_INTENT_PERCEPTUAL);
  // Fast settings: no row filters, the quickest deflate level.
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
  png_set_compression_level(png, 1);
  // The header chunks go out before png_set_swap is called, because libpng expects write
  // transformations to be set after png_write_info.
  png_write_info(png, info);
  const uint16_t probe = 1;
  // The probe's first byte is 1 only on a little-endian machine, and only there do the samples
  // need their bytes swapped.
  if (*reinterpret_cast<const unsigned char*>(&probe) == 1) png_set_swap(png);  // PNG samples are big-endian
  for (int y = 0; y < height; ++y)
    png_write_row(png, reinterpret_cast<png_const_bytep>(samples + static_cast<size_t>(3) * width * y));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

bool WritePanoramaPng16(const std::string& path, int width, int height, const uint16_t* samples) {
  if (width <= 0 || height <= 0 || !samples) return false;
  ReplacingFile file(path, ReplacingFile::Sync::kDurable);
  // Commit is reached only when the file was created and all rows were written, so a failed encode
  // does not replace an existing file.
  return file.Create() && WriteSrgbPng16(file.Stream(), width, height, samples) && file.Commit();
}

bool WritePanoramaJpg16(const std::string& path, int width, int height, uint16_t* samples,
                        const TagRawImageInfo& header, int fullChroma, int quality) {
  if (width <= 0 || height <= 0 || !samples) return false;
  ReplacingFile file(path, ReplacingFile::Sync::kDurable);
  if (!file.Create()) return false;

  // In place: pixel i's three bytes land at or below the first byte of its
  // own samples, so no sample is overwritten before it is read.
  auto* pixels = reinterpret_cast<unsigned char*>(samples);
  const size_t count = static_cast<size_t>(width) * height;
  for (size_t i = 0; i < count; ++i) {
    // All three samples are read before a byte is stored, since the bytes of pixel 0 overlap its
    // own red and green samples.
    const unsigned red = samples[3 * i], green = samples[3 * i + 1], blue = samples[3 * i + 2];
    // Adding 128 rounds to the nearest byte: 127 gives 0 and 128 gives 1. 65535 would give 256,
    // which is why the result is capped. Blue goes first because EncodeJpgPixels takes blue,
    // green, red.
    pixels[3 * i] = static_cast<unsigned char>(std::min(255u, (blue + 128) >> 8));
    pixels[3 * i + 1] = static_cast<unsigned char>(std::min(255u, (green + 128) >> 8));
    pixels[3 * i + 2] = static_cast<unsigned char>(std::min(255u, (red + 128) >> 8));
  }
  JpgStream jpeg;
  if (!EncodeJpgPixels(jpeg, pixels, width, height, fullChroma, quality) || jpeg.size < 2) return false;

  uint8_t exif[kPanoMetadataBufferBytes], xmpPacket[kPanoMetadataBufferBytes];
  const int exifSize =
      CreatePanoExifData(exif, sizeof exif, header, PanoExifExposureIndex(header), width, height);
  const int xmpSize = CreatePanoXmpData(xmpPacket, sizeof xmpPacket, header);
  if (exifSize < 0 || xmpSize < 0) return false;
  const unsigned char* stream = jpeg.data.get();
  // The first two bytes of a JPEG are its start marker. The EXIF and XMP segments are placed
  // directly after it, followed by the rest of the stream, which is why a stream shorter than 2
  // bytes is refused above.
  return file.Write(stream, 2) && file.Write(exif, static_cast<size_t>(exifSize)) &&
         file.Write(xmpPacket, static_cast<size_t>(xmpSize)) && file.Write(stream + 2, jpeg.size - 2) &&
         file.Commit();
}

bool WritePanoramaDng(const std::string& path, int width, int height, uint16_t* samples,
                      const TagRawImageInfo& header, const int colorGains[3], const int colorMatrix[3][3]) {
  if (width <= 0 || height <= 0 || !samples) return false;
  // The XMP packet without its segment marker, length and namespace name.
  constexpr int kXmpPrefix = 33;
  uint8_t xmpPacket[kPanoMetadataBufferBytes];
  const int xmpSize = CreatePanoXmpData(xmpPacket, sizeof xmpPacket, header);
  // A result no longer than the prefix, including a negative error value, leaves no packet to
  // store, so nothing is written.
  if (xmpSize <= kXmpPrefix) return false;

  const size_t rowSamples = static_cast<size_t>(3) * width;
  DngContent dng;
  dng.width = width;
  dng.height = height;
  // A picture too small for a 16:1 preview still gets one pixel row or
  // column (a directory needs image data), read from its last row or column.
  dng.previewWidth = std::max(1, width / 16);
  dng.previewHeight = std::max(1, height / 16);
  // The gains are ordered blue, green, red and the neutral red, green, blue, hence the index 2 -
  // c. A Q14 gain of 32768, which is 2.0, gives a neutral value of 0.5.
  for (int c = 0; c < 3; ++c) dng.asShotNeutral[c] = 16384.0f / static_cast<float>(colorGains[2 - c]);
  dng.header = &header;
  dng.exposureRecord = static_cast<int>(PanoExifExposureIndex(header));
  // Points into the local buffer, so xmpPacket has to live until WriteDngFile returns.
  dng.xmp = xmpPacket + kXmpPrefix;
  dng.xmpSize = static_cast<uint32_t>(xmpSize - kXmpPrefix);
  dng.gps = true;
  // Averages 16 samples, every fourth pixel of every fourth row in a 16 x 16 block. WriteDngFile
  // asks for the preview before the picture rows, so these samples have not yet been raised by 1.
  dng.previewRow = [&](int y, uint8_t* row) {
    for (int x = 0; x < dng.previewWidth; ++x) {
      int mean[3] = {0, 0, 0};
      for (int j = 0; j < 4; ++j) {
        const uint16_t* line = samples + static_cast<size_t>(std::min(16 * y + 4 * j, height - 1)) * rowSamples;
        for (int i = 0; i < 4; ++i)
          for (int c = 0; c < 3; ++c) mean[c] += line[3 * static_cast<size_t>(std::min(16 * x + 4 * i, width - 1)) + c];
      }
      // One shift divides by 16 for the mean and by 4 to go from 16 to 14 bits, with 32 added for
      // rounding. Sixteen samples of 40000 sum to 640000 and give 10000.
      for (int c = 0; c < 3; ++c) mean[c] = (mean[c] + 32) >> 6;
      DngPreviewPixel(mean, colorMatrix, row + 3 * x);
    }
  };
  dng.pictureRow = [&](int y) { return samples + static_cast<size_t>(y) * rowSamples; };
  return WriteDngFile(path, dng);
}

std::string FullSizePanoramaPath(const std::string& base) {
  // These cases must match the switch in WriteFullSizePanorama, or a file would get the wrong
  // extension for its content.
  switch (StitchContext::Instance()->outputFormat) {
    case 1: return base + ".png";
    case 0: return base + ".jpg";
    default: return base + ".dng";
  }
}

bool WriteFullSizePanorama(PanoPyramid& pyramid, const std::string& base) {
  FullSizePanorama* pano = pyramid.fullSize;
  if (!pano || !pano->samples || pano->width <= 0 || pano->height <= 0) return true;
  const StitchContext& context = *StitchContext::Instance();
  // Logo before extension: the wrap band and the south pole square copy from the rows painted
  // here.
  PaintLogo16(*pano, context.logoAngle);
  ExtendPanorama16(*pano);

  TagRawImageInfo noHeader;
  // Stands in when the pyramid carries no header, so the writers always receive a valid reference
  // and read zeros from it.
  std::memset(&noHeader, 0, sizeof noHeader);
  const TagRawImageInfo& header = pyramid.rawHeader ? *pyramid.rawHeader : noHeader;
  const std::string path = FullSizePanoramaPath(base);
  switch (context.outputFormat) {
    case 1:
      return WritePanoramaPng16(path, pano->width, pano->height, pano->samples);
    case 0:
      return WritePanoramaJpg16(path, pano->width, pano->height, pano->samples, header, context.jpgTypeFlag,
                                context.quality);
    default:
      return WritePanoramaDng(path, pano->width, pano->height, pano->samples, header, context.colorGains,
                              context.colorMatrix);
  }
}
