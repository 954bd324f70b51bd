/*
 * Decodes single JPEG tiles from a panorama reader and crops the list icon from the top-level one.
 */
#include "apps/quillane/PanoThumbnail.h"

#include <memory>

#include "apps/shared/PanoFileReader.h"

QImage ReadPanoTile(PanoFileReader& reader, int32_t level, int32_t column, int32_t row) {
  int32_t size = 0;
  // The array form of unique_ptr takes over the reader's buffer and frees it after decoding.
  std::unique_ptr<unsigned char[]> bytes(reader.GetJpgDataBuf(&size, level, column, row));
  if (!bytes) return QImage();
  return QImage::fromData(bytes.get(), size, "JPG");
}

QImage PanoListThumbnail(PanoFileReader& reader) {
  const QImage level0 = ReadPanoTile(reader, 0, 0, 0);
  if (level0.isNull()) return level0;
  return level0.copy(0, 16, 256, 96);
}
