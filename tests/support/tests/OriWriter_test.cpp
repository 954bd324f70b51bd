// The capture writer against the container layout, read back byte by byte
// with a parser of its own (nothing here uses the writer's layout code).
#include "tests/support/BuildTreePaths.h"
#include "tests/support/OriWriter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

using namespace testsupport;
namespace fs = std::filesystem;

namespace {

// Little-endian readers at absolute offsets turn the written bytes back into numbers, and a chunk
// walk built on them gives each test the order, position and length of what was written. Two
// checkers then judge whole captures: one goes through the chunks up to the frame data and returns
// a result code, the other looks only at the LiDAR chunk behind that data. The tests build a
// capture, alter one aspect, write it and compare raw offsets first, then the checkers' verdict.
// The last test does the same with the output of the command-line tool.
uint16_t U16(const Bytes& b, int64_t at) { return static_cast<uint16_t>(b.at(at) | b.at(at + 1) << 8); }
// The high half is widened to unsigned before the shift, because a 16-bit value promotes to int
// and shifting a set top bit there would overflow.
uint32_t U32(const Bytes& b, int64_t at) { return U16(b, at) | static_cast<uint32_t>(U16(b, at + 2)) << 16; }
int32_t I32(const Bytes& b, int64_t at) { return static_cast<int32_t>(U32(b, at)); }
int16_t I16(const Bytes& b, int64_t at) { return static_cast<int16_t>(U16(b, at)); }
double F64(const Bytes& b, int64_t at) {
  double v;
  (void)b.at(at + 7);  // bounds
  // Doubles in the container need not be 8-byte aligned (the first vignetting value is at 1084),
  // so the bytes are copied instead of read through a cast pointer. The copy takes the host's byte
  // order and checks no bounds itself, hence the access to the last byte before it.
  std::memcpy(&v, b.data() + at, 8);
  return v;
}

// A chunk has a 6-byte head, a 16-bit tag and a 32-bit length, and the length counts the payload
// only. The header chunk at 2 with length 256 has its payload at 8 and is followed by the next tag
// at 264.
struct Chunk {
  uint16_t tag;
  uint32_t length;
  int64_t at;  // offset of the tag
  int64_t payload() const { return at + 6; }
};

// Every chunk from offset 2 to the end of the bytes.
std::vector<Chunk> Walk(const Bytes& b) {
  std::vector<Chunk> chunks;
  // Stops when fewer than 6 bytes are left for a head. A length reaching past the end is not
  // rejected here: that chunk is still listed, so whoever reads its payload must check the end
  // first.
  for (int64_t p = 2; p + 6 <= static_cast<int64_t>(b.size());) {
    Chunk c{U16(b, p), U32(b, p + 2), p};
    chunks.push_back(c);
    p = c.payload() + c.length;
  }
  return chunks;
}

// Gives the first match in file order, or null. The pointer refers into the caller's vector, so
// that vector must outlive it.
const Chunk* Find(const std::vector<Chunk>& chunks, uint16_t tag) {
  for (const Chunk& c : chunks)
    if (c.tag == tag) return &c;
  return nullptr;
}

std::vector<uint16_t> Tags(const std::vector<Chunk>& chunks) {
  std::vector<uint16_t> t;
  for (const Chunk& c : chunks) t.push_back(c.tag);
  return t;
}

// The reader's acceptance rules, in 64-bit arithmetic: 0, -2 size, -3 file
// type, -4 bad chunk, -5 missing chunk.
int CheckLikeReader(const Bytes& b) {
  const int64_t size = static_cast<int64_t>(b.size());
  // The size test comes first, so an empty or tiny input is answered with -2 before any byte is
  // read.
  if (size < 288 || size > 0x60000000) return -2;
  if (U16(b, 0) != 0x73C1) return -3;
  // What has been seen so far. The lens, position and exposure counts come from the header chunk,
  // so the records that depend on them fail when they come before it.
  bool header = false, conf = false, vignet = false, index = false;
  int lenses = 0, positions = 0, e = 0;
  int64_t total = 0;
  for (int64_t p = 2; p + 6 < size;) {
    const uint16_t tag = U16(b, p);
    const int64_t len = U32(b, p + 2), q = p + 6;
    // Tested before the tag is looked at, so even a chunk of unknown type must fit in the file.
    if (size < q + len) return -4;
    if (tag == 0xFFD0) {
      if (len < 256) return -4;
      const int32_t year = I32(b, q + 8), mon = I32(b, q + 12), day = I32(b, q + 16), hour = I32(b, q + 20),
                    min = I32(b, q + 24), sec = I32(b, q + 28), ms = I32(b, q + 32);
      if (year < 1970 || year > 2100 || mon < 1 || mon > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 ||
          min < 0 || min > 59 || sec < 0 || sec > 59 || ms < 0 || ms > 999)
        return -4;
      // Device ids below 10 have 25 lens records and 25 image positions. From 10 on there are 3
      // lens records but 36 positions, so the record chunks and the index are sized by different
      // counts.
      lenses = I32(b, q) < 10 ? 25 : 3;
      positions = I32(b, q) < 10 ? 25 : 36;
      e = I32(b, q + 112) > 3 ? 6 : 3;
      header = true;
    } else if (tag == 0xFFD8) {
      if (!header || len < 32 * lenses) return -4;
      for (int r = 0; r < lenses; ++r) {
        const int64_t a = q + 32 * r;
        auto in = [&](int off, int32_t lo, int32_t hi) { return I32(b, a + off) >= lo && I32(b, a + off) <= hi; };
        if (I16(b, a) != r || !in(4, -628318532, 628318532) || !in(8, 0, 314159266) ||
            !in(12, -628318532, 628318532) || !in(16, -30000000, 30000000) || !in(20, -30000000, 30000000) ||
            !in(24, 100000000, 150000000))
          return -4;
      }
      conf = true;
    } else if (tag == 0xFFD7) {
      // A record is 3080 bytes: its number and sample count in 8 bytes, then three curves of 1024
      // bytes, each with room for 128 doubles. The upper limit of 128 on the count keeps a curve
      // from running into the next one.
      if (!header || len < 3080 * lenses) return -4;
      for (int r = 0; r < lenses; ++r) {
        const int64_t a = q + 3080 * r;
        const int32_t num = I32(b, a + 4);
        if (I32(b, a) != r || num < 16 || num > 128) return -4;
        for (int ch = 0; ch < 3; ++ch)
          for (int j = 0; j < num; ++j) {
            const double v = F64(b, a + 8 + 1024 * ch + 8 * j);
            // Written as a negated range so that NaN, which fails both comparisons, is refused as
            // well.
            if (!(v >= 0.5 && v <= 10.0)) return -4;
          }
      }
      vignet = true;
    } else if (tag == 0xFFD1) {
      // Two blocks of 128 bytes follow the first 8 bytes, at 8 and 136, which makes 264. In each,
      // the first double must be 0 and the one 48 bytes in must be pi.
      if (len < 264 || I32(b, q) != 7 || std::fabs(F64(b, q + 8)) > 1e-9 ||
          std::fabs(F64(b, q + 8 + 48) - M_PI) > 1e-9 || std::fabs(F64(b, q + 136)) > 1e-9 ||
          std::fabs(F64(b, q + 136 + 48) - M_PI) > 1e-9)
        return -4;
    } else if (tag == 0xFFD5) {
      if (len < 256 || len > 41943040) return -4;
    } else if (tag == 0xFFD9) {
      // One 20-byte entry per kind, position and exposure: 2 * 25 * 3 = 150 entries or 3000 bytes
      // for 25 positions and three exposures, 2 * 36 * 6 = 432 entries or 8640 bytes for the
      // largest form.
      const int64_t n = 2LL * positions * e;
      if (!header || len < n * 20) return -4;
      total = 0;
      for (int64_t i = 0; i < n; ++i) {
        const int64_t a = q + 20 * i, bsz = positions * e;
        const int32_t fsize = I32(b, a + 16);
        // The entry number alone fixes its three keys. With three exposures bsz is 75, so entry
        // 149 must be kind 149 / 75 + 1 = 2, position 74 / 3 = 24, exposure 74 % 3 = 2. A frame
        // size of 0 is allowed.
        if (I16(b, a) != i / bsz + 1 || I16(b, a + 2) != (i % bsz) / e || I16(b, a + 4) != i % e || fsize < 0 ||
            fsize > 23970816)
          return -4;
        total += fsize;
      }
      // Needs a second pass, because an entry's end is compared with the sum of all sizes, which
      // is known only after the first.
      for (int64_t i = 0; i < n; ++i) {
        const int64_t off = I32(b, q + 20 * i + 12), fsize = I32(b, q + 20 * i + 16);
        if (off < 0 || off + fsize > total) return -4;
      }
      index = true;
    } else if (tag == 0xFFD3) {
      if (len < total) return -4;
      // The verdict falls at the frame data, and nothing behind it is looked at. A damaged
      // thumbnail or LiDAR chunk therefore leaves the result at 0. Without an index, total is
      // still 0, so the length test passes and the result is -5.
      return header && conf && vignet && index ? 0 : -5;
    }
    p = q + len;
  }
  return -5;
}

// The LiDAR rule: the first 0xFFD6 chunk behind the frame data, 60 <= L and S + 60 <= L.
bool LidarLikeReader(const Bytes& b, uint32_t* s) {
  const auto chunks = Walk(b);
  const Chunk* data = Find(chunks, 0xFFD3);
  if (!data) return false;
  for (const Chunk& c : chunks) {
    // A chunk with this tag ahead of the frame data is passed over. The first one behind it
    // decides, and later ones are not tried.
    if (c.at <= data->at || c.tag != 0xFFD6) continue;
    if (c.payload() + c.length > static_cast<int64_t>(b.size()) || c.length < 60) return false;
    *s = U32(b, c.payload() + 56);
    // The 64-bit constant keeps the sum from wrapping: a size of 0xFFFFFFFF plus 60 would be 59 in
    // 32 bits and pass.
    return *s + 60ULL <= c.length;
  }
  return false;
}

struct LayoutCase {
  int hdrMode, exposures;
  int64_t indexLength, dataPayload;  // the first JPEG byte
};

// GoogleTest finds this by argument-dependent lookup and shows the text for a failing parameter
// instead of its raw bytes.
void PrintTo(const LayoutCase& c, std::ostream* os) { *os << "hdrMode " << c.hdrMode; }

class OriWriterLayout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(OriWriterLayout, FixedOffsetsAndIndexCoversTheData) {
  const LayoutCase lc = GetParam();
  OriCapture cap = OriCapture::Make(2, lc.hdrMode);
  // Moves the frames about within the data, so the offsets must really be followed; the test later
  // expects at least one offset lower than the one before it.
  cap.ShuffleData(11);
  const Bytes b = WriteOri(cap);

