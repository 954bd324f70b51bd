#include "stitch/output/FullSizePanoramaWriters.h"

#include <png.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "stitch/core/StitchContext.h"
#include "stitch/output/DngWriter.h"
#include "stitch/output/FullSizePanorama.h"
#include "stitch/output/JpegCodec.h"
#include "stitch/output/PanoMetadata.h"
#include "stitch/output/ReplacingFile.h"

bool WritePanoramaPng16(const std::string& path, int width, int height, const uint16_t* samples) {
  if (width <= 0 || height <= 0 || !samples) return false;
  const std::string temporary = ReplacingFile::TemporaryPath(path);
  if (temporary.empty()) return false;
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  image.format = PNG_FORMAT_LINEAR_RGB;
  image.flags = PNG_IMAGE_FLAG_FAST | PNG_IMAGE_FLAG_16BIT_sRGB;
  const bool written = png_image_write_to_file(&image, temporary.c_str(), 0, samples, 3 * width, nullptr) != 0;
  png_image_free(&image);
  if (written && std::rename(temporary.c_str(), path.c_str()) == 0) return true;
  std::remove(temporary.c_str());
  return false;
}

bool WritePanoramaJpg16(const std::string& path, int width, int height, uint16_t* samples,
                        const TagRawImageInfo& header, int fullChroma, int quality) {
  if (width <= 0 || height <= 0 || !samples) return false;
  ReplacingFile file(path);
  if (!file.Create()) return false;

  // In place: pixel i's three bytes land at or below the first byte of its
  // own samples, so no sample is overwritten before it is read.
  auto* pixels = reinterpret_cast<unsigned char*>(samples);
  const size_t count = static_cast<size_t>(width) * height;
  for (size_t i = 0; i < count; ++i) {
    const unsigned red = samples[3 * i], green = samples[3 * i + 1], blue = samples[3 * i + 2];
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
  if (xmpSize <= kXmpPrefix) return false;

  const size_t rowSamples = static_cast<size_t>(3) * width;
  DngContent dng;
  dng.width = width;
  dng.height = height;
  // A picture too small for a 16:1 preview still gets one pixel row or
  // column (a directory needs image data), read from its last row or column.
  dng.previewWidth = std::max(1, width / 16);
  dng.previewHeight = std::max(1, height / 16);
  for (int c = 0; c < 3; ++c) dng.asShotNeutral[c] = 16384.0f / static_cast<float>(colorGains[2 - c]);
  dng.header = &header;
  dng.exposureRecord = static_cast<int>(PanoExifExposureIndex(header));
  dng.xmp = xmpPacket + kXmpPrefix;
  dng.xmpSize = static_cast<uint32_t>(xmpSize - kXmpPrefix);
  dng.gps = true;
  dng.previewRow = [&](int y, uint8_t* row) {
    for (int x = 0; x < dng.previewWidth; ++x) {
      int mean[3] = {0, 0, 0};
      for (int j = 0; j < 4; ++j) {
        const uint16_t* line = samples + static_cast<size_t>(std::min(16 * y + 4 * j, height - 1)) * rowSamples;
        for (int i = 0; i < 4; ++i)
          for (int c = 0; c < 3; ++c) mean[c] += line[3 * static_cast<size_t>(std::min(16 * x + 4 * i, width - 1)) + c];
      }
      for (int c = 0; c < 3; ++c) mean[c] = (mean[c] + 32) >> 6;
      DngPreviewPixel(mean, colorMatrix, row + 3 * x);
    }
  };
  dng.pictureRow = [&](int y) { return samples + static_cast<size_t>(y) * rowSamples; };
  return WriteDngFile(path, dng);
}

bool WriteFullSizePanorama(PanoPyramid& pyramid, const std::string& base) {
  FullSizePanorama* pano = pyramid.fullSize;
  if (!pano || !pano->samples || pano->width <= 0 || pano->height <= 0) return true;
  const StitchContext& context = *StitchContext::Instance();
  PaintLogo16(*pano, context.logoAngle);
  ExtendPanorama16(*pano);

  TagRawImageInfo noHeader;
  std::memset(&noHeader, 0, sizeof noHeader);
  const TagRawImageInfo& header = pyramid.rawHeader ? *pyramid.rawHeader : noHeader;
  switch (context.outputFormat) {
    case 1:
      return WritePanoramaPng16(base + ".png", pano->width, pano->height, pano->samples);
    case 0:
      return WritePanoramaJpg16(base + ".jpg", pano->width, pano->height, pano->samples, header,
                                context.jpgTypeFlag, context.quality);
    default:
      return WritePanoramaDng(base + ".dng", pano->width, pano->height, pano->samples, header, context.colorGains,
                              context.colorMatrix);
  }
}
