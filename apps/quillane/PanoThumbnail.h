// Pictures taken from a panorama container's tiles without any widget: one
// tile decoded, and the list icon that stands for a panorama in the editor
// (the middle band of the single level-0 tile).
#pragma once

#include <QImage>

#include <cstdint>

class PanoFileReader;

// The tile's JPEG bytes decoded; a null image when the reader has none or
// they do not decode.
QImage ReadPanoTile(PanoFileReader& reader, int32_t level, int32_t column, int32_t row);

// 256 x 96 pixels of the level-0 tile from its row 16; null when that tile
// is missing or does not decode.
QImage PanoListThumbnail(PanoFileReader& reader);
