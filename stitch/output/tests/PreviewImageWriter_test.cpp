// The per-lens preview JPEGs: size and turn by lens count and lens, colours
// through the tone tables and the colour matrix.
#include "stitch/output/PreviewImageWriter.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "stitch/core/StitchContext.h"
#include "stitch/output/JpegCodec.h"

namespace {

constexpr int kPreviewImageWriterW = 1632, kPreviewImageWriterH = 1224;

// Gives an empty vector when the file cannot be opened; the missing-folder test counts on that to
// show that no picture was written.
std::vector<unsigned char> PreviewImageWriterReadFile(const std::string& path) {
  std::vector<unsigned char> bytes;
  if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
    unsigned char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
    std::fclose(f);
  }
  return bytes;
}

struct Decoded {
  int width = 0, height = 0;
  std::vector<unsigned char> pixels;  // blue, green, red; top row first
  const unsigned char* At(int x, int top) const { return &pixels[3 * (static_cast<size_t>(top) * width + x)]; }
};

// Gives a size of 0 x 0 when the header is not accepted or the decoder fails, so the size checks
// in the test stop before At reads pixels that were not decoded.
Decoded Decode(const std::vector<unsigned char>& jpeg) {
  Decoded d;
  const JpgHeader header = ReadJpgHeader(jpeg.data(), static_cast<int>(jpeg.size()));
  if (!header.ok) return d;
  d.width = header.width;
  d.height = header.height;
  d.pixels.resize(static_cast<size_t>(3) * d.width * d.height);
  std::vector<unsigned char> yuv(static_cast<size_t>(3) * d.width * d.height);
  if (DecodeJpgBuf(d.pixels.data(), yuv.data(), jpeg.data(), static_cast<int>(jpeg.size()), d.width, d.height, 0,
                   yuv.size()) < 0)
    d.width = d.height = 0;
  return d;
}

class PreviewImages : public ::testing::Test {
protected:
  void SetUp() override {
    // Named after the running test so that tests do not touch each other's pictures. The closing
    // slash is needed because file names are appended directly.
    folder_ = ::testing::TempDir() + "previews_" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name() + "/";
    // Clearing first keeps a picture left by an earlier run from being read as this run's result.
    std::system(("rm -rf '" + folder_ + "' && mkdir -p '" + folder_ + "'").c_str());
    // Planes (row 0 at the bottom): blue bright in the bottom-left quarter,
    // red bright in the top-right quarter, green even.
    image_.assign(static_cast<size_t>(3) * kPreviewImageWriterW * kPreviewImageWriterH, 0);
    for (int r = 0; r < kPreviewImageWriterH; ++r)
      for (int c = 0; c < kPreviewImageWriterW; ++c) {
        const size_t at = static_cast<size_t>(r) * kPreviewImageWriterW + c;
        image_[at] = r < kPreviewImageWriterH / 2 && c < kPreviewImageWriterW / 2 ? 200 : 30;
        image_[kPreviewImageWriterW * kPreviewImageWriterH + at] = 100;
        image_[2 * kPreviewImageWriterW * kPreviewImageWriterH + at] = r >= kPreviewImageWriterH / 2 && c >= kPreviewImageWriterW / 2 ? 200 : 30;
      }
    // Tone code v x 256 decodes to v x 256; linear light encodes to itself
    // up to 65,280.
    decode_.resize(65536);
    for (int v = 0; v < 65536; ++v) decode_[v] = v;
    encode_.resize(1 << 20);
    // The table reaches past 16 bits because scaled light does: 200 becomes 51,200, then about
    // 86,892 after the factor 55,611 / 32,768, and that entry holds 65,280, which is 255 x 256.
    for (int e = 0; e < (1 << 20); ++e) encode_[e] = static_cast<uint16_t>(e < 65280 ? e : 65280);
    // Rows give blue, green, red from red, green, blue.
    const int identity[3][3] = {{0, 0, 256}, {0, 256, 0}, {256, 0, 0}};
    // The matrix reaches the writer through the shared context and not as an argument, so it has
    // to be set before the first Write.
    std::memcpy(StitchContext::Instance()->colorMatrix, identity, sizeof identity);
  }
  void TearDown() override {
    StitchContext::Free();
    std::system(("rm -rf '" + folder_ + "'").c_str());
  }

