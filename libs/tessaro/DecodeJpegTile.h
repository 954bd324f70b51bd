// Decoding of one 256 x 256 panorama tile.
#pragma once

#include <cstdint>

namespace tessaro {

constexpr int kTileSide = 256;
constexpr int kTileRowBytes = 3 * kTileSide;

// Decodes a 256 x 256 JPEG with 4:4:4 or 4:2:0 chroma into blue, green, red
// bytes, 768 per row, into `bgr` (256 x 768 bytes). False for anything else
// or a stream that does not decode.
bool DecodeJpegTile(const uint8_t* jpeg, int length, uint8_t* bgr);

}  // namespace tessaro