  EXPECT_EQ(U16(b, 0), 0x73C1);
  const auto chunks = Walk(b);
  ASSERT_EQ(Tags(chunks), (std::vector<uint16_t>{0xFFD0, 0xFFD8, 0xFFD7, 0xFFD9, 0xFFD3, 0xFFD2}));
  EXPECT_EQ(chunks[0].at, 2);
  EXPECT_EQ(chunks[0].length, 256u);
  EXPECT_EQ(chunks[1].at, 264);
  EXPECT_EQ(chunks[1].length, 800u);
  EXPECT_EQ(chunks[2].at, 1070);
  EXPECT_EQ(chunks[2].length, 77000u);
  EXPECT_EQ(chunks[3].at, 78076);
  EXPECT_EQ(chunks[3].length, lc.indexLength);
  EXPECT_EQ(chunks[4].payload(), lc.dataPayload);
  // The last chunk ends exactly at the end of the file, so no stray bytes follow it.
  EXPECT_EQ(chunks[5].payload() + chunks[5].length, static_cast<int64_t>(b.size()));

  // Index: kind-major order, sizes adding up to the data, every frame inside it.
  const int64_t idx = chunks[3].payload(), data = chunks[4].payload(), dataLength = chunks[4].length;
  const int n = static_cast<int>(lc.indexLength / 20), e = lc.exposures;
  int64_t sum = 0, previousOffset = -1;
  bool outOfOrder = false;
  for (int k = 0; k < n; ++k) {
    const int64_t a = idx + 20 * k;
    const int kind = I16(b, a), cam = I16(b, a + 2), exp = I16(b, a + 4);
    EXPECT_EQ(kind, k < 25 * e ? 1 : 2) << k;
    EXPECT_EQ(cam, (k % (25 * e)) / e) << k;
    EXPECT_EQ(exp, k % e) << k;
    EXPECT_EQ(I16(b, a + 6), 0);
    EXPECT_EQ(I32(b, a + 8), 0);
    const int64_t off = I32(b, a + 12), size = I32(b, a + 16);
    // These are assertions, not expectations, because the iterators below are formed from the
    // offset and size and must stay inside the data.
    ASSERT_GT(size, 0);
    ASSERT_GE(off, 0);
    ASSERT_LE(off + size, dataLength);
    outOfOrder |= off < previousOffset;
    previousOffset = off;
    sum += size;
    // The entry points at the frame the capture holds for it.
    const Bytes& frame = cap.frames[k];
    ASSERT_EQ(Bytes(b.begin() + data + off, b.begin() + data + off + size), frame) << k;
    EXPECT_EQ(frame, OriCapture::DefaultFrame(kind, cam, exp));
  }
  EXPECT_EQ(sum, dataLength);
  EXPECT_TRUE(outOfOrder);
  // Full-size entries start right after the half-size ones.
  EXPECT_EQ(I16(b, idx + 20 * (25 * e - 1)), 1);
  EXPECT_EQ(I16(b, idx + 20 * 25 * e), 2);
  EXPECT_EQ(CheckLikeReader(b), 0);
}

// Modes 2 and 3 have three exposures, 4 and 5 have six. The index doubles from 3000 to 6000 bytes,
// which moves the first frame byte from 81088 to 84088.
INSTANTIATE_TEST_SUITE_P(Exposures, OriWriterLayout,
                         ::testing::Values(LayoutCase{2, 3, 3000, 81088}, LayoutCase{3, 3, 3000, 81088},
                                           LayoutCase{4, 6, 6000, 84088}, LayoutCase{5, 6, 6000, 84088}),
                         [](const auto& info) { return "hdrMode" + std::to_string(info.param.hdrMode); });

TEST(OriWriter, ThreeExposureFullSizeEntriesStartAt75) {
  const Bytes b = WriteOri(OriCapture::Make(2, 2));
  const int64_t idx = 78076 + 6;
  EXPECT_EQ(U32(b, 78076 + 2), 3000u);
  EXPECT_EQ(I16(b, idx + 20 * 74), 1);
  EXPECT_EQ(I16(b, idx + 20 * 74 + 2), 24);
  EXPECT_EQ(I16(b, idx + 20 * 74 + 4), 2);
  EXPECT_EQ(I16(b, idx + 20 * 75), 2);
  EXPECT_EQ(I16(b, idx + 20 * 75 + 2), 0);
  EXPECT_EQ(I16(b, idx + 20 * 75 + 4), 0);
}

// The logo is inserted in front of the index, so the fixed offsets before 78076 hold with or
// without it.
TEST(OriWriter, LogoMovesEverythingFromTheIndexOnByItsSizePlusSix) {
  OriCapture cap = OriCapture::Make(2, 5);
  const Bytes plain = WriteOri(cap);
  for (size_t n : {size_t{256}, size_t{1001}}) {
    cap.logo = MakeTestJpeg(64, 48, 3, 90);
    // Forces an exact length by cutting or zero-filling. 256 is the smallest length the checker
    // accepts, and the odd 1001 shows that chunks are not padded: the index then starts at 78076 +
    // 1001 + 6 = 79083.
    cap.logo.resize(n, 0);
    const Bytes b = WriteOri(cap);
    const auto chunks = Walk(b);
    ASSERT_EQ(Tags(chunks), (std::vector<uint16_t>{0xFFD0, 0xFFD8, 0xFFD7, 0xFFD5, 0xFFD9, 0xFFD3, 0xFFD2}));
    EXPECT_EQ(chunks[3].at, 78076);
    EXPECT_EQ(chunks[3].length, n);
    EXPECT_EQ(Bytes(b.begin() + 78082, b.begin() + 78082 + n), cap.logo);
    EXPECT_EQ(chunks[4].at, 78076 + static_cast<int64_t>(n) + 6);
    EXPECT_EQ(chunks[5].payload(), 84088 + static_cast<int64_t>(n) + 6);
    // Apart from the inserted chunk the file is the same.
    ASSERT_EQ(b.size(), plain.size() + n + 6);
    EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + 78076, b.begin()));
    // The size assertion above keeps the shifted range inside the longer file, since std::equal
    // does not check the end of its third argument.
    EXPECT_TRUE(std::equal(plain.begin() + 78076, plain.end(), b.begin() + 78076 + n + 6));
    EXPECT_EQ(CheckLikeReader(b), 0);
  }
}

