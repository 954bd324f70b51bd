/*
 * Checks the JPEG encode and decode wrapper against synthetic frames, with TurboJPEG called
 * directly where a stream is needed that the wrapper is not asked to make. Data runs from packed
 * BGR pixels through a planar YUV work buffer to JPEG bytes and back, and the caller supplies all
 * of these buffers together with a capacity. Output that must stay in bounds goes into a buffer
 * with guard zones, which are examined after the call. Decoded pixels are compared by mean
 * difference because JPEG is lossy, while planes and compressed bytes are compared exactly.
 */
#include "stitch/output/JpegCodec.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/TestFrames.h"

namespace {

constexpr unsigned char kGuard = 0xA5;
constexpr size_t kGuardBytes = 4096;

// A buffer of n bytes with guard bytes on both sides, all set to kGuard.
struct GuardedBuffer {
  // The whole vector, payload included, starts as kGuard. GuardsIntact needs that for the two
  // margins and Untouched needs it for the payload, so a different fill value would break both.
  explicit GuardedBuffer(size_t n) : size(n), bytes(n + 2 * kGuardBytes, kGuard) {}
  // Skips the front margin, so a write up to 4096 bytes before or after the payload still lands
  // inside the vector and shows up as a changed guard byte instead of corrupting the heap.
  unsigned char* data() { return bytes.data() + kGuardBytes; }
  bool GuardsIntact() const {
    return std::all_of(bytes.begin(), bytes.begin() + kGuardBytes, [](unsigned char b) { return b == kGuard; }) &&
           std::all_of(bytes.end() - kGuardBytes, bytes.end(), [](unsigned char b) { return b == kGuard; });
  }
  // Stricter than GuardsIntact: the payload must also be as constructed, which shows that a call
  // returned before producing any output.
  bool Untouched() const {
    return std::all_of(bytes.begin(), bytes.end(), [](unsigned char b) { return b == kGuard; });
  }
  size_t size;
  std::vector<unsigned char> bytes;
};

// Encodes with the wrapper into a worst-case sized buffer.
std::vector<unsigned char> Encode(const std::vector<unsigned char>& bgr, int w, int h, int fullChroma,
                                  int quality = 92) {
  std::vector<unsigned char> yuv(JpgYuvSize(w, h, fullChroma));
  std::vector<unsigned char> jpg(JpgBufBound(w, h, fullChroma));
  // The last two arguments are the bottom-up flag, 0 here for top-down rows, and the capacity of
  // the output buffer. The result is the byte count of the JPEG, or -1 on failure.
  const int n = EncodeJpgBuf(jpg.data(), bgr.data(), yuv.data(), w, h, fullChroma, quality, 0, jpg.size());
  EXPECT_GT(n, 0);
  // Cuts the worst-case buffer down to the bytes really used. A failed encode gives an empty
  // vector, since a negative n would turn into a huge size in resize.
  jpg.resize(n > 0 ? n : 0);
  return jpg;
}

// A JPEG of any TurboJPEG subsampling, made without the wrapper.
std::vector<unsigned char> EncodeDirect(const std::vector<unsigned char>& bgr, int w, int h, int subsamp) {
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // With out null and size 0 TurboJPEG allocates the output itself, so the bytes are copied into
  // the vector first and the block then goes back through tjFree. The pitch of 3 * w means that
  // rows follow each other without padding.
  EXPECT_EQ(tjCompress2(tj, bgr.data(), w, 3 * w, h, TJPF_BGR, &out, &size, subsamp, 90, TJFLAG_ACCURATEDCT), 0);
  std::vector<unsigned char> jpg(out, out + size);
  tjFree(out);
  tjDestroy(tj);
  return jpg;
}

// Mean absolute difference per byte; n must not be zero. The bytes are widened to int before
// subtracting so that the difference can be negative. The sum is 64 bits wide because a 3264 x
// 2448 frame has 23,970,816 bytes, which at 255 each would add up to about 6.1 billion, more than
// 32 bits hold.
double MeanAbsDiff(const unsigned char* a, const unsigned char* b, size_t n) {
  uint64_t sum = 0;
  for (size_t i = 0; i < n; ++i) sum += static_cast<uint64_t>(std::abs(int(a[i]) - int(b[i])));
  return static_cast<double>(sum) / static_cast<double>(n);
}

// One frame size and chroma choice, with the code that DecodeJpgBuf must return for the resulting
// stream.
struct RoundTripCase {
  int width, height, fullChroma, expected;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// RoundTripCase; without it a failure would print the raw bytes of the struct.
void PrintTo(const RoundTripCase& c, std::ostream* os) {
  *os << c.width << "x" << c.height << (c.fullChroma ? " 4:4:4" : " 4:2:0");
}

class JpegRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(JpegRoundTrip, DecodesWhatItEncodedWithTheSubsamplingResult) {
  const RoundTripCase c = GetParam();
  const auto bgr = MakeTestFrameBgr(c.width, c.height, 7);
  const auto jpg = Encode(bgr, c.width, c.height, c.fullChroma);
  ASSERT_FALSE(jpg.empty());

