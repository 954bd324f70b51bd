// The converter: a container back to one JPEG with the panorama EXIF and XMP
// blocks, its qualities, the blocks' fields and its failures.
#include <gtest/gtest.h>
#include <turbojpeg.h>


#include <cstring>
#include <filesystem>

#include "apps/utilities/BgrJpeg.h"
#include "apps/utilities/Drunmere.h"

#include <QLabel>
#include <QSlider>
#include "apps/utilities/tests/gui/UtilitiesFixtures.h"
#include "stitch/output/PanoMetadata.h"
#include "tests/gui/ScriptedDialogs.h"
#include "tests/support/PanoTestWriter.h"

namespace {

namespace fs = std::filesystem;
using utiltest::Picture;

// Assembles four bytes, lowest first, so 58 02 00 00 in hex reads as 600. The last byte is cast
// before its shift because a promoted int would overflow into the sign bit for values of 0x80 and
// above.
uint32_t U32(const uint8_t* b) {
  return b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24);
}

// The first value of the first quantisation table of a JPEG file.
int FirstQuantiser(const std::vector<uint8_t>& jpeg) {
  // The walk starts behind the two-byte start marker and steps from segment to segment. The bound
  // k + 5 keeps each read below inside the file, and a file that ends before a table gives -1.
  for (size_t k = 2; k + 5 < jpeg.size();) {
    if (jpeg[k] != 0xFF) return -1;
    const int marker = jpeg[k + 1];
    const size_t length = (jpeg[k + 2] << 8) | jpeg[k + 3];
    // Marker, length and the table's precision and number byte take five bytes, so the first value
    // is at k + 5.
    if (marker == 0xDB) return jpeg[k + 5];
    // The stored length counts its own two bytes but not the marker's two: a length of 67 moves k
    // by 69.
    k += 2 + length;
  }
  return -1;
}

QString DrunmereQ(const std::string& s) { return QString::fromStdString(s); }

TEST(Drunmere, ConvertsAPackedPanoramaBackToItsPicture) {
  for (int M : {10, 11}) {
    SCOPED_TRACE(M);
    const utiltest::Packed& packed = utiltest::PackedPanorama(M);
    ASSERT_EQ(packed.result, "");
    Drunmere window;
    const std::string jpg = utiltest::FreshFolder("roundtrip" + std::to_string(M)) + "/back.jpg";
    ASSERT_TRUE(window.Unpack(DrunmereQ(packed.pno), DrunmereQ(jpg))) << window.Message().toStdString();
    const Picture back = utiltest::ReadJpeg(jpg);
    ASSERT_EQ(back.width, packed.source.width);
    ASSERT_EQ(back.height, packed.source.height);
    const double psnr = utiltest::Psnr(back, packed.source);
    std::printf("top level %d: %d x %d, PSNR %.2f dB\n", M, back.width, back.height, psnr);
    // The picture has been through JPEG coding again, so it is compared by its noise level and not
    // byte by byte.
    EXPECT_GE(psnr, 38.0);

    // The blocks follow the start marker: EXIF with the sizes, then XMP.
    const std::vector<uint8_t> bytes = utiltest::ReadBytes(jpg);
    // The size is checked first and fatally, because the lines below index the file at fixed
    // offsets.
    ASSERT_GT(bytes.size(), 2u + kExifBytesPlain + kXmpBytes);
    EXPECT_EQ(bytes[2], 0xFF);
    EXPECT_EQ(bytes[3], 0xE1);
    // The field offsets count from the start of the EXIF block, hence the 2 for the start marker
    // in front of it.
    EXPECT_EQ(U32(&bytes[2 + exif_plain::kPixelXDimension]), static_cast<uint32_t>(back.width));
    EXPECT_EQ(U32(&bytes[2 + exif_plain::kPixelYDimension]), static_cast<uint32_t>(back.height));
    // The XMP block follows the EXIF block directly. The 4 skips its marker and length, and the 28
    // characters after them are its name.
    EXPECT_EQ(std::memcmp(&bytes[2 + kExifBytesPlain + 4], "http://ns.adobe.com/xap/1.0/", 28), 0);
  }
}

