// DNG files of the Pro panorama and of single frames, read back with libtiff
// and opened by a raw decoder's identify tool.
#include "stitch/output/DngWriter.h"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "stitch/core/ColorProcessParams.h"
#include "stitch/core/LensModel.h"
#include "stitch/core/RawFileReader.h"
#include "stitch/core/StitchStatus.h"
#include "stitch/core/StitchContext.h"
#include "stitch/output/FullSizePanoramaWriters.h"
#include "stitch/output/LensSideExports.h"
#include "tests/support/CaptureFixtures.h"
#include "tests/support/OriWriter.h"

namespace {

// A path counts as existing when it can be opened for reading. The tests use this mostly to show
// that a file is absent, such as the .tmp name after a write.
bool DngWriterExists(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f) std::fclose(f);
  return f != nullptr;
}

// The structure is zeroed first, so a field that is not set below reads as 0 in every test and the
// expected tags depend only on the values given here.
TagRawImageInfo Header() {
  TagRawImageInfo h;
  std::memset(&h, 0, sizeof h);
  h.shootDateYear = 2026;
  h.shootDateMon = 3;
  h.shootDateDay = 4;
  h.shootTimeHour = 5;
  h.shootTimeMin = 6;
  h.shootTimeSec = 7;
  // The six records differ in their first value, 100 to 600, so the exposure time read back tells
  // which record was used: record 1 gives 200 and record 4 gives 500.
  for (int e = 0; e < 6; ++e) SetExposure(h, e, {100 * (e + 1), 2000, 1200, 16 * (e + 1)});
  h.latitude = -337654321;   // 33 deg 45' 55.56" S
  h.longitude = 1512345678;  // 151 deg 14' 4.44" E
  // Read back from the EXIF directory as a bias of -1.0, so one unit is a third of a stop.
  h.evBiasMode = -3;
  h.isoMode = 1;
  return h;
}

// Closes the file on every way out of a test, including the early return of a failed ASSERT. A
// failed open leaves tif null, so each test checks it before the first libtiff call.
struct Tiff {
  TIFF* tif;
  explicit Tiff(const std::string& path) : tif(TIFFOpen(path.c_str(), "r")) {}
  ~Tiff() {
    if (tif) TIFFClose(tif);
  }
};

// The preview pixel as the file format documents it, computed here from the
// tone table and a matrix.
std::array<int, 3> PreviewPixel(const int mean[3], const int m[3][3]) {
  std::array<int, 3> rgb{};
  for (int k = 0; k < 3; ++k) {
    // The matrix is in units of 1/256, so adding 128 before the shift by 8 rounds to nearest. The
    // 64-bit products keep large coefficients from overflowing.
    int64_t e = (int64_t{m[k][0]} * mean[0] + int64_t{m[k][1]} * mean[1] + int64_t{m[k][2]} * mean[2] + 128) >> 8;
    // Negative coefficients can push the sum below 0, and a full-scale mean comes out as 16384,
    // one past the last index of the table, so both ends are clamped before the lookup.
    e = std::min<int64_t>(std::max<int64_t>(e, 0), 16383);
    // Row 0 of the matrix makes blue and the file stores red first, hence 2 - k. The shift by 6
    // brings the 14-bit table value to a byte: the highest entry, 16338, becomes 255.
    rgb[2 - k] = DngToneTable()[e] >> 6;
  }
  return rgb;
}

// Linear 16-bit samples of an 8-bit pixel: the default colour set-up's
// inverse tone curve and Q14 matrix, less the black level, within 0..65,280.
struct ColorProcessParamsForTest {
  ColorProcessParams params;
  int Sample(int k, int red, int green, int blue) const {
    const int64_t r = params.inverseCurve[red], g = params.inverseCurve[green], b = params.inverseCurve[blue];
    const auto& n = params.inverseColorMatrix;
    // A Q14 product shifted by 10 instead of 14 stays 16 times larger than the curve's own scale,
    // and 512 rounds it. The black level of 896 is taken off at that larger scale.
    const int64_t v = ((n[k][0] * r + n[k][1] * g + n[k][2] * b + 512) >> 10) - 896;
    // The upper limit leaves room for the one that the writer adds to each sample: 65280 + 1 still
    // fits in 16 bits, so the comparison in the lens test needs no case for saturation.
    return static_cast<int>(std::min<int64_t>(std::max<int64_t>(v, 0), 65280));
  }
};