  // Writes one lens's picture and reads it back by name, such as IMG_02.jph for lens 2. The check
  // is EXPECT_TRUE because a fatal ASSERT needs a function that returns void.
  Decoded Write(int lens, int lensCount) {
    EXPECT_TRUE(WritePreviewImage(lens, lensCount, image_.data(), decode_.data(), encode_.data(), folder_.c_str()));
    char name[16];
    std::snprintf(name, sizeof name, "IMG_%02d.jph", lens);
    return Decode(PreviewImageWriterReadFile(folder_ + name));
  }

  std::string folder_;
  std::vector<unsigned char> image_;
  std::vector<int32_t> decode_;
  std::vector<uint16_t> encode_;
};

// Where the bright blue and red quarters land: picture corners as
// (blue corner, red corner), each one of "top-left", "top-right",
// "bottom-left", "bottom-right".
struct TurnCase {
  int lens, lensCount;
  int width, height;
  const char* blue;
  const char* red;
};

// Every picture is decoded before the next is written, which matters because lens 0 comes up with
// 25 and with 30 lenses and both go to IMG_00.jph. The last case swaps width and height and turns
// clockwise: the bottom-left quarter moves to the top left, the top-right one to the bottom right.
TEST_F(PreviewImages, SizeAndTurnFollowTheLensAndTheLensCount) {
  const TurnCase cases[] = {
      {0, 25, kPreviewImageWriterW, kPreviewImageWriterH, "bottom-left", "top-right"},   // mounted upright
      {24, 25, kPreviewImageWriterW, kPreviewImageWriterH, "bottom-left", "top-right"},
      {2, 25, kPreviewImageWriterW, kPreviewImageWriterH, "top-right", "bottom-left"},   // upside down: half a turn
      {22, 25, kPreviewImageWriterW, kPreviewImageWriterH, "top-right", "bottom-left"},
      {0, 30, kPreviewImageWriterH, kPreviewImageWriterW, "top-left", "bottom-right"},   // a quarter turn
  };
  for (const TurnCase& c : cases) {
    const Decoded d = Write(c.lens, c.lensCount);
    ASSERT_EQ(d.width, c.width) << c.lens << "/" << c.lensCount;
    ASSERT_EQ(d.height, c.height) << c.lens << "/" << c.lensCount;
    // Samples an eighth of the picture in from its edges, such as x = 204 or 1,428 for a width of
    // 1,632, far from the middle lines where the quarters meet and JPEG compression mixes their
    // colours.
    auto corner = [&](const std::string& name) {
      const int x = name.find("left") != std::string::npos ? d.width / 8 : d.width - d.width / 8;
      const int top = name.find("top") != std::string::npos ? d.height / 8 : d.height - d.height / 8;
      return d.At(x, top);
    };
    for (const char* name : {"top-left", "top-right", "bottom-left", "bottom-right"}) {
      const unsigned char* p = corner(name);
      // 200 -> 51,200 x 55,611 / 32,768 (past 65,280): 255; 30 -> 50; green 100 -> 150.
      EXPECT_NEAR(p[0], std::string(name) == c.blue ? 255 : 50, 3) << c.lens << "/" << c.lensCount << " " << name;
      EXPECT_NEAR(p[1], 150, 3) << c.lens << "/" << c.lensCount << " " << name;
      EXPECT_NEAR(p[2], std::string(name) == c.red ? 255 : 51, 3) << c.lens << "/" << c.lensCount << " " << name;
    }
  }
  EXPECT_EQ(std::fopen((folder_ + "IMG_00.tmp").c_str(), "rb"), nullptr);
}

// SetUp makes folder_ but not missing/ inside it, so there is nowhere to put lens 3's picture and
// the call must return false.
TEST_F(PreviewImages, MissingFolderWritesNothing) {
  EXPECT_FALSE(WritePreviewImage(3, 25, image_.data(), decode_.data(), encode_.data(),
                                 (folder_ + "missing/").c_str()));
  EXPECT_TRUE(PreviewImageWriterReadFile(folder_ + "missing/IMG_03.jph").empty());
}

}  // namespace
