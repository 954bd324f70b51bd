// One whole Pro stitch of the synthetic sphere capture (full-size frames
// rendered from the scene; the capture the standard edition's rendered
// panorama test stitches) with output format 2: a DNG whose preview
// directory, linear-raw sub-image, EXIF and GPS directories libtiff reads
// back, and whose sub-image shows the scene as the job levelled it (mirrored
// or shifted pictures score far lower); its ".inf" header file beside it.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "stitch/core/JobTestHooks.h"
#include "stitch/core/StitchContext.h"
#include "stitch/job/LumiskApi.h"
#include "stitch/output/PanoFileReading.h"
#include "tests/integration/StitchJobHarness.h"
#include "tests/support/CaptureFixtures.h"
#include "tests/support/PanoramaScore.h"
#include "tests/support/StitchableCapture.h"

#if !defined(LUMISK_PRO_EDITION)
#error "the Pro tests are built against the Pro edition"
#endif

namespace {

using namespace stitchtest;

// Deleter for the unique_ptr that holds the open file: a failed ASSERT returns from the test at
// once, and the file is still closed on that path.
struct TiffCloser {
  void operator()(TIFF* tif) const { TIFFClose(tif); }
};

// Returns the full path of the first entry that ends in suffix and has at least one character
// before it, so a file named just ".inf" does not match. With no match the result is an empty
// string, which callers have to check.
std::string FileWithSuffix(const TestFolder& folder, const std::string& suffix) {
  for (const std::string& entry : folder.Entries())
    if (entry.size() > suffix.size() && entry.compare(entry.size() - suffix.size(), suffix.size(), suffix) == 0)
      return folder.path() + entry;
  return std::string();
}

// The linear-raw sub-image reduced 4:1 by block means, in 8 bits (a sample
// s of the DNG is the rendered value s - 1 of 65,280 full scale). Counts the
// samples outside 1 .. 65,281.
bool ReadReducedRaw(TIFF* tif, int width, int height, testsupport::Picture* picture, int64_t* outOfRange) {
  // width must be a multiple of 4: sums holds width / 4 triples, and x / 4 of a leftover column
  // would index past them. At 16,384 x 8,192 the picture is 4,096 x 2,048.
  picture->width = width / 4;
  picture->height = height / 4;
  picture->bgr.assign(static_cast<size_t>(picture->width) * picture->height * 3, 0);
  std::vector<uint16_t> row(static_cast<size_t>(width) * 3);
  std::vector<uint32_t> sums(static_cast<size_t>(picture->width) * 3);
  for (int y = 0; y < height; ++y) {
    // The row buffer holds exactly width RGB triples of 16 bits, and libtiff writes a whole
    // scanline into it, so the caller has to check width, bits and samples first.
    if (TIFFReadScanline(tif, row.data(), static_cast<uint32_t>(y), 0) != 1) return false;
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < 3; ++c) {
        const uint16_t s = row[3 * static_cast<size_t>(x) + c];
        if (s < 1 || s > 65281) ++*outOfRange;
        // A sample of 0 wraps to 2^32 - 1 here, which in modulo arithmetic still takes one off the
        // block's sum; it has already been counted as out of range. Sixteen samples add up to at
        // most 16 x 65,534, far below the 32-bit limit.
        sums[3 * static_cast<size_t>(x / 4) + c] += s - 1u;
      }
    // A block is complete only after its fourth row; until then the sums keep growing.
    if (y % 4 != 3) continue;
    for (int x = 0; x < picture->width; ++x)
      for (int c = 0; c < 3; ++c) {
        // Red, green, blue samples; blue, green, red pixels.
        const uint32_t mean = sums[3 * static_cast<size_t>(x) + c] / 16;
        // Rounds to the nearest 8-bit level: a mean of 32,640 gives 32,768 >> 8 = 128, and full
        // scale 65,280 gives 255. The limit matters for samples above the range, since 65,534
        // would round to 256 and wrap to 0.
        picture->At(x, y / 4)[2 - c] = static_cast<uint8_t>(std::min<uint32_t>(255, (mean + 128) >> 8));
      }
    std::fill(sums.begin(), sums.end(), 0u);
  }
  return true;
}