// Gives each test an empty folder named after it, so files of one test cannot satisfy or upset the
// checks of another.
class DngFiles : public ::testing::Test {
protected:
  void SetUp() override {
    // The trailing slash matters, because the tests append file names directly to folder_.
    folder_ = ::testing::TempDir() + "dng_" + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "/";
    // Removing the folder first clears what an earlier run left behind if it ended before
    // TearDown.
    std::system(("rm -rf '" + folder_ + "' && mkdir -p '" + folder_ + "'").c_str());
  }
  void TearDown() override { std::system(("rm -rf '" + folder_ + "'").c_str()); }
  std::string folder_;
};

TEST(DngToneTable, RisesThroughTheCurvePoints) {
  const uint16_t* t = DngToneTable();
  EXPECT_EQ(t[0], 0);
  EXPECT_EQ(t[16], 0);                                   // t[1] = 0
  // Curve point n sits at index 16 * n, and its value is scaled by 16384 and rounded: 0.0061 *
  // 16384 = 99.94 gives 100, and 0.9086 * 16384 = 14886.5 gives 14887.
  EXPECT_EQ(t[32], 100);                                 // t[2] = 0.0061
  EXPECT_EQ(t[16 * 5], 483);                             // t[5] = 0.0295
  EXPECT_EQ(t[16 * 256], 12216);                         // 0.7456
  EXPECT_EQ(t[16 * 512], 14887);                         // 0.9086
  EXPECT_EQ(t[16 * 768], 15955);                         // 0.9738
  EXPECT_EQ(t[16 * 1022], 16328);                        // 0.9966
  // Index 16383 is 15 entries beyond the last curve point at 16 * 1023 = 16368, so no following
  // point exists to interpolate towards.
  EXPECT_EQ(t[16383], 16338);                            // past t[1023], along the last step
  // Equal neighbours are allowed, since the table is flat at 0 between its first two points.
  for (int i = 1; i < 16384; ++i) ASSERT_GE(t[i], t[i - 1]) << i;
}