TEST(OriWriter, RecordsStandAtTheirOffsets) {
  OriCapture cap = OriCapture::Make(4, 2);
  cap.header.compassValue = 12345;
  cap.lenses[24].relaFocus = 110000000;
  // Curve 1, sample 5 of the last lens. It is read back below at 1076 + 3080 * 24 + 8 + 1024 + 5 *
  // 8. The value lies within 0.5 to 10, so the checker still accepts the file.
  cap.vignets[24].SetCurveValue(1, 5, 2.5);
  const Bytes b = WriteOri(cap, {}, nullptr);
  EXPECT_EQ(I32(b, 8), 4);                        // deviceId
  EXPECT_EQ(I32(b, 8 + 8), 2024);                 // shootDateYear
  EXPECT_EQ(I32(b, 8 + 112), 2);                  // hdrMode
  EXPECT_EQ(I32(b, 8 + 236), 12345);              // compassValue
  EXPECT_EQ(I32(b, 8 + 48), I32(b, 8 + 64));      // one line length for every exposure
  // Exposure sets 0..2 at 40, 56, 72 and 3..5 at 184, 200, 216.
  const int setAt[6] = {40, 56, 72, 184, 200, 216};
  for (int e = 0; e < 6; ++e) {
    const OriExposure x = GetExposure(cap.header, e);
    EXPECT_EQ(I32(b, 8 + setAt[e]), x.shutterLines) << e;
    EXPECT_EQ(I32(b, 8 + setAt[e] + 8), 4800) << e;
    EXPECT_EQ(I32(b, 8 + setAt[e] + 12), 16) << e;
  }
  EXPECT_EQ(I32(b, 8 + 184), 16);
  EXPECT_EQ(I32(b, 8 + 216), 125);
  for (int r = 0; r < 25; ++r) {
    EXPECT_EQ(I16(b, 270 + 32 * r), r);
    EXPECT_EQ(I32(b, 1076 + 3080 * r), r);
    EXPECT_EQ(I32(b, 1076 + 3080 * r + 4), 64);
  }
  EXPECT_EQ(I32(b, 270 + 32 * 24 + 24), 110000000);
  EXPECT_EQ(F64(b, 1076 + 3080 * 24 + 8 + 1024 + 40), 2.5);
  EXPECT_EQ(CheckLikeReader(b), 0);
}