TEST(Drunmere, SliderGivesTheEncodersQuality) {
  const utiltest::Packed& packed = utiltest::PackedPanorama(10);
  ASSERT_EQ(packed.result, "");
  Drunmere window;
  const std::string dir = utiltest::FreshFolder("quality");
  // Luminance table entry 0 is 16 at quality 50: 27 at 30, 1 at 100.
  for (const auto& [quality, first] : {std::pair<int, int>{30, 27}, {100, 1}}) {
    // The usual JPEG scaling gives the expected values: at 30 the factor is 5000 / 30 = 166, and
    // (16 x 166 + 50) / 100 = 27. At 100 the factor is 0, and the resulting 0 is raised to 1, the
    // smallest quantiser allowed.
    window.ui.qualitySlider->setValue(quality);
    EXPECT_EQ(window.ui.qualityLabel->text(), "    JPG quality: " + QString::number(quality) + " ");
    const std::string jpg = dir + "/q" + std::to_string(quality) + ".jpg";
    ASSERT_TRUE(window.Unpack(DrunmereQ(packed.pno), DrunmereQ(jpg)));
    EXPECT_EQ(FirstQuantiser(utiltest::ReadBytes(jpg)), first) << quality;
  }
  // A slider clamps a value to its range, so asking for 10 shows that the lower end is 30.
  window.ui.qualitySlider->setValue(10);
  EXPECT_EQ(window.ui.qualitySlider->value(), 30);
}

TEST(Drunmere, ExifAndXmpCarryTheCapturesFields) {
  TagRawImageInfo h = testsupport::PanoTestOptions::DefaultHeader();
  h.shootDateYear = 2023, h.shootDateMon = 7, h.shootDateDay = 9;
  h.shootTimeHour = 8, h.shootTimeMin = 5, h.shootTimeSec = 3;
  // Each bracket gets its own exposure and gain, so a mix-up between brackets changes the numbers
  // read back.
  h.shutterLines0 = 10, h.totalRows0 = 1200, h.gain0 = 16;
  h.shutterLines1 = 300, h.totalRows1 = 2400, h.gain1 = 50;
  h.shutterLines2 = 7, h.totalRows2 = 1200, h.gain2 = 80;
  h.isoMode = 1;
  h.evBiasMode = -2;
  struct Case {
    int bracket;
    uint32_t exposure, iso;
  };
  // Exposure is lines x rows / 1,200 and ISO is gain x 100 / 16, both in whole numbers: bracket 0
  // gives 10 and 100, bracket 2 gives 7 and 80 x 100 / 16 = 500. Bracket 7, outside the three, is
  // expected to give the values of bracket 2.
  for (const Case& c : {Case{0, 10, 100}, Case{1, 600, 312}, Case{2, 7, 500}, Case{7, 7, 500}}) {
    SCOPED_TRACE(c.bracket);
    uint8_t exif[kExifBytesPlain];
    ASSERT_EQ(PanoUnpacker::CreateExifData(exif, sizeof exif, h, c.bracket, 16384, 6778), kExifBytesPlain);
    // The date is 19 characters and a closing zero. The explicit length 20 keeps that zero in the
    // expected string, which would otherwise stop before it.
    for (int at : {313, 651, 671}) EXPECT_EQ(std::string(reinterpret_cast<char*>(exif + at), 20), std::string("2023:07:09 08:05:03\0", 20));
    EXPECT_EQ(U32(exif + 635), c.exposure);
    EXPECT_EQ(U32(exif + 639), 100000u);
    EXPECT_EQ(U32(exif + 399), 2u);
    EXPECT_EQ(U32(exif + 411), c.iso);
    // U32 returns an unsigned number, so the cast is needed to read the bias back as -2.
    EXPECT_EQ(static_cast<int32_t>(U32(exif + 691)), -2);
    EXPECT_EQ(U32(exif + 555), 16384u);
    EXPECT_EQ(U32(exif + 567), 6778u);
  }
  h.isoMode = 0;
  uint8_t exif[kExifBytesPlain];
  PanoUnpacker::CreateExifData(exif, sizeof exif, h, 1, 1, 1);
  // The value at 399 follows isoMode: 2 in the loop above, where the mode is 1, and 6 here, where
  // it is 0.
  EXPECT_EQ(U32(exif + 399), 6u);
  // A buffer one byte too small is refused with -1; a full one returns the block's size.
  EXPECT_EQ(PanoUnpacker::CreateExifData(exif, kExifBytesPlain - 1, h, 1, 1, 1), -1);

  std::vector<uint8_t> xmp(kXmpBytes);
  ASSERT_EQ(PanoUnpacker::CreateXmpData(xmp.data(), kXmpBytes, h), kXmpBytes);
  for (int at : {xmp::kCreateDate, xmp::kModifyDate, xmp::kMetadataDate, xmp::kEventWhen})
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&xmp[at]), 25), "2023-07-09T08:05:03+08:00");
  EXPECT_EQ(PanoUnpacker::CreateXmpData(xmp.data(), kXmpBytes - 1, h), -1);
}