// The job runs first, with a hook that records its levelling. The header file then supplies W and
// H, against which the DNG's directories are checked before its pixels are read and scored.
TEST(ProStitch, SphereCaptureBecomesADngShowingTheScene) {
  testsupport::Bytes bytes;
  testsupport::SyntheticTruth truth;
  ASSERT_TRUE(testsupport::RenderedCapture(testsupport::SyntheticSceneKind::kSphere, &bytes, &truth));
  TestFolder folder("prostitch");
  const std::string name = CaptureName("pano");
  ASSERT_TRUE(testsupport::WriteWholeFile(folder.path() + name + ".ori", bytes));
  testsupport::SceneLevelling levelling;
  // Runs inside MakePanorama. The levelling is copied out of the context at this point because the
  // scene reference needs it after the job has returned.
  TestHooks().colourCorrected = [&](StitchEngine&) {
    testsupport::NeutraliseColourStage();
    levelling.CopyFrom(*StitchContext::Instance());
  };
  unsigned char block[16] = {};
  const auto start = std::chrono::steady_clock::now();
  auto seconds = [&start] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
  const int result = MakePanorama(4, 0, folder.path().c_str(), folder.path().c_str(), name.c_str(), 0, -1.0, 0.0,
                                  1.25, 1.0, 1.0, 1.0, 1.0, 2, 1, 0, 90, 0, 0, 0, "", 1, 0, block);
  // Comes before the ASSERT on the result: the hook refers to the local levelling, and an early
  // return would otherwise leave it installed with a dangling reference.
  ClearJobTestHooks();
  ASSERT_EQ(result, 0) << "stage " << int(block[2]) << " error " << int(block[3]);
  const double stitchSeconds = seconds();

  // The header file: a container without tile data, for the geometry.
  const std::string inf = FileWithSuffix(folder, ".inf"), dng = FileWithSuffix(folder, ".dng");
  // Both names must exist before they are compared: two missing files would give two empty base
  // names, which are equal.
  ASSERT_FALSE(inf.empty());
  ASSERT_FALSE(dng.empty());
  EXPECT_EQ(inf.substr(0, inf.size() - 4), dng.substr(0, dng.size() - 4));
  EXPECT_TRUE(FileWithSuffix(folder, ".pno").empty());
  std::unique_ptr<PanoFileContents> pano(new PanoFileContents);
  ASSERT_EQ(ReadPanoFile(*pano, inf.c_str()), 0);
  const TagPanoramaFileInfo& info = pano->info;
  const int W = info.level_width[info.max_zoom_level], H = info.level_height[info.max_zoom_level];
  ASSERT_EQ(W, 16384);
  ASSERT_EQ(H, 8192);

  std::unique_ptr<TIFF, TiffCloser> tif(TIFFOpen(dng.c_str(), "r"));
  ASSERT_TRUE(tif);
  // First directory: the 8-bit preview, W/16 x H/16.
  uint32_t width = 0, height = 0, subfile = 99;
  // TIFFGetField leaves its output untouched when a tag is absent, so these zeros make the
  // comparisons below fail in that case.
  uint16_t bits = 0, samples = 0, photometric = 0;
  ASSERT_TRUE(TIFFGetField(tif.get(), TIFFTAG_SUBFILETYPE, &subfile));
  TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &height);
  TIFFGetField(tif.get(), TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetField(tif.get(), TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetField(tif.get(), TIFFTAG_PHOTOMETRIC, &photometric);
  EXPECT_EQ(subfile, static_cast<uint32_t>(FILETYPE_REDUCEDIMAGE));
  EXPECT_EQ(width, static_cast<uint32_t>(W / 16));
  EXPECT_EQ(height, static_cast<uint32_t>(H / 16));
  EXPECT_EQ(bits, 8);
  EXPECT_EQ(samples, 3);
  EXPECT_EQ(photometric, PHOTOMETRIC_RGB);
  // The string belongs to libtiff and must not be freed.
  char* make = nullptr;
  ASSERT_TRUE(TIFFGetField(tif.get(), TIFFTAG_MAKE, &make));
  EXPECT_STREQ(make, "Torvan");
  uint64_t exif = 0, gps = 0;
  EXPECT_TRUE(TIFFGetField(tif.get(), TIFFTAG_EXIFIFD, &exif));
  EXPECT_TRUE(TIFFGetField(tif.get(), TIFFTAG_GPSIFD, &gps));
  uint16_t subCount = 0;
  uint64_t* subOffsets = nullptr;
  ASSERT_TRUE(TIFFGetField(tif.get(), TIFFTAG_SUBIFD, &subCount, &subOffsets));
  ASSERT_EQ(subCount, 1);
  // Copied now because subOffsets points into the current directory's storage, which libtiff
  // releases when the EXIF directory is read. The EXIF and GPS offsets are fetched above for the
  // same reason: their tags belong to the first directory.
  const uint64_t subOffset = subOffsets[0];

  // The EXIF and GPS directories.
  ASSERT_TRUE(TIFFReadEXIFDirectory(tif.get(), exif));
  float fnumber = 0;
  EXPECT_TRUE(TIFFGetField(tif.get(), EXIFTAG_FNUMBER, &fnumber));
  // The nearest float to 2.2 is off by about 5e-8, so an exact comparison with the double would
  // fail.
  EXPECT_NEAR(fnumber, 2.2, 1e-6f);
  ASSERT_TRUE(TIFFReadGPSDirectory(tif.get(), gps));
  uint8_t* version = nullptr;
  ASSERT_TRUE(TIFFGetField(tif.get(), GPSTAG_VERSIONID, &version));
  EXPECT_EQ(version[0], 2);
  EXPECT_EQ(version[1], 3);

  // The sub-image: the full-size panorama as 16-bit linear raw.
  ASSERT_TRUE(TIFFSetSubDirectory(tif.get(), subOffset));
  // The variables still hold the preview's values, so a missing width tag would show up as 1,024
  // instead of 16,384.
  TIFFGetField(tif.get(), TIFFTAG_SUBFILETYPE, &subfile);
  TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &height);
  TIFFGetField(tif.get(), TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetField(tif.get(), TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetField(tif.get(), TIFFTAG_PHOTOMETRIC, &photometric);
  EXPECT_EQ(subfile, 0u);
  // Size, depth and sample count are fatal checks because ReadReducedRaw sizes its buffers from
  // them.
  ASSERT_EQ(width, static_cast<uint32_t>(W));  // extend mode 0
  ASSERT_EQ(height, static_cast<uint32_t>(H));
  ASSERT_EQ(bits, 16);
  ASSERT_EQ(samples, 3);
  EXPECT_EQ(photometric, 34892);
  testsupport::Picture picture;
  int64_t outOfRange = 0;
  ASSERT_TRUE(ReadReducedRaw(tif.get(), W, H, &picture, &outOfRange));
  EXPECT_EQ(outOfRange, 0);
  // Covers everything since the stitch ended, including the header file and the directory checks.
  const double readSeconds = seconds() - stitchSeconds;

  std::vector<double> rowWeight;
  // The reference is drawn at the reduced picture's size with the job's own levelling, so the
  // levelling itself does not count as an error. The row weights filled in here go on to the
  // scoring.
  const testsupport::Picture reference =
      testsupport::SceneReference(truth, levelling, info, picture.width, picture.height, 4, &rowWeight);
  const testsupport::SceneScore score = testsupport::ScoreAgainstScene(picture, reference, rowWeight);
  std::printf("DNG against the scene: WS-PSNR %.2f dB as rendered, %.2f dB after a global tone fit; "
              "mirrored %.2f dB, shifted one tile %.2f dB\n",
              score.raw, score.fitted, score.mirrored, score.shifted);
  std::printf("stitch %.1f s, DNG read %.1f s, scene reference and scores %.1f s\n", stitchSeconds, readSeconds,
              seconds() - stitchSeconds - readSeconds);
  // The floor applies to the score after the tone fit, so a global tone difference does not fail
  // the test. The two margins show that the score depends on position: at 24 dB fitted, the
  // mirrored and shifted scores must both stay below 16 dB.
  EXPECT_GT(score.fitted, 22.0);
  EXPECT_GT(score.fitted, score.mirrored + 8.0);
  EXPECT_GT(score.fitted, score.shifted + 8.0);
}

}  // namespace
