// The Pro edition's full-size picture: logo cap, extended columns, and the
// PNG and JPEG files written from hand-built 16-bit panoramas.
#include <gtest/gtest.h>
#include <png.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "stitch/output/FullSizePanorama.h"
#include "stitch/output/FullSizePanoramaWriters.h"
#include "stitch/output/PanoMetadata.h"
#include "tests/support/PanoTestPyramid.h"

using namespace panotest;

namespace {

// A W x W/2 sphere with extend columns; red follows the row, green the
// column, blue is fixed.
struct Pano16 {
  int w, pw, ph;
  std::vector<uint16_t> samples;
  std::vector<double> sine, cosine;
  FullSizePanorama pano;

  Pano16(int width, int extendMode, int height = -1)
      : w(width), pw(width + (extendMode == 0 ? 0 : extendMode == 1 ? width / 8 : 3 * (width / 8))),
        ph(height < 0 ? width / 2 : height), samples(static_cast<size_t>(3) * pw * ph), sine(w), cosine(w) {
    for (int y = 0; y < ph; ++y)
      for (int x = 0; x < w; ++x) {
        uint16_t* p = At(x, y);
        p[0] = static_cast<uint16_t>(100 * y + 7);
        p[1] = static_cast<uint16_t>(50 * x + 3);
        p[2] = 4000;
      }
    for (int j = 0; j < w; ++j) {
      sine[j] = std::sin(2 * kPi * j / w);
      cosine[j] = std::cos(2 * kPi * j / w);
    }
    pano.samples = samples.data();
    pano.width = pw;
    pano.height = ph;
    pano.baseWidth = w;
    pano.pixelScale = 2 * kPi / w;
    pano.columnSine = sine.data();
    pano.columnCosine = cosine.data();
  }
  uint16_t* At(int x, int y) { return samples.data() + 3 * (static_cast<size_t>(y) * pw + x); }
};

// While it lives, no file of the process grows past the given size: a write
// past it fails (as on a full disk) instead of ending the process.
class FileSizeLimit {
public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &previous_);
    rlimit limit = previous_;
    limit.rlim_cur = bytes;
    previousAction_ = signal(SIGXFSZ, SIG_IGN);
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &previous_);
    signal(SIGXFSZ, previousAction_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
  rlimit previous_{};
  void (*previousAction_)(int) = nullptr;
};

TEST(FullSizePanorama, LogoCap) {
  // A uniform 20 x 20 logo: blue 10, green 20, red 30 (rows padded to 60 + 0).
  const std::vector<unsigned char> logo = [] {
    std::vector<unsigned char> l(60 * 20);
    for (size_t i = 0; i < l.size(); i += 3) { l[i] = 10; l[i + 1] = 20; l[i + 2] = 30; }
    return l;
  }();
  struct Case { double angle; int firstPainted; };  // -1: nothing painted
  const int w = 64;  // 32 rows, pi/32 per row
  // 1.5708 rad: the cap starts at colatitude 3 pi / 4, just inside row 24
  // (truncated to 23, as 1.5708 is a little over pi / 2).
  for (const Case& c : {Case{-1, -1}, Case{0, -1}, Case{1.5708, 23}}) {
    Pano16 p(w, 0);
    const std::vector<uint16_t> before = p.samples;
    p.pano.logo = logo.data();
    p.pano.logoWidth = p.pano.logoHeight = 20;
    PaintLogo16(p.pano, c.angle);
    for (int y = 0; y < p.ph; ++y) {
      const bool painted = c.firstPainted >= 0 && y >= c.firstPainted;
      for (int x = 0; x < w; ++x) {
        const uint16_t* s = p.At(x, y);
        if (painted) {
          ASSERT_EQ(s[0], 30 * 256) << c.angle << " " << x << "," << y;
          ASSERT_EQ(s[1], 20 * 256);
          ASSERT_EQ(s[2], 10 * 256);
        } else {
          ASSERT_EQ(0, std::memcmp(s, before.data() + (s - p.samples.data()), 6)) << c.angle << " " << x << "," << y;
        }
      }
    }
  }
}