TEST_F(DngFiles, PanoramaHoldsPreviewLinearRawExifAndGps) {
  const int w = 96, h = 48;
  std::vector<uint16_t> samples(static_cast<size_t>(3) * w * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint16_t* p = &samples[3 * (static_cast<size_t>(y) * w + x)];
      // The gradients stay within 16 bits: 1300 * 47 = 61100 here and 600 * 95 = 57000 in the next
      // channel.
      p[0] = static_cast<uint16_t>(1300 * y);
      p[1] = static_cast<uint16_t>(600 * x);
      // One sample at the top of the range tests the saturation of the raw picture. Its position
      // is not a multiple of 4, so the preview never samples it.
      p[2] = x == 5 && y == 7 ? 65535 : 20000;
    }
  // Expected values are computed from this copy, so they hold even if the writer changes the
  // buffer it is given.
  const std::vector<uint16_t> original = samples;
  const TagRawImageInfo header = Header();
  const int gains[3] = {16384, 20480, 32768};  // blue, green, red
  // Each row adds up to 256, which keeps a grey pixel grey. The rows differ from one another, so
  // swapped rows or columns would show in the preview.
  const int matrix[3][3] = {{-10, 30, 236}, {20, 220, 16}, {250, 10, -4}};  // rows blue, green, red
  const std::string path = folder_ + "pano.dng";
  ASSERT_TRUE(WritePanoramaDng(path, w, h, samples.data(), header, gains, matrix));
  // After a successful write only the final name may remain.
  EXPECT_FALSE(DngWriterExists(folder_ + "pano.tmp"));

  Tiff file(path);
  ASSERT_NE(file.tif, nullptr);
  TIFF* tif = file.tif;
  uint32_t pw = 0, ph = 0, subfile = 0;
  uint16_t bits = 0, spp = 0, photometric = 0, illuminant = 0;
  ASSERT_TRUE(TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &pw));
  ASSERT_TRUE(TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &ph));
  // The first directory holds the preview, a sixteenth of the picture each way: 96 / 16 = 6 and 48
  // / 16 = 3.
  EXPECT_EQ(pw, 6u);
  EXPECT_EQ(ph, 3u);
  ASSERT_TRUE(TIFFGetField(tif, TIFFTAG_SUBFILETYPE, &subfile));
  EXPECT_EQ(subfile, 1u);
  TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetField(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
  EXPECT_EQ(bits, 8);
  EXPECT_EQ(spp, 3);
  EXPECT_EQ(photometric, PHOTOMETRIC_RGB);
  char *make = nullptr, *model = nullptr, *software = nullptr, *date = nullptr, *unique = nullptr;
  ASSERT_TRUE(TIFFGetField(tif, TIFFTAG_MAKE, &make));
  ASSERT_TRUE(TIFFGetField(tif, TIFFTAG_MODEL, &model));
  ASSERT_TRUE(TIFFGetField(tif, TIFFTAG_SOFTWARE, &software));
  ASSERT_TRUE(TIFFGetField(tif, TIFFTAG_DATETIME, &date));
  ASSERT_TRUE(TIFFGetField(tif, TIFFTAG_UNIQUECAMERAMODEL, &unique));
  EXPECT_STREQ(make, "Torvan");
  EXPECT_STREQ(model, "Torvan");
  EXPECT_STREQ(software, "Torvan Kestrio");
  EXPECT_STREQ(date, "2026:03:04 05:06:07");
  EXPECT_STREQ(unique, "Torvan Oxa Q");
  uint8_t* version = nullptr;
  ASSERT_TRUE(TIFFGetField(tif, TIFFTAG_DNGVERSION, &version));
  EXPECT_EQ(std::vector<int>(version, version + 4), std::vector<int>({1, 1, 0, 0}));
  uint16_t count = 0;
  float* values = nullptr;
  ASSERT_TRUE(TIFFGetField(tif, TIFFTAG_COLORMATRIX1, &count, &values));
  ASSERT_EQ(count, 9);
  EXPECT_FLOAT_EQ(values[0], 1.69267f);
  EXPECT_FLOAT_EQ(values[8], 1.04934f);
  ASSERT_TRUE(TIFFGetField(tif, TIFFTAG_ASSHOTNEUTRAL, &count, &values));
  ASSERT_EQ(count, 3);
  // Neutral values are stored red first, the reverse of the gains array: 16384 / 32768 = 0.5,
  // 16384 / 20480 = 0.8 and 16384 / 16384 = 1.
  EXPECT_FLOAT_EQ(values[0], 0.5f);  // 16384 / red gain
  EXPECT_FLOAT_EQ(values[1], 0.8f);
  EXPECT_FLOAT_EQ(values[2], 1.0f);
  ASSERT_TRUE(TIFFGetField(tif, TIFFTAG_CALIBRATIONILLUMINANT1, &illuminant));
  EXPECT_EQ(illuminant, 23);
  uint32_t xmpSize = 0;
  const char* xmp = nullptr;
  ASSERT_TRUE(TIFFGetField(tif, TIFFTAG_XMLPACKET, &xmpSize, &xmp));
  EXPECT_EQ(xmpSize, 3656u);
  EXPECT_EQ(std::string(xmp, 9), "<?xpacket");

  // Preview: 4 x 4 samples of each 16 x 16 block, the job's matrix, the tone table.
  std::vector<uint8_t> row(3 * pw);
  // The preview rows must be read before the EXIF and GPS directories, because TIFFReadScanline
  // works on whichever directory is current.
  for (uint32_t y = 0; y < ph; ++y) {
    ASSERT_EQ(TIFFReadScanline(tif, row.data(), y, 0), 1);
    for (uint32_t x = 0; x < pw; ++x) {
      int mean[3] = {0, 0, 0};
      for (int j = 0; j < 4; ++j)
        for (int i = 0; i < 4; ++i)
          for (int c = 0; c < 3; ++c) mean[c] += original[3 * ((16 * y + 4 * j) * w + 16 * x + 4 * i) + c];
      // Sixteen samples are summed, so the shift by 6 divides by 16 for the mean and by 4 more to
      // reach the 14-bit scale of the tone table. A constant 20000 gives (320000 + 32) >> 6 =
      // 5000.
      for (int c = 0; c < 3; ++c) mean[c] = (mean[c] + 32) >> 6;
      const std::array<int, 3> expected = PreviewPixel(mean, matrix);
      for (int c = 0; c < 3; ++c) ASSERT_EQ(row[3 * x + c], expected[c]) << x << "," << y << " channel " << c;
    }
  }

  // EXIF of the selected record (three exposures, no selection: record 1).
  uint64_t exifOffset = 0, gpsOffset = 0;
  // All three offsets are fetched while the main directory is still current, as the reads below
  // replace it.
  ASSERT_TRUE(TIFFGetField(tif, TIFFTAG_EXIFIFD, &exifOffset));
  ASSERT_TRUE(TIFFGetField(tif, TIFFTAG_GPSIFD, &gpsOffset));
  uint64_t* subOffsets = nullptr;
  ASSERT_TRUE(TIFFGetField(tif, TIFFTAG_SUBIFD, &count, &subOffsets));
  ASSERT_EQ(count, 1);
  // Copied by value because libtiff owns the array behind subOffsets and may release it when
  // another directory is read.
  const uint64_t subOffset = subOffsets[0];

  ASSERT_TRUE(TIFFReadEXIFDirectory(tif, exifOffset));
  float number = 0;
  uint16_t isoCount = 0, program = 0, flash = 0, focal35 = 0;
  uint16_t* iso = nullptr;
  ASSERT_TRUE(TIFFGetField(tif, EXIFTAG_EXPOSURETIME, &number));
  // Record 1 holds 200 and 1200, which makes 200 * 1200 * 8.333333e-9 = 0.002 seconds.
  EXPECT_NEAR(number, 200 * 1200 * 8.333333e-9, 1e-7);
  ASSERT_TRUE(TIFFGetField(tif, EXIFTAG_ISOSPEEDRATINGS, &isoCount, &iso));
  EXPECT_EQ(iso[0], 200);
  ASSERT_TRUE(TIFFGetField(tif, EXIFTAG_EXPOSUREPROGRAM, &program));
  EXPECT_EQ(program, 2);
  ASSERT_TRUE(TIFFGetField(tif, EXIFTAG_FLASH, &flash));
  EXPECT_EQ(flash, 32);
  ASSERT_TRUE(TIFFGetField(tif, EXIFTAG_FOCALLENGTHIN35MMFILM, &focal35));
  EXPECT_EQ(focal35, 29);
  ASSERT_TRUE(TIFFGetField(tif, EXIFTAG_FNUMBER, &number));
  EXPECT_NEAR(number, 2.2, 1e-6);
  ASSERT_TRUE(TIFFGetField(tif, EXIFTAG_EXPOSUREBIASVALUE, &number));
  EXPECT_NEAR(number, -1.0, 1e-6);
  ASSERT_TRUE(TIFFGetField(tif, EXIFTAG_DATETIMEORIGINAL, &date));
  EXPECT_STREQ(date, "2026:03:04 05:06:07");

  ASSERT_TRUE(TIFFReadGPSDirectory(tif, gpsOffset));
  char* ref = nullptr;
  double* angles = nullptr;
  ASSERT_TRUE(TIFFGetField(tif, GPSTAG_LATITUDEREF, &ref));
  EXPECT_STREQ(ref, "S");
  ASSERT_TRUE(TIFFGetField(tif, GPSTAG_LATITUDE, &angles));
  // The sign goes into the reference letter and the seconds are rounded to whole numbers: 55.56
  // becomes 56 here, while 4.44 becomes 4 in the longitude. Plain truncation would fail this line.
  EXPECT_EQ(std::vector<double>(angles, angles + 3), std::vector<double>({33, 45, 56}));
  ASSERT_TRUE(TIFFGetField(tif, GPSTAG_LONGITUDEREF, &ref));
  EXPECT_STREQ(ref, "E");
  ASSERT_TRUE(TIFFGetField(tif, GPSTAG_LONGITUDE, &angles));
  EXPECT_EQ(std::vector<double>(angles, angles + 3), std::vector<double>({151, 14, 4}));
  ASSERT_TRUE(TIFFGetField(tif, GPSTAG_TIMESTAMP, &angles));
  EXPECT_EQ(std::vector<double>(angles, angles + 3), std::vector<double>({5, 6, 7}));
  ASSERT_TRUE(TIFFGetField(tif, GPSTAG_DATESTAMP, &ref));
  EXPECT_STREQ(ref, "2026-03-04");

  // The linear-raw picture: every sample raised by one, never past 65,535.
  ASSERT_TRUE(TIFFSetSubDirectory(tif, subOffset));
  // From here on the same variables describe the full picture, not the preview.
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &pw);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &ph);
  TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
  EXPECT_EQ(pw, static_cast<uint32_t>(w));
  EXPECT_EQ(ph, static_cast<uint32_t>(h));
  EXPECT_EQ(bits, 16);
  EXPECT_EQ(photometric, 34892);
  std::vector<uint16_t> line(3 * w);
  for (int y = 0; y < h; ++y) {
    ASSERT_EQ(TIFFReadScanline(tif, line.data(), static_cast<uint32_t>(y), 0), 1);
    for (int i = 0; i < 3 * w; ++i) {
      const uint16_t before = original[static_cast<size_t>(y) * 3 * w + i];
      // 65535 has to stay as it is, since adding one in 16 bits would wrap it to 0 and turn the
      // brightest sample black.
      ASSERT_EQ(line[i], before == 65535 ? 65535 : before + 1) << y << " " << i;
    }
  }

  // A raw decoder recognises the file.
  const std::string identify = "raw-identify '" + path + "' > '" + folder_ + "identify.txt' 2>&1";
  // The tool must be on the search path: if the shell cannot find it, the status is not zero and
  // the test fails.
  EXPECT_EQ(std::system(identify.c_str()), 0);
}

