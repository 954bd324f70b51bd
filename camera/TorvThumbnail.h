// The thumbnail of a capture on TurboJPEG: the half-size image decoded to
// planar YUV 4:2:0, reduced to a quarter in each direction and turned by 180
// degrees, coded again.
#pragma once

#include <cstdint>

// Decodes a JPEG of exactly width x height, 4:2:0, YCbCr into planar YUV
// (no padding). 0; -1 no decompressor, -2 header error, -3 size, subsampling
// or colour space differ ("jpeg size error"), -4 decode error. On every
// error the YUV buffer (width x height x 3 / 2) is filled with 0.
int LoadJPGBuf(uint8_t* yuv, const uint8_t* jpeg, int jpegSize, int width, int height);
// Codes planar YUV 4:2:0 at `quality` into jpeg (capacity *size bytes, never
// reallocated); *size becomes the JPEG's size. 0; -1 no compressor, -2 the
// coding failed.
int SaveJPGBuf(uint8_t* jpeg, int* size, const uint8_t* yuv, int width, int height, int quality);
// Each plane reduced by 4 in both directions, every sample (sum of its 4 x 4
// block + 8) / 16, turned by 180 degrees; U and V follow Y at half size.
void ZoomQtrYuv(uint8_t* dst, const uint8_t* src, int dstWidth, int dstHeight);
