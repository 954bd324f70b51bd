// JPEG coding of B,G,R pixel buffers through planar YUV, as the utilities
// do it: the decoder goes JPEG -> YUV -> B,G,R and the encoder B,G,R -> YUV
// -> JPEG, each with the accurate DCT and into the caller's fixed buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace bgrjpeg {

// Size of a JPEG header: false when it cannot be read.
bool ReadJpegSize(const uint8_t* data, size_t size, int* width, int* height);

// Decodes a whole JPEG of exactly width x height pixels into bgr (rows of
// width x 3 bytes, top row first, bottom row first with bottomUp). The YUV
// step uses scratch, grown as needed. False on any failure.
bool DecodeToBgr(const uint8_t* data, size_t size, int width, int height, uint8_t* bgr, bool bottomUp,
                 std::vector<uint8_t>& scratch);

// Encodes width x height B,G,R pixels (pitch width x 3) with the given
// chroma subsampling (TJSAMP_420 or TJSAMP_444) through yuv (room for the
// planar picture with 1-byte row padding) into out, which holds capacity
// bytes and is never grown. The encoded size, or -1.
long EncodeBgr(const uint8_t* bgr, int width, int height, int subsampling, int quality, bool bottomUp, uint8_t* yuv,
               uint8_t* out, unsigned long capacity);

// The encoder's worst case for a picture of that size and subsampling.
unsigned long EncodedBound(int width, int height, int subsampling);
// Bytes of the planar YUV picture (1-byte row padding).
unsigned long YuvBytes(int width, int height, int subsampling);

}  // namespace bgrjpeg