TEST(OriWriter, RangeChunkStandsBeforeTheIndex) {
  OriCapture cap = OriCapture::Make();
  cap.range = OriCapture::DefaultRange();
  const Bytes b = WriteOri(cap);
  const auto chunks = Walk(b);
  ASSERT_EQ(Tags(chunks), (std::vector<uint16_t>{0xFFD0, 0xFFD8, 0xFFD7, 0xFFD1, 0xFFD9, 0xFFD3, 0xFFD2}));
  EXPECT_EQ(chunks[3].at, 78076);
  EXPECT_EQ(chunks[3].length, 264u);
  EXPECT_EQ(chunks[4].at, 78076 + 270);
  EXPECT_EQ(CheckLikeReader(b), 0);
}

TEST(OriWriter, LidarChunkFollowsTheThumbnail) {
  OriCapture cap = OriCapture::Make(11, 2);
  cap.lidar = OriLidar::Make(333);
  // Element 3 of the header doubles is at byte 24 of the payload, where it is read back below. The
  // sample size is at byte 56 and the samples start at 60.
  cap.lidar->header[3] = -1.25;
  const Bytes b = WriteOri(cap);
  const auto chunks = Walk(b);
  ASSERT_EQ(chunks.back().tag, 0xFFD6);
  ASSERT_EQ(chunks[chunks.size() - 2].tag, 0xFFD2);
  const Chunk& l = chunks.back();
  EXPECT_EQ(l.length, 333u + 60);
  EXPECT_EQ(F64(b, l.payload() + 24), -1.25);
  uint32_t s = 0;
  EXPECT_TRUE(LidarLikeReader(b, &s));
  EXPECT_EQ(s, 333u);
  EXPECT_EQ(Bytes(b.begin() + l.payload() + 60, b.end()), cap.lidar->data);
}