// A directory needs image rows: a picture lower than the preview's 16:1
// block gets a one-row preview of its last row.
TEST_F(DngFiles, PanoramaLowerThanSixteenRowsHasAOneRowPreview) {
  const int w = 64, h = 8;
  std::vector<uint16_t> samples(static_cast<size_t>(3) * w * h, 1000);
  const TagRawImageInfo header = Header();
  const int gains[3] = {16384, 16384, 16384};
  // Swaps the first and third channels at unit gain, with no mixing.
  const int matrix[3][3] = {{0, 0, 256}, {0, 256, 0}, {256, 0, 0}};
  const std::string path = folder_ + "low.dng";
  ASSERT_TRUE(WritePanoramaDng(path, w, h, samples.data(), header, gains, matrix));
  Tiff file(path);
  ASSERT_NE(file.tif, nullptr);
  // The starting 7 differs from the expected height, so a tag that was not read cannot pass.
  uint32_t pw = 0, ph = 7;
  TIFFGetField(file.tif, TIFFTAG_IMAGEWIDTH, &pw);
  TIFFGetField(file.tif, TIFFTAG_IMAGELENGTH, &ph);
  EXPECT_EQ(pw, 4u);
  EXPECT_EQ(ph, 1u);
}

TEST_F(DngFiles, UnwritablePathFailsAndLeavesNothing) {
  std::vector<uint16_t> samples(3 * 32 * 16, 5);
  const TagRawImageInfo header = Header();
  const int gains[3] = {16384, 16384, 16384};
  const int matrix[3][3] = {{0, 0, 256}, {0, 256, 0}, {256, 0, 0}};
  // The parent folder does not exist, so the file cannot be created. The next call has a usable
  // folder but a width of 0, so there the size alone must cause the refusal.
  EXPECT_FALSE(WritePanoramaDng(folder_ + "missing/pano.dng", 32, 16, samples.data(), header, gains, matrix));
  EXPECT_FALSE(WritePanoramaDng(folder_ + "pano.dng", 0, 16, samples.data(), header, gains, matrix));
  EXPECT_FALSE(DngWriterExists(folder_ + "pano.dng"));
  EXPECT_FALSE(DngWriterExists(folder_ + "pano.tmp"));
}

