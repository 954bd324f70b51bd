// Small real JPEG streams for test fixtures, encoded with TurboJPEG.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

using Bytes = std::vector<uint8_t>;

// Encodes packed 8-bit RGB pixels (width * height * 3 bytes) as a baseline
// 4:2:0 JPEG of the given quality. Throws std::runtime_error when the encoder fails.
Bytes EncodeJpegRgb(const uint8_t* rgb, int width, int height, int quality);

// A JPEG of width x height showing a colour gradient that depends on seed, so
// that different seeds give different images. When comment is not empty it is
// stored in a COM segment right after the start marker (the stream stays a
// valid JPEG and the comment identifies it in a hex dump).
Bytes MakeTestJpeg(int width, int height, int seed, int quality = 85, const std::string& comment = {});

// Decodes a JPEG into packed 8-bit pixels: RGB (3 bytes a pixel) or, with
// gray set, one luma byte a pixel. Reports the chroma subsampling (a TJSAMP
// value) when asked. False when the stream does not decode.
bool DecodeJpeg(const uint8_t* jpeg, size_t size, int* width, int* height, std::vector<uint8_t>* pixels,
                bool gray = false, int* subsampling = nullptr);

}  // namespace testsupport
