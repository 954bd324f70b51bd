/*
 * Wraps TurboJPEG for decoding and encoding, with a handle opened and closed inside each call so
 * that no state is kept between calls. Decoding goes from the stream to YUV planes and, if asked,
 * on to blue, green, red pixels; EncodeJpgBuf takes the reverse path into a buffer of the caller.
 * EncodeJpgPlanes and EncodeJpgPixels share EncodeGrown, which lets the library allocate the
 * output and passes its ownership to a JpgStream. Planes are stored without row padding
 * throughout, so their sizes must come from JpgYuvSize or the same calculation.
 */
#include "stitch/output/JpegCodec.h"

#include <turbojpeg.h>

#include <climits>
#include <cstring>

namespace {

// Flags of every TurboJPEG call: accurate DCT, never reallocate the caller's buffer.
constexpr int kBaseFlags = TJFLAG_ACCURATEDCT | TJFLAG_NOREALLOC;

int Flags(unsigned char bottomUp) { return kBaseFlags | (bottomUp ? TJFLAG_BOTTOMUP : 0); }

int Subsampling(int fullChroma) { return fullChroma ? TJSAMP_444 : TJSAMP_420; }

// Owns one TurboJPEG handle for the length of a call.
class TjHandle {
public:
  explicit TjHandle(tjhandle h) : h_(h) {}
  ~TjHandle() {
    if (h_) tjDestroy(h_);
  }
  // A copy would destroy the same handle twice.
  TjHandle(const TjHandle&) = delete;
  TjHandle& operator=(const TjHandle&) = delete;
  tjhandle get() const { return h_; }

private:
  tjhandle h_;
};

// Owns a buffer that TurboJPEG allocated.
class TjBuffer {
public:
  ~TjBuffer() {
    // Memory from TurboJPEG's allocator has to be returned through tjFree.
    if (p) tjFree(p);
  }
  unsigned char* p = nullptr;
};

size_t PlaneBytes(int width, int height, int subsamp) {
  if (width <= 0 || height <= 0) return 0;
  // The 1 means rows without padding: 640 x 480 takes 460800 bytes in 4:2:0 and 921600 in 4:4:4.
  // TurboJPEG reports a failure as the largest unsigned long, which becomes 0 here so that callers
  // need only one test.
  const unsigned long n = tjBufSizeYUV2(width, 1, height, subsamp);
  return n == static_cast<unsigned long>(-1) ? 0 : static_cast<size_t>(n);
}

}  // namespace

size_t JpgYuvSize(int width, int height, int fullChroma) {
  return PlaneBytes(width, height, Subsampling(fullChroma));
}

size_t JpgBufBound(int width, int height, int fullChroma) {
  if (width <= 0 || height <= 0) return 0;
  const unsigned long n = tjBufSize(width, height, Subsampling(fullChroma));
  return n == static_cast<unsigned long>(-1) ? 0 : static_cast<size_t>(n);
}

int DecodeJpgBuf(unsigned char* pixels, unsigned char* yuv, const unsigned char* jpeg, int jpegSize, int width,
                 int height, unsigned char bottomUp, size_t yuvSize) {
  TjHandle tj(tjInitDecompress());
  if (!tj.get()) return kJpgNoDecompressor;

  int w = 0, h = 0, subsamp = -1, colorspace = -1;
  if (!jpeg || jpegSize <= 0 ||
      tjDecompressHeader3(tj.get(), jpeg, static_cast<unsigned long>(jpegSize), &w, &h, &subsamp, &colorspace) != 0)
    return kJpgBadHeader;
  // A stream cut before its frame header reads as a tables-only stream: no size.
  if (w <= 0 || h <= 0) return kJpgBadHeader;

  // Everything the decoder will write follows from the header: check it against
  // the caller's frame and buffer before a byte is written.
  if (w != width || h != height || colorspace != TJCS_YCbCr) return kJpgWrongKind;
  // The size follows the subsampling found in the stream, so a 4:4:4 stream needs twice the plane
  // bytes of a 4:2:0 one.
  const size_t need = PlaneBytes(w, h, subsamp);
  if (need == 0 || need > yuvSize) return kJpgWrongKind;

  const int flags = Flags(bottomUp);
  if (tjDecompressToYUV2(tj.get(), jpeg, static_cast<unsigned long>(jpegSize), yuv, width, 1, height, flags) != 0)
    return kJpgDecompressFailed;

  // The pixels are made from the planes just decoded, so yuv is always filled, and a null pixels
  // pointer simply ends the work there.
  if (pixels &&
      tjDecodeYUV(tj.get(), yuv, 1, subsamp, pixels, width, 3 * width, height, TJPF_BGR, flags) != 0)
    return kJpgPixelConvertFailed;

  // The caller learns from the result whether the planes are 4:2:0; any other layout that fits the
  // buffer is also accepted.
  return subsamp == TJSAMP_420 ? kJpgDecoded420 : kJpgDecodedOther;
}