TEST(OriWriter, ThreeLensFormHas36Positions) {
  for (int multiShoot : {0, 1}) {
    OriCapture cap = OriCapture::Make(10, 4, multiShoot);
    const Bytes b = WriteOri(cap);
    const auto chunks = Walk(b);
    ASSERT_EQ(Tags(chunks), (std::vector<uint16_t>{0xFFD0, 0xFFD8, 0xFFD7, 0xFFD9, 0xFFD3, 0xFFD2}));
    EXPECT_EQ(chunks[1].length, 96u);
    EXPECT_EQ(chunks[2].length, 9240u);
    // File type, then header, lens and vignetting chunks, each with its 6-byte head: 256 + 6, 3 *
    // 32 + 6 and 3 * 3080 + 6.
    EXPECT_EQ(chunks[3].at, 2 + 262 + 102 + 9246);
    EXPECT_EQ(chunks[3].length, 2u * 36 * 6 * 20);
    const int images = 30 + multiShoot;
    for (int k = 0; k < 2 * 36 * 6; ++k) {
      const int64_t a = chunks[3].payload() + 20 * k;
      EXPECT_EQ(I16(b, a), k / 216 + 1);
      EXPECT_EQ(I16(b, a + 2), (k % 216) / 6);
      // The index keeps all 36 positions even when fewer images exist. With 30 images, positions
      // 30 to 35 still have entries with their keys, but a size of 0.
      EXPECT_EQ(I32(b, a + 16) > 0, (k % 216) / 6 < images) << k;
    }
    EXPECT_EQ(CheckLikeReader(b), 0);
  }
}