TEST(FullSizePanorama, ExtendModes) {
  const int w = 64, q = 8;
  for (int mode : {0, 1, 2}) {
    Pano16 p(w, mode);
    const std::vector<uint16_t> before = p.samples;
    ExtendPanorama16(p.pano);
    if (mode == 0) {
      EXPECT_EQ(p.samples, before);
      continue;
    }
    for (int y = 0; y < p.ph; ++y)
      for (int x = 0; x < q; ++x) ASSERT_EQ(0, std::memcmp(p.At(w + x, y), p.At(x, y), 6)) << x << "," << y;
    if (mode == 1) continue;
    EXPECT_EQ(p.pw, w + 3 * q);
    const int n = 2 * q;
    for (int pass = 0; pass < 2; ++pass)
      for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
          const uint16_t* s = p.At(w + q + j, pass * n + i);
          const double d = std::hypot(i - q, j - q) * (kPi / 4) / q;
          if (d >= 0.249 * kPi) {
            ASSERT_EQ(s[0] + s[1] + s[2], 0) << pass << " " << i << "," << j;
            continue;
          }
          // Red follows the colatitude: d from the north pole, pi - d from
          // the south pole (the last row at the pole itself).
          const double row = std::min((pass == 0 ? d : kPi - d) * w / (2 * kPi), p.ph - 1.0);
          ASSERT_NEAR(s[0], 100 * row + 7, 1.0) << pass << " " << i << "," << j;
          ASSERT_EQ(s[2], 4000);
        }
    // Green follows the panorama column: around the north square's centre
    // (right, above, below) columns 3W/4, 0 and W/2; around the south
    // square's centre (right, above) 3W/4 and W/2.
    struct Azimuth { int j, i, column; };
    for (const Azimuth& a : {Azimuth{q + 2, q, 3 * w / 4}, Azimuth{q, q - 2, 0}, Azimuth{q, q + 2, w / 2},
                             Azimuth{q + 2, n + q, 3 * w / 4}, Azimuth{q, n + q - 2, w / 2}})
      EXPECT_NEAR(p.At(w + q + a.j, a.i)[1], 50 * a.column + 3, 1.0) << a.j << "," << a.i;
  }
}

TEST(FullSizePanorama, PoleSquaresOfAPartialSphereStayInside) {
  Pano16 p(64, 2, 20);  // 20 rows instead of 32: the south square does not fit
  ExtendPanorama16(p.pano);  // ASan reports any write past the rows
  EXPECT_NE(p.At(64 + 8 + 8, 8)[0], 0);  // the north pole is shown
}

std::vector<uint16_t> ReadPng16(const std::string& path, int* w, int* h) {
  std::vector<uint16_t> out;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return out;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png)) == 0) {
    png_init_io(png, f);
    png_read_png(png, info, PNG_TRANSFORM_SWAP_ENDIAN, nullptr);
    *w = static_cast<int>(png_get_image_width(png, info));
    *h = static_cast<int>(png_get_image_height(png, info));
    if (png_get_bit_depth(png, info) == 16 && png_get_color_type(png, info) == PNG_COLOR_TYPE_RGB) {
      png_bytepp rows = png_get_rows(png, info);
      out.resize(static_cast<size_t>(3) * *w * *h);
      for (int y = 0; y < *h; ++y) std::memcpy(&out[3 * static_cast<size_t>(y) * *w], rows[y], 6 * static_cast<size_t>(*w));
    }
  }
  png_destroy_read_struct(&png, &info, nullptr);
  std::fclose(f);
  return out;
}