// A frame of distinct quadrants (blue, green, red bytes, bottom row first):
// its picture is upright for orientation +1 and turned by half a turn for -1.
TEST_F(DngFiles, LensFrameSamplesFollowTheOrientation) {
  const int w = 16, h = 12;
  std::vector<unsigned char> frame(static_cast<size_t>(3) * w * h);
  // Bottom-up rows: buffer row r is picture row h - 1 - r.
  for (int r = 0; r < h; ++r)
    for (int x = 0; x < w; ++x) {
      unsigned char* p = &frame[3 * (static_cast<size_t>(r) * w + x)];
      const int top = h - 1 - r;
      // Both gradients fit in a byte: blue runs from 10 to 160 and green from 20 to 185. Each
      // pixel thus has its own pair of values, so a mirrored or shifted picture cannot match.
      p[0] = static_cast<unsigned char>(10 + 10 * x);    // blue grows to the right
      p[1] = static_cast<unsigned char>(20 + 15 * top);  // green grows downwards
      p[2] = 128;
    }
  const TagRawImageInfo header = Header();
  std::vector<uint16_t> work(static_cast<size_t>(3) * w * h);
  const ColorProcessParamsForTest colour;
  for (const int orientation : {1, -1}) {
    // Adding 1 keeps the minus sign out of the name: the files are lens2.dng and lens0.dng.
    const std::string path = folder_ + "lens" + std::to_string(orientation + 1) + ".dng";
    ASSERT_TRUE(ExportLensDng(w, h, frame.data(), work.data(), header, 4, orientation, path));
    Tiff file(path);
    ASSERT_NE(file.tif, nullptr);
    uint32_t pw = 0, ph = 0;
    TIFFGetField(file.tif, TIFFTAG_IMAGEWIDTH, &pw);
    TIFFGetField(file.tif, TIFFTAG_IMAGELENGTH, &ph);
    // Single frames get a preview at a quarter of the size, 16 / 4 by 12 / 4, not the sixteenth
    // used for the panorama.
    EXPECT_EQ(pw, 4u);
    EXPECT_EQ(ph, 3u);
    uint16_t count = 0;
    uint64_t* sub = nullptr;
    uint64_t exif = 0, gps = 0;
    float* neutral = nullptr;
    ASSERT_TRUE(TIFFGetField(file.tif, TIFFTAG_SUBIFD, &count, &sub));
    // Taken before the EXIF directory is read, for the same reason as in the panorama test.
    const uint64_t subOffset = sub[0];
    ASSERT_TRUE(TIFFGetField(file.tif, TIFFTAG_ASSHOTNEUTRAL, &count, &neutral));
    EXPECT_EQ(std::vector<float>(neutral, neutral + 3), std::vector<float>({1, 1, 1}));
    uint32_t xmpSize = 0;
    const char* xmp = nullptr;
    // Unlike the panorama, a lens file carries no XMP packet and no GPS directory, even though the
    // header holds a position.
    EXPECT_FALSE(TIFFGetField(file.tif, TIFFTAG_XMLPACKET, &xmpSize, &xmp));
    EXPECT_FALSE(TIFFGetField(file.tif, TIFFTAG_GPSIFD, &gps));
    ASSERT_TRUE(TIFFGetField(file.tif, TIFFTAG_EXIFIFD, &exif));
    ASSERT_TRUE(TIFFReadEXIFDirectory(file.tif, exif));
    float time = 0;
    ASSERT_TRUE(TIFFGetField(file.tif, EXIFTAG_EXPOSURETIME, &time));
    EXPECT_NEAR(time, 500 * 1200 * 8.333333e-9, 1e-7);  // record 4
    ASSERT_TRUE(TIFFSetSubDirectory(file.tif, subOffset));
    std::vector<uint16_t> line(3 * w);
    for (int y = 0; y < h; ++y) {
      ASSERT_EQ(TIFFReadScanline(file.tif, line.data(), static_cast<uint32_t>(y), 0), 1);
      for (int x = 0; x < w; ++x) {
        // Picture pixel (x, y) of the upright frame, or of the turned one.
        const int sx = orientation < 0 ? w - 1 - x : x, sy = orientation < 0 ? h - 1 - y : y;
        // The buffer is bottom-up, so picture row sy lies at h - 1 - sy. For orientation -1, pixel
        // (0, 0) comes from sx = 15, sy = 11, which is buffer row 0 with blue 160 and green 185.
        // The bytes are blue first, so Sample gets them in reverse.
        const unsigned char* p = &frame[3 * (static_cast<size_t>(h - 1 - sy) * w + sx)];
        for (int k = 0; k < 3; ++k)
          ASSERT_EQ(line[3 * x + k], colour.Sample(k, p[2], p[1], p[0]) + 1)
              << "orientation " << orientation << " at " << x << "," << y;
      }
    }
  }
}

}  // namespace