TEST(OriWriter, FileAndTypeAndTruncation) {
  OriCapture cap = OriCapture::Make();
  cap.fileType = kOriFileTypeNoNetwork;
  OriLayout layout;
  const Bytes b = WriteOri(cap, {}, &layout);
  EXPECT_EQ(U16(b, 0), 0x73C2);
  EXPECT_EQ(layout.size, static_cast<int64_t>(b.size()));
  EXPECT_EQ(layout.index, 78076);
  EXPECT_EQ(layout.Payload(layout.data), 81088);

  const std::string path = ::testing::TempDir() + "ori_writer_test.dwo";
  ASSERT_TRUE(WriteOriFile(path, cap));
  std::ifstream f(path, std::ios::binary);
  EXPECT_EQ(Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()), b);
  std::remove(path.c_str());
  EXPECT_FALSE(WriteOriFile(::testing::TempDir() + "no/such/folder/x.ori", cap));

  // The cuts leave nothing, one byte less than the smallest accepted size, part of the index
  // chunk's head (78076 to 78082), and part of the frame data. Each must be a plain prefix of the
  // whole file.
  for (int64_t cut : {int64_t{0}, int64_t{287}, int64_t{78080}, layout.data + 1000}) {
    const Bytes t = WriteOri(cap, {OriFault::None, cut});
    ASSERT_EQ(static_cast<int64_t>(t.size()), cut);
    EXPECT_TRUE(std::equal(t.begin(), t.end(), b.begin()));
  }
  // Back to the ordinary type, as the checker would otherwise answer -3 for the longer cuts and
  // never reach the chunk tests.
  cap.fileType = kOriFileType;
  EXPECT_EQ(CheckLikeReader(WriteOri(cap, {OriFault::None, 287})), -2);
  // Offset 80000 is inside the index payload, which runs from 78082 to 81082, so the chunk's
  // length no longer fits.
  EXPECT_EQ(CheckLikeReader(WriteOri(cap, {OriFault::None, 80000})), -4);
  EXPECT_EQ(CheckLikeReader(WriteOri(cap, {OriFault::None, layout.data + 1000})), -4);
  // Everything up to the end of the frame data is there, and the check returns at that chunk, so a
  // missing thumbnail does not matter.
  EXPECT_EQ(CheckLikeReader(WriteOri(cap, {OriFault::None, layout.thumbnail})), 0);
}

