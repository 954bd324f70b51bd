// The converter's engine: a container's top level assembled from its tiles
// into one picture and written as a JPEG with the panorama EXIF and XMP
// blocks. The buffers grow to the largest panorama converted so far.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "stitch/core/OriRecords.h"

class PanoUnpacker {
public:
  static constexpr int kTileBytes = 196608;

  enum Result {
    kDone = 0,
    kFormatError,  // the container does not open, or a top-level tile is missing or not 256 x 256
    kSaveError,    // the encoder failed
    kWriteError,   // the JPEG cannot be created or written
  };

  PanoUnpacker();

  // Paths in the local 8-bit encoding; quality is clamped to 30..100. The
  // JPEG is written under a temporary name and renamed when complete.
  Result Unpack(const std::string& pnoPath, const std::string& jpgPath, int quality);

  // One tile (exactly width x height) to B,G,R.
  static bool LoadJPGBuf(uint8_t* output, int* width, int* height, const uint8_t* data, int size, bool bottomUp);
  // B,G,R pixels to a 4:4:4 JPEG in output (room for the encoder's worst
  // case): the size, or -1.
  static long SaveJPGBuf(uint8_t* output, unsigned long capacity, const uint8_t* pixels, uint8_t* yuv, int width,
                         int height, int quality, bool bottomUp);
  // The 749-byte EXIF block of the header's bracket (0, 1, else 2); -1 when
  // capacity is below 749.
  static int CreateExifData(uint8_t* output, int capacity, const TagRawImageInfo& header, int bracket, int width,
                            int height);
  // The 3,689-byte XMP block; -1 when capacity is below that.
  static int CreateXmpData(uint8_t* output, int capacity, const TagRawImageInfo& header);

private:
  std::unique_ptr<uint8_t[]> tileBuf;
  std::unique_ptr<uint8_t[]> imageBuf;
  std::unique_ptr<uint8_t[]> yuvBuf;
  size_t bufSize = 0;
  size_t outCapacity = 0;
};