namespace {

// Every lens and exposure of a capture read from memory: only frames of the
// full size decode, each to its own file; the lens walk shows in the status.
// Lenses 2 to 22 of the 25-lens ring hang upside down; the lenses of the
// 30-image layout and the rest of the ring do not.
TEST(LensDngOrientation, UpsideDownLensesOfTheRing) {
  // The cases sit on both sides of each limit, 1 and 2, then 22 and 23. Lens counts of 30 and 31
  // show that the same lens numbers stay upright outside the 25-lens ring.
  const struct {
    int lensCount, lens, orientation;
  } cases[] = {{25, 0, 1}, {25, 1, 1}, {25, 2, -1}, {25, 12, -1}, {25, 22, -1}, {25, 23, 1},
               {25, 24, 1}, {30, 2, 1},  {30, 22, 1},   {30, 29, 1},   {31, 5, 1}};
  for (const auto& c : cases)
    EXPECT_EQ(LensDngOrientation(c.lensCount, c.lens), c.orientation) << c.lensCount << " lenses, lens " << c.lens;
}

TEST_F(DngFiles, LensExportWritesEachFullSizeFrameUnderItsName) {
  testsupport::OriCapture capture = testsupport::OriCapture::Make();
  // Small frames everywhere (they do not decode at the full size and are
  // skipped) but lens 3, exposure 1.
  capture.Frame(2, 3, 1) = testsupport::GrayFullFrame();
  testsupport::Bytes bytes = testsupport::WriteOri(capture);
  RawFileReader reader;
  reader.SetBufferSource(bytes.data(), static_cast<int>(bytes.size()));
  reader.SetValidLength(static_cast<int>(bytes.size()));
  ASSERT_EQ(reader.ReadRawFile(), 0);
  LensModel::Reset(2, 0);
  StatusBlock block;
  // The export reports its progress through this status instance, and the checks below read it
  // from block.
  ASSERT_EQ(StitchStatus::Instance()->Begin(folder_ + "cap.DBG", &block), 0);
  ASSERT_EQ(ExportLensDngs(capture.LensCount(), &reader, folder_.c_str(), "cap"), 0);
  EXPECT_EQ(LoadStatusByte(&block, kStatusStage), 22);
  // Skipped frames do not hold the walk back: the count reaches the full number of lenses although
  // just one file is written.
  EXPECT_EQ(LoadStatusByte(&block, kStatusLensesDone), capture.LensCount());
  // The name carries the lens as two digits and then the exposure.
  EXPECT_EQ(testsupport::ListFolder(folder_ + "cap"), std::vector<std::string>({"IMG_03_1.dng"}));
  Tiff file(folder_ + "cap/IMG_03_1.dng");
  ASSERT_NE(file.tif, nullptr);
  uint32_t pw = 0;
  TIFFGetField(file.tif, TIFFTAG_IMAGEWIDTH, &pw);
  EXPECT_EQ(pw, 3264u / 4);

  // A folder that cannot be made.
  EXPECT_EQ(ExportLensDngs(capture.LensCount(), &reader, (folder_ + "missing/").c_str(), "cap"), -5);
  // The status holds the error as an unsigned byte, so -5 appears as 256 - 5 = 251.
  EXPECT_EQ(LoadStatusByte(&block, kStatusError), 251);
  // The status and the lens model are shared by the whole process, so they are released here to
  // keep later tests from inheriting them.
  StitchStatus::Free();
  LensModel::Release();
}

}  // namespace