// Every broken form gives the result the table promises, in the 25-lens and
// 3-lens forms, with a logo, range and LiDAR chunk present.
TEST(OriWriter, EachFaultHitsItsCheck) {
  std::set<std::string> names;
  for (int device : {2, 10}) {
    // The two devices also differ in mode, so each fault is tried with three exposures on 25
    // lenses and with six on the 3-lens form.
    OriCapture cap = OriCapture::Make(device, device == 2 ? 2 : 5);
    cap.logo = MakeTestJpeg(64, 48, 5);
    cap.range = OriCapture::DefaultRange();
    cap.lidar = OriLidar::Make(100);
    cap.ShuffleData(5);
    const Bytes valid = WriteOri(cap);
    uint32_t s = 0;
    ASSERT_EQ(CheckLikeReader(valid), 0);
    ASSERT_TRUE(LidarLikeReader(valid, &s));
    for (const OriFaultCase& c : OriFaultCases()) {
      const Bytes b = WriteOri(cap, {c.fault});
      EXPECT_NE(b, valid) << c.name;
      EXPECT_EQ(CheckLikeReader(b), c.readResult) << c.name << " device " << device;
      // Both faults concern a chunk behind the frame data, which CheckLikeReader never reaches, so
      // the LiDAR rule has to catch them.
      if (c.fault == OriFault::LidarSizePastChunk || c.fault == OriFault::LidarChunkTooShort) {
        EXPECT_FALSE(LidarLikeReader(b, &s)) << c.name;
      }
      OriFault back;
      ASSERT_TRUE(OriFaultFromName(c.name, &back));
      EXPECT_EQ(back, c.fault);
      EXPECT_STREQ(OriFaultName(c.fault), c.name);
      names.insert(c.name);
    }
  }
  // The set merges the two device rounds, so equal counts mean that no two faults share a name.
  EXPECT_EQ(names.size(), OriFaultCases().size());
  OriFault f;
  EXPECT_FALSE(OriFaultFromName("no-such-fault", &f));
}

// Faults whose optional chunk the capture lacks bring the chunk along.
TEST(OriWriter, OptionalChunkFaultsAddTheirChunk) {
  const OriCapture cap = OriCapture::Make();
  for (OriFault f : {OriFault::BadRange, OriFault::RangeTooShort, OriFault::LogoTooSmall}) {
    EXPECT_EQ(CheckLikeReader(WriteOri(cap, {f})), -4) << OriFaultName(f);
  }
  uint32_t s = 0;
  // A capture without the chunk also gives false, so the loop below first makes sure that the
  // chunk is present.
  EXPECT_FALSE(LidarLikeReader(WriteOri(cap), &s));
  for (OriFault f : {OriFault::LidarSizePastChunk, OriFault::LidarChunkTooShort}) {
    const Bytes b = WriteOri(cap, {f});
    EXPECT_TRUE(Find(Walk(b), 0xFFD6)) << OriFaultName(f);
    EXPECT_FALSE(LidarLikeReader(b, &s)) << OriFaultName(f);
    EXPECT_EQ(CheckLikeReader(b), 0) << OriFaultName(f);
  }
}

TEST(OriWriter, FrameSizesOverflowPast32Bits) {
  for (int hdrMode : {2, 5}) {
    const OriCapture cap = OriCapture::Make(2, hdrMode);
    OriLayout layout;
    const Bytes b = WriteOri(cap, {OriFault::FrameSizesOverflow}, &layout);
    const int64_t idx = layout.Payload(layout.index), n = U32(b, layout.index + 2) / 20;
    int64_t sum = 0;
    for (int64_t k = 0; k < n; ++k) {
      const int64_t size = I32(b, idx + 20 * k + 16);
      EXPECT_LE(size, 23970816);
      EXPECT_EQ(I32(b, idx + 20 * k + 12), 0);
      sum += size;
    }
    // Every entry is within its own limit; only the sum is too large. This is what requires a
    // 64-bit total.
    EXPECT_GT(sum, int64_t{1} << 31);
    // With room for it, a 32-bit total wraps to exactly the data's length.
    if (hdrMode == 5) {
      // Six exposures give 300 entries of at most 23970816 bytes, 7191244800 together, enough to
      // pass 2^32. The 150 entries of three exposures reach 3595622400 at most, which is past 2^31
      // but cannot wrap an unsigned total.
      EXPECT_EQ(static_cast<uint32_t>(sum), U32(b, layout.data + 2));
    }
  }
}