// The converted JPEG describes the middle bracket: a container whose header
// gives each bracket other lines, rows and gain (bracket 1: 300 lines of
// 2,400 rows is 300 x 2,400 / 1,200 = 600 hundred-thousandths of a second,
// gain 50 is ISO 50 x 100 / 16 = 312).
TEST(Drunmere, ConvertedJpegCarriesTheMiddleBracketsExposure) {
  testsupport::PanoTestOptions o;
  o.header.shutterLines0 = 10, o.header.totalRows0 = 1200, o.header.gain0 = 16;
  o.header.shutterLines1 = 300, o.header.totalRows1 = 2400, o.header.gain1 = 50;
  o.header.shutterLines2 = 7, o.header.totalRows2 = 1200, o.header.gain2 = 80;
  const std::string dir = utiltest::FreshFolder("bracket");
  ASSERT_TRUE(testsupport::WritePanoTestFile(dir + "/b.pno", o));
  Drunmere window;
  ASSERT_TRUE(window.Unpack(DrunmereQ(dir + "/b.pno"), DrunmereQ(dir + "/b.jpg"))) << window.Message().toStdString();
  const std::vector<uint8_t> bytes = utiltest::ReadBytes(dir + "/b.jpg");
  ASSERT_GT(bytes.size(), 2u + kExifBytesPlain);
  // The exposure time is a fraction, numerator first and denominator four bytes later: 600 /
  // 100,000 is 0.006 seconds.
  EXPECT_EQ(U32(&bytes[2 + exif_plain::kExposureTime]), 600u);
  EXPECT_EQ(U32(&bytes[2 + exif_plain::kExposureTime + 4]), 100000u);
  EXPECT_EQ(U32(&bytes[2 + exif_plain::kIsoSpeed]), 312u);
}

TEST(Drunmere, BrokenContainersAndUnwritableTargetsSayWhy) {
  const std::string dir = utiltest::FreshFolder("broken");
  // Top-level tiles that are missing or 256 x 255.
  const auto withTile = [&](const std::string& name, std::vector<uint8_t> tile) {
    testsupport::PanoTestOptions o;
    o.tileBytes = [tile](int level, int column, int row) {
      if (level == 10 && column == 3 && row == 2) return tile;
      uint8_t rgb[256 * 256 * 3];
      std::memset(rgb, 90, sizeof rgb);
      const Picture p{256, 256, std::vector<uint8_t>(rgb, rgb + sizeof rgb)};
      std::vector<uint8_t> yuv(bgrjpeg::YuvBytes(256, 256, TJSAMP_420)), out(bgrjpeg::EncodedBound(256, 256, TJSAMP_420));
      // The buffer is allocated at the encoder's upper bound, then cut to the length actually
      // written, so no unused bytes end up in the tile.
      out.resize(static_cast<size_t>(
          bgrjpeg::EncodeBgr(p.bgr.data(), 256, 256, TJSAMP_420, 85, false, yuv.data(), out.data(), out.size())));
      return out;
    };
    // An ASSERT returns without a value and would not compile in a lambda that returns a string,
    // so this is an EXPECT.
    EXPECT_TRUE(testsupport::WritePanoTestFile(dir + "/" + name, o));
    return dir + "/" + name;
  };
  // This tile is a proper JPEG with one row too few, so its height is what sets it apart from its
  // neighbours.
  std::vector<uint8_t> short255(256 * 255 * 3, 120), yuv(bgrjpeg::YuvBytes(256, 255, TJSAMP_420)),
      out(bgrjpeg::EncodedBound(256, 255, TJSAMP_420));
  out.resize(static_cast<size_t>(
      bgrjpeg::EncodeBgr(short255.data(), 256, 255, TJSAMP_420, 85, false, yuv.data(), out.data(), out.size())));
  const std::string missing = withTile("missing.pno", {});
  const std::string shortTile = withTile("short.pno", out);
  const std::string good = withTile("good.pno", out);  // replaced below by a whole one
  testsupport::PanoTestOptions whole;
  ASSERT_TRUE(testsupport::WritePanoTestFile(good, whole));
  ASSERT_TRUE(utiltest::WriteBytes(dir + "/not.pno", {'n', 'o'}));

  Drunmere window;
  struct Case {
    std::string pno, jpg, message;
  };
  const std::vector<Case> cases = {
      {missing, dir + "/a.jpg", missing + ": File Format Error"},
      {shortTile, dir + "/b.jpg", shortTile + ": File Format Error"},
      {dir + "/not.pno", dir + "/c.jpg", dir + "/not.pno: File Format Error"},
      {good, dir + "/no/such/d.jpg", "Write Jpg File Error: " + dir + "/no/such/d.jpg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pno);
    EXPECT_FALSE(window.Unpack(DrunmereQ(c.pno), DrunmereQ(c.jpg)));
    EXPECT_EQ(window.Message().toStdString(), c.message);
    // A failed conversion must leave no file under the target name, even when the bad tile lies in
    // the middle of the picture.
    EXPECT_FALSE(fs::exists(c.jpg));
  }
  // The same window converts after four failures, which also shows that the container of the last
  // case was readable.
  EXPECT_TRUE(window.Unpack(DrunmereQ(good), DrunmereQ(dir + "/e.jpg")));
}

}  // namespace
