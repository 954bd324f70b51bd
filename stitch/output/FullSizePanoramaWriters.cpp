#include "stitch/output/FullSizePanoramaWriters.h"

#include <png.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "stitch/core/StitchContext.h"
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
      // The DNG writer is not built yet.
      return false;
  }
}