// Lets the shell take a path with spaces as one argument. The text must not contain a single quote
// itself.
std::string Quote(const std::string& s) { return "'" + s + "'"; }

TEST(MakeOri, WritesFramesFromAFolderAndFaults) {
  const fs::path dir = fs::path(::testing::TempDir()) / "make_ori_test";
  fs::remove_all(dir);
  fs::create_directories(dir / "frames");
  const Bytes half = MakeTestJpeg(48, 32, 1), full = MakeTestJpeg(64, 48, 2, 95);
  // The name gives kind, position and exposure, so this file is entry 0 and 2_24_2.jpg is entry 75
  // + 24 * 3 + 2 = 149. The temporary stream closes at the end of the statement, so the file is
  // complete before the tool runs.
  std::ofstream(dir / "frames" / "1_00_0.jpg", std::ios::binary)
      .write(reinterpret_cast<const char*>(half.data()), static_cast<std::streamsize>(half.size()));
  std::ofstream(dir / "frames" / "2_24_2.jpg", std::ios::binary)
      .write(reinterpret_cast<const char*>(full.data()), static_cast<std::streamsize>(full.size()));
  const std::string out = (dir / "x.ori").string();
  auto run = [&](const std::string& args) {
    return std::system((Quote(buildtree::kMakeOri) + " " + args + " > /dev/null 2>&1").c_str());
  };
  auto load = [&] {
    std::ifstream f(out, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  };

  ASSERT_EQ(run("--frames " + Quote((dir / "frames").string()) + " --shuffle 3 --range " + Quote(out)), 0);
  Bytes b = load();
  ASSERT_EQ(CheckLikeReader(b), 0);
  const auto chunks = Walk(b);
  const Chunk* index = Find(chunks, 0xFFD9);
  const Chunk* data = Find(chunks, 0xFFD3);
  ASSERT_TRUE(index && data && Find(chunks, 0xFFD1));
  // Goes through the entry's offset, since the tool was told to shuffle the data.
  auto frame = [&](int k) {
    const int64_t a = index->payload() + 20 * k, off = I32(b, a + 12), size = I32(b, a + 16);
    return Bytes(b.begin() + data->payload() + off, b.begin() + data->payload() + off + size);
  };
  EXPECT_EQ(frame(0), half);
  EXPECT_EQ(frame(149), full);
  // The folder has no file for this entry, so the default frame must fill it.
  EXPECT_EQ(frame(1), OriCapture::DefaultFrame(1, 0, 1));

  ASSERT_EQ(run("--fault month-high --device 10 --hdr-mode 4 " + Quote(out)), 0);
  b = load();
  EXPECT_EQ(I32(b, 8), 10);
  // Byte 12 of the header payload is the month. The fault sets it to 13, one past the last valid
  // value, hence the -4 below.
  EXPECT_EQ(I32(b, 8 + 12), 13);
  EXPECT_EQ(CheckLikeReader(b), -4);

  ASSERT_EQ(run("--no-network --truncate 1000 " + Quote(out)), 0);
  b = load();
  EXPECT_EQ(b.size(), 1000u);
  EXPECT_EQ(U16(b, 0), 0x73C2);

  // Unknown fault, missing folder and no output path must each show up as a non-zero exit status.
  EXPECT_NE(run("--fault no-such-fault " + Quote(out)), 0);
  EXPECT_NE(run("--frames " + Quote((dir / "missing").string()) + " " + Quote(out)), 0);
  EXPECT_NE(run(""), 0);
  fs::remove_all(dir);
}

}  // namespace