TEST(FullSizePanorama, PngReadsBackEqual) {
  Pano16 p(48, 1);
  p.At(5, 3)[1] = 65535;
  const std::string path = TempPath("full16.png");
  ASSERT_TRUE(WritePanoramaPng16(path, p.pw, p.ph, p.samples.data()));
  int w = 0, h = 0;
  EXPECT_EQ(ReadPng16(path, &w, &h), p.samples);
  EXPECT_EQ(w, p.pw);
  EXPECT_EQ(h, p.ph);
  EXPECT_FALSE(Exists(TempPath("full16.tmp")));
  EXPECT_FALSE(WritePanoramaPng16(TempPath("no/such/folder.png"), p.pw, p.ph, p.samples.data()));
  // Labelled as what the samples are: display-encoded (the JPEG's bytes are
  // the same values shifted by 8), so the sRGB chunk and its gAMA, not a
  // linear gamma.
  std::FILE* f = std::fopen(path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_init_io(png, f);
  png_read_info(png, info);
  int intent = -1;
  double gamma = 0;
  EXPECT_EQ(png_get_sRGB(png, info, &intent), PNG_INFO_sRGB);
  EXPECT_EQ(png_get_gAMA(png, info, &gamma), PNG_INFO_gAMA);
  EXPECT_NEAR(gamma, 0.45455, 1e-5);
  png_destroy_read_struct(&png, &info, nullptr);
  std::fclose(f);
}

TEST(FullSizePanorama, JpegCarriesExifAndXmpAndThePixels) {
  for (int fullChroma : {0, 1}) {
    Pano16 p(64, 2);
    ExtendPanorama16(p.pano);
    std::vector<uint16_t> expected = p.samples;
    const TagRawImageInfo header = TestHeader();
    const std::string path = TempPath("full16.jpg");
    ASSERT_TRUE(WritePanoramaJpg16(path, p.pw, p.ph, p.samples.data(), header, fullChroma, 95));
    const Bytes file = ReadFile(path);
    ASSERT_GT(file.size(), 4u + kExifBytesPlain + kXmpBytes);
    EXPECT_EQ(file[0], 0xFF);
    EXPECT_EQ(file[1], 0xD8);
    // The EXIF segment right behind the start marker, then the XMP packet.
    EXPECT_EQ(file[2], 0xFF);
    EXPECT_EQ(file[3], 0xE1);
    EXPECT_EQ(std::memcmp(&file[6], "Exif", 4), 0);
    const size_t xmpAt = 4 + (file[4] << 8 | file[5]);
    ASSERT_LT(xmpAt + 40, file.size());
    EXPECT_EQ(file[xmpAt], 0xFF);
    EXPECT_EQ(file[xmpAt + 1], 0xE1);
    EXPECT_EQ(std::memcmp(&file[xmpAt + 4], "http://ns.adobe.com/xap/1.0/", 28), 0);
    int w = 0, h = 0, sub = -1;
    const Bytes bgr = DecodeBgr(file.data(), file.size(), &w, &h, &sub);
    ASSERT_EQ(w, p.pw);
    ASSERT_EQ(h, p.ph);
    EXPECT_EQ(sub, fullChroma ? TJSAMP_444 : TJSAMP_420);
    double error = 0;
    for (size_t i = 0; i < static_cast<size_t>(w) * h; ++i)
      for (int c = 0; c < 3; ++c) {
        const int want = std::min(255, (expected[3 * i + 2 - c] + 128) >> 8);
        error += std::abs(bgr[3 * i + c] - want);
      }
    EXPECT_LT(error / (3.0 * w * h), 2.0) << fullChroma;
  }
  Pano16 p(16, 0);
  EXPECT_FALSE(WritePanoramaJpg16(TempPath("no/such/folder.jpg"), p.pw, p.ph, p.samples.data(), TestHeader(), 0, 90));
}

TEST(FullSizePanorama, JobWritesThePictureBesideTheHeaderFile) {
  std::unique_ptr<TestPano> owner = MakeTestPano(26, 1000, 333, 0.45, TJSAMP_420);
  TestPano& pano = *owner;
  Pano16 p(64, 0);
  pano.pyramid.fullSize = &p.pano;
  struct Case { int format; const char* suffix; };
  for (const Case& c : {Case{1, ".png"}, Case{0, ".jpg"}}) {
    const std::string base = TempPath("job16");
    SetWriterContext(base + ".pno");
    StitchContext::Instance()->outputFormat = c.format;
    p.samples.assign(p.samples.size(), 1000);
    EXPECT_EQ(WritePanoramaFilesFor(pano.pyramid, true), 0) << c.suffix;
    EXPECT_TRUE(Exists(base + c.suffix));
    EXPECT_TRUE(Exists(base + ".inf"));
    std::remove((base + c.suffix).c_str());
    std::remove((base + ".inf").c_str());
  }
  // The picture and its header file go together. A picture that cannot be
  // written (a folder holds its name) fails the job before the header: an
  // older header of the name stays as it was. A header that cannot be
  // written (a folder holds its name, or the disk takes the picture but not
  // the header: a file-size limit between their sizes) takes the new
  // picture away again, and any older header with it. The job fails with
  // the writer's code for the file that failed.
  const struct {
    const char* what;
    const char* blocked;  // the suffix a folder holds, or none
    bool olderPair;       // a pair of the name written before
    int result;
    bool olderInfStays;
  } failures[] = {
      {"picture blocked", ".png", true, kPanoCannotCreate, true},
      {"header blocked", ".inf", false, kPanoWrittenShort, false},
      {"header past a file-size limit", nullptr, true, kPanoWrittenShort, false},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.what);
    const std::string base = TempPath("job16bad");
    SetWriterContext(base + ".pno");
    StitchContext::Instance()->outputFormat = 1;
    p.samples.assign(p.samples.size(), 1000);
    uintmax_t pictureBytes = 0, headerBytes = 0;
    if (f.olderPair) {
      ASSERT_EQ(WritePanoramaFilesFor(pano.pyramid, true), 0);
      pictureBytes = std::filesystem::file_size(base + ".png");
      headerBytes = std::filesystem::file_size(base + ".inf");
      ASSERT_LT(pictureBytes, headerBytes);
    }
    if (f.blocked) {
      std::remove((base + f.blocked).c_str());
      ASSERT_EQ(mkdir((base + f.blocked).c_str(), 0755), 0);
      EXPECT_EQ(WritePanoramaFilesFor(pano.pyramid, true), f.result);
    } else {
      FileSizeLimit limit((pictureBytes + headerBytes) / 2);
      EXPECT_EQ(WritePanoramaFilesFor(pano.pyramid, true), f.result);
    }
    for (const char* suffix : {".png", ".inf", ".tmp"}) {
      if (f.blocked && std::string(suffix) == f.blocked) continue;
      const bool left = std::string(suffix) == ".inf" && f.olderInfStays;
      EXPECT_EQ(Exists(base + suffix), left) << suffix;
    }
    if (f.blocked) rmdir((base + f.blocked).c_str());
    std::remove((base + ".inf").c_str());
  }
}

}  // namespace