int EncodeJpgBuf(unsigned char* jpegOut, const unsigned char* pixels, unsigned char* yuv, int width, int height,
                 int fullChroma, int quality, unsigned char bottomUp, size_t jpegOutSize) {
  TjHandle tj(tjInitCompress());
  if (!tj.get() || !jpegOut || !yuv || width <= 0 || height <= 0) return -1;

  const int subsamp = Subsampling(fullChroma);
  const int flags = Flags(bottomUp);
  // Without pixels, yuv is taken as input that already holds planes in the subsampling chosen by
  // fullChroma. With pixels, it is overwritten first.
  if (pixels &&
      tjEncodeYUV3(tj.get(), pixels, width, 3 * width, height, TJPF_BGR, yuv, 1, subsamp, flags) != 0)
    return -1;

  // With no reallocation TurboJPEG takes the output buffer to be its worst-case
  // size, so a smaller buffer gets the JPEG through a buffer of the library's own.
  unsigned long outSize = 0;
  if (jpegOutSize >= JpgBufBound(width, height, fullChroma)) {
    unsigned char* out = jpegOut;
    if (tjCompressFromYUV(tj.get(), yuv, width, 1, height, subsamp, &out, &outSize, quality, flags) != 0)
      return -1;
    return outSize > INT_MAX ? -1 : static_cast<int>(outSize);
  }
  // grown.p starts as null and the no-reallocation flag is cleared, so TurboJPEG allocates the
  // buffer. A JPEG larger than jpegOutSize gives -1, with nothing copied to jpegOut.
  TjBuffer grown;
  if (tjCompressFromYUV(tj.get(), yuv, width, 1, height, subsamp, &grown.p, &outSize, quality,
                        flags & ~TJFLAG_NOREALLOC) != 0 ||
      outSize > jpegOutSize || outSize > INT_MAX)
    return -1;
  std::memcpy(jpegOut, grown.p, outSize);
  return static_cast<int>(outSize);
}

JpgHeader ReadJpgHeader(const unsigned char* jpeg, int jpegSize) {
  JpgHeader header;
  TjHandle tj(tjInitDecompress());
  if (!tj.get() || !jpeg || jpegSize <= 0) return header;
  if (tjDecompressHeader3(tj.get(), jpeg, static_cast<unsigned long>(jpegSize), &header.width, &header.height,
                          &header.subsampling, &header.colorspace) != 0)
    return header;
  // Set only after a successful parse with a real size, so callers should test ok before they use
  // the other fields.
  header.ok = header.width > 0 && header.height > 0;
  return header;
}

// The stream's data was allocated by TurboJPEG, so the deleter must not be replaced by delete or
// free.
void JpgStream::Free::operator()(unsigned char* p) const { tjFree(p); }

namespace {

// One compression into a buffer that TurboJPEG grows as the stream needs.
template <typename Compress>
bool EncodeGrown(JpgStream& out, const unsigned char* input, int width, int height, Compress compress) {
  // Clearing the output first means that a failed call leaves size 0 and no data from an earlier
  // stream.
  out.data.reset();
  out.size = 0;
  TjHandle tj(tjInitCompress());
  if (!tj.get() || !input || width <= 0 || height <= 0) return false;
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  const int result = compress(tj.get(), &buffer, &size);
  // Ownership is taken before the result is checked, so a buffer left by a failed compression is
  // freed as well.
  out.data.reset(buffer);
  if (result != 0 || size == 0) return false;
  out.size = size;
  return true;
}

}  // namespace

// yuv must hold unpadded planes whose subsampling matches fullChroma; the encoder has no way to
// detect a mismatch.
bool EncodeJpgPlanes(JpgStream& out, const unsigned char* yuv, int width, int height, int fullChroma, int quality) {
  return EncodeGrown(out, yuv, width, height, [&](tjhandle tj, unsigned char** buffer, unsigned long* size) {
    return tjCompressFromYUV(tj, yuv, width, 1, height, Subsampling(fullChroma), buffer, size, quality,
                             TJFLAG_ACCURATEDCT);
  });
}

// Rows are taken top first and exactly 3 x width bytes apart, so a picture with padded rows cannot
// be passed directly.
bool EncodeJpgPixels(JpgStream& out, const unsigned char* pixels, int width, int height, int fullChroma,
                     int quality) {
  return EncodeGrown(out, pixels, width, height, [&](tjhandle tj, unsigned char** buffer, unsigned long* size) {
    return tjCompress2(tj, pixels, width, 3 * width, height, TJPF_BGR, buffer, size, Subsampling(fullChroma),
                       quality, TJFLAG_ACCURATEDCT);
  });
}