  const size_t pixelBytes = bgr.size();
  GuardedBuffer yuv(JpgYuvSize(c.width, c.height, c.fullChroma));
  GuardedBuffer pixels(pixelBytes);
  // The decoder is told only the payload size of yuv, not the margins, so the guard checks below
  // test that it respects this capacity.
  EXPECT_EQ(DecodeJpgBuf(pixels.data(), yuv.data(), jpg.data(), int(jpg.size()), c.width, c.height, 0, yuv.size),
            c.expected);
  EXPECT_TRUE(yuv.GuardsIntact());
  EXPECT_TRUE(pixels.GuardsIntact());
  // An average error under 3 of 255 levels leaves room for JPEG loss, yet a swapped channel order
  // or shifted rows would be expected to exceed it on a detailed frame.
  EXPECT_LT(MeanAbsDiff(pixels.data(), bgr.data(), pixelBytes), 3.0);
}

// Each size except the last runs with both chroma layouts. The 255 x 129 case has odd sides, so
// the halved 4:2:0 chroma planes do not come out whole and the rounding of plane sizes is
// exercised.
INSTANTIATE_TEST_SUITE_P(SystemSizes, JpegRoundTrip,
                         ::testing::Values(RoundTripCase{256, 256, 0, kJpgDecoded420},
                                           RoundTripCase{256, 256, 1, kJpgDecodedOther},
                                           RoundTripCase{1632, 1224, 0, kJpgDecoded420},
                                           RoundTripCase{1632, 1224, 1, kJpgDecodedOther},
                                           RoundTripCase{3264, 2448, 0, kJpgDecoded420},
                                           RoundTripCase{3264, 2448, 1, kJpgDecodedOther},
                                           RoundTripCase{255, 129, 0, kJpgDecoded420}),
                         [](const ::testing::TestParamInfo<RoundTripCase>& info) {
                           // Test names may hold only letters, digits and underscores, hence
                           // "256x256_420" here and not the text from PrintTo.
                           return std::to_string(info.param.width) + "x" + std::to_string(info.param.height) +
                                  (info.param.fullChroma ? "_444" : "_420");
                         });

TEST(JpegCodec, BottomUpFlagReversesThePixelRowsOnly) {
  const int w = 256, h = 256;
  const auto bgr = MakeTestFrameBgr(w, h, 3);
  const auto jpg = Encode(bgr, w, h, 0);
  std::vector<unsigned char> yuvTop(JpgYuvSize(w, h, 0)), yuvBottom(yuvTop.size());
  std::vector<unsigned char> top(bgr.size()), bottom(bgr.size());
  ASSERT_EQ(DecodeJpgBuf(top.data(), yuvTop.data(), jpg.data(), int(jpg.size()), w, h, 0, yuvTop.size()), 0);
  ASSERT_EQ(DecodeJpgBuf(bottom.data(), yuvBottom.data(), jpg.data(), int(jpg.size()), w, h, 1, yuvBottom.size()),
            0);
  // The flag affects only the step from planes to pixels, so both decodes must leave identical
  // planes.
  EXPECT_EQ(yuvTop, yuvBottom);
  // Row y of one picture is row h - 1 - y of the other: row 0 matches row 255. Bytes within a row
  // keep their order, so this is a vertical flip and not a rotation.
  for (int y = 0; y < h; ++y)
    ASSERT_TRUE(std::equal(top.begin() + size_t(y) * 3 * w, top.begin() + size_t(y + 1) * 3 * w,
                           bottom.begin() + size_t(h - 1 - y) * 3 * w))
        << "row " << y;

  // Encoding bottom-up pixels with the flag gives the same JPEG as top-down without it.
  std::vector<unsigned char> yuv(JpgYuvSize(w, h, 0)), jpgBottomUp(JpgBufBound(w, h, 0));
  const int n = EncodeJpgBuf(jpgBottomUp.data(), bottom.data(), yuv.data(), w, h, 0, 92, 1, jpgBottomUp.size());
  ASSERT_GT(n, 0);
  // The reference is a fresh encode of top, not the first jpg, because top has already been
  // through one lossy round. Encode's default quality of 92 must equal the 92 passed above, or the
  // bytes would differ.
  EXPECT_EQ(std::vector<unsigned char>(jpgBottomUp.begin(), jpgBottomUp.begin() + n), Encode(top, w, h, 0));
}

TEST(JpegCodec, WithoutPixelBufferOnlyThePlanesAreProduced) {
  const int w = 256, h = 256;
  const auto jpg = Encode(MakeTestFrameBgr(w, h, 5), w, h, 1);
  // Three full planes of 256 x 256, 196,608 bytes, which is what a 4:4:4 stream needs.
  std::vector<unsigned char> yuvWith(3 * w * h), yuvWithout(3 * w * h), pixels(3 * w * h);
  EXPECT_EQ(DecodeJpgBuf(pixels.data(), yuvWith.data(), jpg.data(), int(jpg.size()), w, h, 0, yuvWith.size()), 1);
  // A null pixel pointer is a valid request for planes alone; it leaves both the result code and
  // the planes as they were with pixels.
  EXPECT_EQ(DecodeJpgBuf(nullptr, yuvWithout.data(), jpg.data(), int(jpg.size()), w, h, 0, yuvWithout.size()), 1);
  EXPECT_EQ(yuvWith, yuvWithout);
}

TEST(JpegCodec, EncodingGivenPlanesCompressesThemUnchanged) {
  for (int fullChroma : {0, 1}) {
    const int w = 256, h = 256;
    const auto bgr = MakeTestFrameBgr(w, h, 11);
    std::vector<unsigned char> yuv(JpgYuvSize(w, h, fullChroma)), jpg(JpgBufBound(w, h, fullChroma));
    const int n = EncodeJpgBuf(jpg.data(), bgr.data(), yuv.data(), w, h, fullChroma, 92, 0, jpg.size());
    ASSERT_GT(n, 0);
    // The pixel step left its planes in yuv; compressing those planes alone gives the same JPEG.
    const std::vector<unsigned char> planes = yuv;
    std::vector<unsigned char> jpg2(jpg.size());
    // Null pixels make the encoder take yuv as input instead of filling it. The copy in planes
    // then shows that this input was not modified.
    const int n2 = EncodeJpgBuf(jpg2.data(), nullptr, yuv.data(), w, h, fullChroma, 92, 0, jpg2.size());
    EXPECT_EQ(n2, n);
    EXPECT_TRUE(std::equal(jpg.begin(), jpg.begin() + n, jpg2.begin()));
    EXPECT_EQ(yuv, planes);
  }
}

TEST(JpegCodec, SmallOutputBufferGetsTheSameBytesOrAFailureWithoutOverrun) {
  const int w = 256, h = 256;
  const auto smooth = MakeTestFrameBgr(w, h, 2);
  const auto direct = Encode(smooth, w, h, 1, 100);
  // Makes sure the exact-size buffer below really is smaller than the worst case; otherwise the
  // test would pass without reaching the tight-buffer path.
  ASSERT_LT(direct.size() + 16, JpgBufBound(w, h, 1));

  // Room for the picture but less than the worst case: same bytes as the direct path.
  std::vector<unsigned char> yuv(JpgYuvSize(w, h, 1));
  // Exactly as many bytes as the finished JPEG has, the smallest buffer that can succeed. One
  // stray byte would hit the rear guard.
  GuardedBuffer out(direct.size());
  EXPECT_EQ(EncodeJpgBuf(out.data(), smooth.data(), yuv.data(), w, h, 1, 100, 0, out.size), int(direct.size()));
  EXPECT_TRUE(std::equal(direct.begin(), direct.end(), out.data()));
  EXPECT_TRUE(out.GuardsIntact());

  // Detailed content that does not fit: -1, nothing written past the buffer.
  const auto noise = MakeNoiseFrameBgr(w, h, 9);
  // Half of the raw frame, 98,304 bytes. Noise at quality 100 with full chroma hardly compresses,
  // so it needs more than this.
  GuardedBuffer tooSmall(3 * w * h / 2);
  EXPECT_EQ(EncodeJpgBuf(tooSmall.data(), noise.data(), yuv.data(), w, h, 1, 100, 0, tooSmall.size), -1);
  EXPECT_TRUE(tooSmall.GuardsIntact());
}

TEST(JpegCodec, EncoderRejectsBadArguments) {
  const int w = 16, h = 16;
  const auto bgr = MakeTestFrameBgr(w, h, 1);
  // Both buffers are sized for full chroma although the calls ask for 4:2:0, so lack of room
  // cannot be what causes the -1. Each call has one bad argument: null output, zero width, zero
  // capacity.
  std::vector<unsigned char> yuv(3 * w * h), jpg(JpgBufBound(w, h, 1));
  EXPECT_EQ(EncodeJpgBuf(nullptr, bgr.data(), yuv.data(), w, h, 0, 90, 0, jpg.size()), -1);
  EXPECT_EQ(EncodeJpgBuf(jpg.data(), bgr.data(), yuv.data(), 0, h, 0, 90, 0, jpg.size()), -1);
  EXPECT_EQ(EncodeJpgBuf(jpg.data(), bgr.data(), yuv.data(), w, h, 0, 90, 0, 0), -1);
}

// Bad input for a decoder that was given 4:2:0-sized planes for a 1632 x 1224 frame.
struct BadInputCase {
  // Selects the stream in Make and also becomes the test name.
  const char* name;
  int expected;
};

void PrintTo(const BadInputCase& c, std::ostream* os) { *os << c.name; }

class JpegBadInput : public ::testing::TestWithParam<BadInputCase> {
protected:
  static constexpr int kW = 1632, kH = 1224;

