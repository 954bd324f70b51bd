/*
 * Writes plan pictures as PNG and decodes, or merely measures, the ones stored in panoramas, using
 * a libpng image record that lives for one call. Both readers parse the PNG header first, so
 * format and size are settled before pixel memory is taken. No state passes between calls.
 */
#include "libs/tessaro/PlanImages.h"

#include <png.h>

#include <new>

namespace tessaro {

bool PlanSizeAllowed(int64_t width, int64_t height, int64_t limit) {
  // The caps are tested before the product is formed, which keeps it below 2^60 and so within 64
  // bits. The width cap also lets a row of 4 x width bytes fit an int.
  return width > 0 && height > 0 && width <= INT32_MAX / 4 && height <= INT32_MAX && width * height <= limit;
}

bool WritePlanPng(const std::string& path, int width, int height, int channels, const uint8_t* pixels) {
  if (!PlanSizeAllowed(width, height) || (channels != 4 && channels != 2) || !pixels) return false;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  image.format = channels == 4 ? PNG_FORMAT_RGBA : PNG_FORMAT_GA;
  const bool written = png_image_write_to_file(&image, path.c_str(), 0, pixels, channels * width, nullptr) != 0;
  png_image_free(&image);
  return written;
}

bool RgbaPngSize(const uint8_t* bytes, size_t length, int* width, int* height) {
  if (!bytes || length == 0) return false;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes, length)) return false;
  const bool ok = image.format == PNG_FORMAT_RGBA && PlanSizeAllowed(image.width, image.height, kMaxNodePlanPixels);
  *width = static_cast<int>(image.width);
  *height = static_cast<int>(image.height);
  // Reading stops after the header here, so libpng's read state has to be released by hand.
  png_image_free(&image);
  return ok;
}

bool DecodeRgbaPng(const uint8_t* bytes, size_t length, int* width, int* height, std::vector<uint8_t>* rgba) {
  if (!bytes || length == 0) return false;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes, length)) return false;
  if (image.format != PNG_FORMAT_RGBA || !PlanSizeAllowed(image.width, image.height, kMaxNodePlanPixels)) {
    png_image_free(&image);
    return false;
  }
  const size_t size = size_t{image.width} * image.height * 4;
  try {
    rgba->assign(size, 0);
  } catch (const std::bad_alloc&) {
    png_image_free(&image);
    return false;
  }
  // A successful finish releases libpng's read state itself.
  if (!png_image_finish_read(&image, nullptr, rgba->data(), static_cast<png_int_32>(4 * image.width), nullptr)) {
    png_image_free(&image);
    return false;
  }
  *width = static_cast<int>(image.width);
  *height = static_cast<int>(image.height);
  return true;
}

}  // namespace tessaro
