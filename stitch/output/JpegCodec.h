// The stitching library's JPEG encoder and decoder: thin layers over the
// TurboJPEG interface that create and destroy their own handle on every call,
// so any thread may call them at any time.
//
// Pixel buffers hold 3 bytes a pixel (blue, green, red), rows of exactly
// 3 x width bytes. YUV buffers hold the planes Y, U, V one after another with
// rows exactly as long as each plane is wide: for 4:2:0 each chroma plane is
// ceil(width / 2) x ceil(height / 2) bytes and the Y plane is padded to an
// even width and height (TurboJPEG's plane layout), for 4:4:4 each plane is
// width x height bytes. JpgYuvSize gives the byte count of one layout;
// 3 x width x height bytes covers every subsampling a decoder may meet.
#pragma once

#include <cstddef>
#include <memory>

// Result codes of DecodeJpgBuf.
enum JpgDecodeResult {
  kJpgDecoded420 = 0,          // decoded; chroma subsampling 4:2:0
  kJpgDecodedOther = 1,        // decoded; any other chroma subsampling
  kJpgNoDecompressor = -1,     // no TurboJPEG handle
  kJpgBadHeader = -2,          // no readable JPEG header (garbage, empty, cut inside the header)
  kJpgWrongKind = -3,          // size, colour space or subsampling does not fit the caller's buffers
  kJpgDecompressFailed = -4,   // the scan could not be decoded in full (corrupt or truncated data)
  kJpgPixelConvertFailed = -5  // the planes could not be turned into pixels
};

// Bytes of the YUV planes of a width x height picture: 4:2:0 when fullChroma is
// 0, else 4:4:4. 0 for a size of 0 or less.
size_t JpgYuvSize(int width, int height, int fullChroma);

// Largest JPEG the encoder can produce for such a picture (TurboJPEG's worst
// case). An output buffer of at least this size is written directly; 0 for a
// size of 0 or less.
size_t JpgBufBound(int width, int height, int fullChroma);

// Decodes the JPEG of jpegSize bytes into YUV planes and, when pixels is not
// null, into BGR pixels (bottom-up rows when bottomUp is non-zero). The picture
// must be width x height, YCbCr, and its planes must fit the yuvSize bytes of
// the yuv buffer; anything else is rejected with kJpgWrongKind before a byte
// is written. Returns a JpgDecodeResult.
int DecodeJpgBuf(unsigned char* pixels, unsigned char* yuv, const unsigned char* jpeg, int jpegSize, int width,
                 int height, unsigned char bottomUp, size_t yuvSize);

// Encodes a width x height picture into jpegOut, a buffer of jpegOutSize bytes.
// When pixels is not null they are first turned into planes in the yuv buffer
// (JpgYuvSize bytes for the chosen subsampling); otherwise the yuv buffer must
// already hold the planes. fullChroma 0 selects 4:2:0, any other value 4:4:4.
// The quality is passed to the encoder unchanged. Returns the number of JPEG
// bytes written, or -1 (also when the result does not fit jpegOutSize).
int EncodeJpgBuf(unsigned char* jpegOut, const unsigned char* pixels, unsigned char* yuv, int width, int height,
                 int fullChroma, int quality, unsigned char bottomUp, size_t jpegOutSize);

// What a JPEG header says: size, chroma subsampling (a TJSAMP value) and
// colour space (a TJCS value). ok is false when no frame header can be read.
struct JpgHeader {
  bool ok = false;
  int width = 0, height = 0, subsampling = -1, colorspace = -1;
};
JpgHeader ReadJpgHeader(const unsigned char* jpeg, int jpegSize);

// A JPEG stream in a buffer that TurboJPEG allocated (freed with it).
struct JpgStream {
  struct Free {
    void operator()(unsigned char* p) const;
  };
  std::unique_ptr<unsigned char, Free> data;
  size_t size = 0;
};

// Encodes YUV planes (JpgYuvSize layout, 4:2:0 when fullChroma is 0, else
// 4:4:4) of a width x height picture into a buffer that the encoder grows as
// the stream needs, so no worst-case buffer is reserved. True with a
// non-empty stream.
bool EncodeJpgPlanes(JpgStream& out, const unsigned char* yuv, int width, int height, int fullChroma, int quality);

// Encodes width x height blue, green, red pixels (rows of 3 x width bytes,
// top-down) the same way.
bool EncodeJpgPixels(JpgStream& out, const unsigned char* pixels, int width, int height, int fullChroma,
                     int quality);