  // Builds the stream for a case name. A name that matches no branch falls through to the intact
  // 4:2:0 stream, so a misspelt name shows up as an unexpected successful decode.
  static std::vector<unsigned char> Make(const std::string& name) {
    const auto frame = MakeTestFrameBgr(kW, kH, 4);
    if (name == "subsampling 4:4:4") return EncodeDirect(frame, kW, kH, TJSAMP_444);
    if (name == "subsampling 4:2:2") return EncodeDirect(frame, kW, kH, TJSAMP_422);
    if (name == "subsampling 4:4:0") return EncodeDirect(frame, kW, kH, TJSAMP_440);
    if (name == "greyscale") return EncodeDirect(frame, kW, kH, TJSAMP_GRAY);
    if (name == "wrong size") return EncodeDirect(MakeTestFrameBgr(256, 256, 4), 256, 256, TJSAMP_420);
    // Only the width differs, 1648 against 1632, so a check of height alone would let it through.
    if (name == "wider") return EncodeDirect(MakeTestFrameBgr(kW + 16, kH, 4), kW + 16, kH, TJSAMP_420);
    const auto good = EncodeDirect(frame, kW, kH, TJSAMP_420);
    if (name == "garbage") {
      std::vector<unsigned char> g(good.size());
      uint32_t s = 1;
      // A linear congruential generator with a fixed seed, so the garbage is the same on each run.
      // Unsigned overflow wraps by definition, and the byte is taken from bits 16 to 23 because
      // the low bits of such a generator have short periods.
      for (auto& b : g) b = static_cast<unsigned char>((s = s * 1103515245u + 12345u) >> 16);
      return g;
    }
    if (name == "cut in header") return std::vector<unsigned char>(good.begin(), good.begin() + 120);
    if (name == "cut in scan") return std::vector<unsigned char>(good.begin(), good.begin() + good.size() / 2);
    if (name == "corrupt scan") {
      auto bad = good;
      // Overwrites 64 bytes a third of the way in and leaves the headers readable, so the failure
      // has to come from the decompression step. 0xFF introduces markers in JPEG data.
      for (size_t i = bad.size() / 3; i < bad.size() / 3 + 64; ++i) bad[i] = 0xFF;
      return bad;
    }
    return good;
  }
};

TEST_P(JpegBadInput, GivesErrorCodeAndWritesNothingPastTheBuffers) {
  const BadInputCase c = GetParam();
  const auto jpg = Make(c.name);
  GuardedBuffer yuv(JpgYuvSize(kW, kH, 0));
  GuardedBuffer pixels(size_t(3) * kW * kH);
  EXPECT_EQ(DecodeJpgBuf(pixels.data(), yuv.data(), jpg.data(), int(jpg.size()), kW, kH, 0, yuv.size), c.expected);
  EXPECT_TRUE(yuv.GuardsIntact());
  EXPECT_TRUE(pixels.GuardsIntact());
  // These two codes are decided from the header, before any output. A failed decompression may
  // leave partial planes, so for that code only the guards are checked.
  if (c.expected == kJpgWrongKind || c.expected == kJpgBadHeader) {
    EXPECT_TRUE(yuv.Untouched());
    EXPECT_TRUE(pixels.Untouched());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JpegBadInput,
    ::testing::Values(BadInputCase{"subsampling 4:4:4", kJpgWrongKind}, BadInputCase{"subsampling 4:2:2", kJpgWrongKind},
                      BadInputCase{"subsampling 4:4:0", kJpgWrongKind}, BadInputCase{"greyscale", kJpgWrongKind},
                      BadInputCase{"wrong size", kJpgWrongKind}, BadInputCase{"wider", kJpgWrongKind},
                      BadInputCase{"garbage", kJpgBadHeader}, BadInputCase{"cut in header", kJpgBadHeader},
                      BadInputCase{"cut in scan", kJpgDecompressFailed},
                      BadInputCase{"corrupt scan", kJpgDecompressFailed}, BadInputCase{"good", kJpgDecoded420}),
    [](const ::testing::TestParamInfo<BadInputCase>& info) {
      std::string n = info.param.name;
      // Turns "subsampling 4:4:4" into "subsampling_4_4_4", as test names allow no spaces or
      // colons. The cast matters because isalnum is undefined for negative char values.
      for (auto& ch : n)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

TEST(JpegCodec, OtherSubsamplingDecodesIntoFullSizePlanes) {
  const int w = 256, h = 256;
  const auto bgr = MakeTestFrameBgr(w, h, 8);
  const auto jpg = EncodeDirect(bgr, w, h, TJSAMP_422);
  // The 4:2:2 kind that is refused with 4:2:0-sized planes is accepted here, because three bytes
  // per pixel are enough. The capacity argument makes the difference, not the subsampling alone.
  GuardedBuffer yuv(size_t(3) * w * h);
  std::vector<unsigned char> pixels(bgr.size());
  EXPECT_EQ(DecodeJpgBuf(pixels.data(), yuv.data(), jpg.data(), int(jpg.size()), w, h, 0, yuv.size),
            kJpgDecodedOther);
  EXPECT_TRUE(yuv.GuardsIntact());
  EXPECT_LT(MeanAbsDiff(pixels.data(), bgr.data(), bgr.size()), 3.0);
}

TEST(JpegCodec, EmptyOrNegativeInputSizeIsABadHeader) {
  const auto jpg = Encode(MakeTestFrameBgr(16, 16, 1), 16, 16, 0);
  std::vector<unsigned char> yuv(3 * 16 * 16);
  // Pixels may be null and yuv is large enough, so the input alone decides the result: length
  // zero, negative length, then a null pointer with a plausible length.
  EXPECT_EQ(DecodeJpgBuf(nullptr, yuv.data(), jpg.data(), 0, 16, 16, 0, yuv.size()), kJpgBadHeader);
  EXPECT_EQ(DecodeJpgBuf(nullptr, yuv.data(), jpg.data(), -5, 16, 16, 0, yuv.size()), kJpgBadHeader);
  EXPECT_EQ(DecodeJpgBuf(nullptr, yuv.data(), nullptr, 100, 16, 16, 0, yuv.size()), kJpgBadHeader);
}

}  // namespace
