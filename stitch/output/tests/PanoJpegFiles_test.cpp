/*
 * Tests the functions that turn a container or a JPEG into a finished picture: AssemblePnoJpg,
 * WritePanoViewJpg and ReencodeJpgFile. Source containers come from synthetic panoramas whose
 * tiles have known colours, so a result can be decoded and compared with the expected mosaic, both
 * on average and tile by tile. Metadata is read back with the external exiftool program, and the
 * quality used is recognised by the quantisation tables. The two panoramas and their containers
 * are made once and shared. Failing calls must leave an existing output file untouched.
 */
#include "stitch/output/PanoJpegFiles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "stitch/output/PanoFileReading.h"
#include "stitch/output/PanoMetadata.h"
#include "tests/support/PanoTestPyramid.h"

namespace {

using namespace panotest;

// Level 0 11,585 x 3,858 (L = 11): a partial tile column at the left edge
// and a partial tile row at the bottom; 4:2:0 tiles, no position.
TestPano& WidePano() {
  // The square root of 2 to the power 27 is 11,585.2, giving a width of 11,585; 333 rows of 11.585
  // pixels give 3,858.
  static std::unique_ptr<TestPano> pano = MakeTestPano(27, 1000, 333, 0.45, TJSAMP_420);
  return *pano;
}
const std::string& WideContainer() {
  static const std::string path = TempPath("wide.pno");
  // The static initialiser is what writes the file, once, on the first call. The path has to be
  // initialised before it.
  static const Bytes bytes = WriteContainer(WidePano(), path);
  return path;
}

// Level 0 8,192 x 2,728 (L = 10), 4:4:4 tiles, a position in the south-west.
TestPano& FullChromaPano() {
  static std::unique_ptr<TestPano> pano = [] {
    std::unique_ptr<TestPano> p = MakeTestPano(26, 1000, 333, 0.45, TJSAMP_444);
    // Positions are in units of 1e-7 degrees: -225000000 is 22.5 south and -1213456789 is
    // 121.3456789 west. They are set before the container is written from this panorama.
    p->header.latitude = -225000000;
    p->header.longitude = -1213456789;
    return p;
  }();
  return *pano;
}
const std::string& FullChromaContainer() {
  static const std::string path = TempPath("full.pno");
  static const Bytes bytes = WriteContainer(FullChromaPano(), path);
  return path;
}

double MeanAbsDiff(const Bytes& a, const Bytes& b) {
  // Unequal or empty pictures give a huge difference, so that a comparison with a small limit
  // fails instead of passing by accident.
  if (a.size() != b.size() || a.empty()) return 1e9;
  uint64_t sum = 0;
  for (size_t i = 0; i < a.size(); ++i) sum += static_cast<uint64_t>(std::abs(a[i] - b[i]));
  return static_cast<double>(sum) / a.size();
}

// Each tile's colour where the tile lies in the picture: tile column 0 at
// the right edge, the partial left column and bottom row included.
void ExpectTilesInPlace(const Bytes& picture, const TestPano& pano, int tolerance) {
  // The picture must have exactly the panorama's size, because the sample positions are computed
  // from W and H. The assertion ends this helper at the first wrong sample; the calling test goes
  // on.
  const int W = pano.Width(), H = pano.Height();
  const PanoPyramidLevel& top = pano.pyramid.levels[0];
  for (int r = 0; r < top.rows; ++r)
    for (int c = 0; c < top.columns; ++c) {
      // The centre of a column counted from the right edge. For the partial left column that
      // centre can lie outside the picture, and x is then held at 4; y is held 4 rows above the
      // bottom in the same way.
      const int x = std::max(W - kTile * c - kTile / 2, 4);  // the left column's visible part
      const int y = std::min(kTile * r + kTile / 2, H - 4);
      uint8_t want[3];
      // The third argument is the position inside the tile. In the partial left column the tile's
      // left edge is negative, so the visible pixels belong to the right part of the tile.
      TileColour(c, r, x - (W - kTile * (c + 1)), want);
      const uint8_t* got = &picture[(static_cast<size_t>(y) * W + x) * 3];
      for (int k = 0; k < 3; ++k) ASSERT_NEAR(got[k], want[k], tolerance) << "tile " << c << "," << r << " ch " << k;
    }
}

// Output of exiftool over a file ("Group:Tag: value" lines, numbers plain).
std::string ExifTool(const std::string& path) {
  // Error output is merged in, so a missing program shows up in the text that a failed assertion
  // prints. With -n, an exposure time reads 0.02 and not 1/50.
  const std::string command = "exiftool -G1 -n -s -a -q \"" + path + "\" 2>&1";
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char line[4096];
    while (std::fgets(line, sizeof line, p)) out += line;
    pclose(p);
  }
  return out;
}

// The value exiftool gives a tag ("" when it has none): lines read
// "[Group]   Tag   : value".
std::string Tag(const std::string& listing, const std::string& name) {
  size_t line = 0;
  while (line < listing.size()) {
    // A last line without a newline ends at the end of the text.
    const size_t end = std::min(listing.find('\n', line), listing.size());
    const std::string text = listing.substr(line, end - line);
    line = end + 1;
    // Searching for a colon between two spaces keeps the colons inside dates such as 2024:05:17
    // 10:20:30 out of the way.
    const size_t group = text.find(']'), colon = text.find(" : ");
    if (group == std::string::npos || colon == std::string::npos) continue;
    const size_t first = text.find_first_not_of(' ', group + 1);
    const size_t last = text.find_last_not_of(' ', colon);
    // The whole name must match, so GPSLatitude does not pick up GPSLatitudeRef. When a tag is
    // listed more than once, the first line wins.
    if (first != std::string::npos && text.substr(first, last - first + 1) == name) return text.substr(colon + 3);
  }
  return "";
}

// The quantisation tables of a JPEG (the payloads of its DQT segments).
Bytes QuantTables(const Bytes& jpeg) {
  Bytes tables;
  // Walks the segments behind the 2-byte start marker and stops at the start of scan (0xDA), after
  // which entropy-coded data follows.
  for (size_t i = 2; i + 4 <= jpeg.size() && jpeg[i] == 0xFF && jpeg[i + 1] != 0xDA;) {
    // The big-endian length counts its own two bytes but not the marker. A segment with one 8-bit
    // table has length 67: 2 for the length, 1 for the table number and 64 values.
    const size_t length = (jpeg[i + 2] << 8) | jpeg[i + 3];
    if (jpeg[i + 1] == 0xDB) tables.insert(tables.end(), jpeg.begin() + i + 4, jpeg.begin() + i + 2 + length);
    i += 2 + length;
  }
  return tables;
}

// EXIF and XMP are both stored in APP1 segments (0xE1), so false means that the file has neither.
bool HasApp1(const Bytes& jpeg) {
  for (size_t i = 2; i + 4 <= jpeg.size() && jpeg[i] == 0xFF && jpeg[i + 1] != 0xDA;) {
    if (jpeg[i + 1] == 0xE1) return true;
    i += 2 + ((jpeg[i + 2] << 8) | jpeg[i + 3]);
  }
  return false;
}

TEST(PnoToJpeg, ConvertedJpegIsTheMosaicOfTheTopLevelTiles) {
  const TestPano& pano = WidePano();
  const std::string out = TempPath("wide.jpg");
  // Chroma mode 0 goes with 4:2:0 tiles and mode 1 with 4:4:4; the wrong pairing is refused, as
  // the Failures test shows.
  ASSERT_EQ(AssemblePnoJpg(WideContainer().c_str(), out.c_str(), 0, 95), 0);
  EXPECT_FALSE(Exists(TempPath("wide.tmp")));
  const Bytes jpeg = ReadFile(out);

  // Start marker, EXIF, XMP, then the encoder's stream from its third byte.
  ASSERT_GT(jpeg.size(), 4440u);
  EXPECT_EQ(jpeg[0], 0xFF);
  EXPECT_EQ(jpeg[1], 0xD8);
  // The length 0x02EB is 747, so with its marker the EXIF segment takes 749 bytes and the next
  // starts at 751. The literal is split because the E of Exif would otherwise be read as part of
  // the hex escape, and the explicit count of 10 keeps the zero bytes.
  EXPECT_EQ(std::string(jpeg.begin() + 2, jpeg.begin() + 12), std::string("\xFF\xE1\x02\xEB" "Exif\0\0", 10));
  // 0x0E67 is 3,687, which makes the XMP segment 3,689 bytes long with its marker.
  EXPECT_EQ(std::string(jpeg.begin() + 751, jpeg.begin() + 755), "\xFF\xE1\x0E\x67");
  EXPECT_EQ(jpeg[2 + 749 + 3689], 0xFF);

  int w = 0, h = 0, subsampling = -1;
  const Bytes picture = DecodeBgr(jpeg.data(), jpeg.size(), &w, &h, &subsampling);
  // The size is asserted first because the tile check indexes the picture by the panorama's width
  // and height.
  ASSERT_EQ(w, 11585);
  ASSERT_EQ(h, 3858);
  EXPECT_EQ(subsampling, TJSAMP_420);
  EXPECT_LT(MeanAbsDiff(picture, ExpectedMosaic(pano)), 1.5);
  ExpectTilesInPlace(picture, pano, 8);

  const std::string tags = ExifTool(out);
  // The listing contains exiftool's own version tag. A shell error about a missing program spells
  // the name in lower case and does not match.
  ASSERT_NE(tags.find("ExifTool"), std::string::npos) << "exiftool (libimage-exiftool-perl) is needed: " << tags;
  EXPECT_EQ(Tag(tags, "Make"), "Torvan");
  EXPECT_EQ(Tag(tags, "Model"), "Torvan Oxa");
  EXPECT_EQ(Tag(tags, "DateTimeOriginal"), "2024:05:17 10:20:30");
  EXPECT_EQ(Tag(tags, "ExposureTime"), "0.02");
  EXPECT_EQ(Tag(tags, "ISO"), "200");
  EXPECT_EQ(Tag(tags, "ExifImageWidth"), "11585");
  EXPECT_EQ(Tag(tags, "ProjectionType"), "equirectangular");
  EXPECT_EQ(Tag(tags, "UsePanoramaViewer"), "True");
  EXPECT_EQ(Tag(tags, "FullPanoWidthPixels"), "16384");
  EXPECT_EQ(Tag(tags, "CroppedAreaImageHeightPixels"), "8192");
  // This panorama has no position, so the tag must be absent, not zero.
  EXPECT_EQ(Tag(tags, "GPSLatitude"), "");
  // exiftool reports malformed metadata as a Warning line, so this covers the structure of the
  // segments as well as their values.
  EXPECT_EQ(tags.find("Warning"), std::string::npos) << tags;
}

TEST(PnoToJpeg, FullChromaWithAPosition) {
  const TestPano& pano = FullChromaPano();
  const std::string out = TempPath("full.jpg");
  // A quality of 120 is accepted, not refused.
  ASSERT_EQ(AssemblePnoJpg(FullChromaContainer().c_str(), out.c_str(), 1, 120), 0);
  const Bytes jpeg = ReadFile(out);
  int w = 0, h = 0, subsampling = -1;
  const Bytes picture = DecodeBgr(jpeg.data(), jpeg.size(), &w, &h, &subsampling);
  ASSERT_EQ(w, 8192);
  ASSERT_EQ(h, 2728);
  EXPECT_EQ(subsampling, TJSAMP_444);
  EXPECT_LT(MeanAbsDiff(picture, ExpectedMosaic(pano)), 1.0);
  ExpectTilesInPlace(picture, pano, 6);

  const std::string tags = ExifTool(out);
  EXPECT_EQ(Tag(tags, "GPSLatitudeRef"), "S");
  EXPECT_EQ(Tag(tags, "GPSLongitudeRef"), "W");
  // The stored angle has no sign; south and west are told by the reference tags.
  EXPECT_EQ(Tag(tags, "GPSLatitude"), "22.5");
  // Compared as a number, since the text depends on how the fraction is rounded and printed.
  EXPECT_NEAR(std::atof(Tag(tags, "GPSLongitude").c_str()), 121.3456789, 1e-6);
  EXPECT_EQ(Tag(tags, "GPSDateStamp"), "2024:05:17");
  EXPECT_EQ(Tag(tags, "Make"), "Torvan");
  EXPECT_EQ(Tag(tags, "ProjectionType"), "equirectangular");
}

// A container whose first top-level tile is replaced.
std::string ContainerWithFirstTile(const Bytes& tile, const std::string& name) {
  TestPano pano;
  // The copied records still point to the shared panorama's JPEG bytes, which live until the
  // program ends. The replaced tile just has to live until the file is written.
  pano.pyramid = FullChromaPano().pyramid;
  pano.pyramid.levels[0].tiles[0] = {tile.data(), static_cast<uint32_t>(tile.size())};
  const std::string path = TempPath(name);
  SetWriterContext(path);
  // The writer accepts the tile whatever it contains, even when it is empty or no JPEG, so the
  // fault is left for the converter to find.
  EXPECT_EQ(WritePanoramaFilesFor(pano.pyramid, false), 0);
  return path;
}

// A valid JPEG grown to size bytes with comment segments behind its start.
Bytes PaddedJpeg(const Bytes& jpeg, size_t size) {
  Bytes out(jpeg.begin(), jpeg.begin() + 2);
  // Needs a size equal to the JPEG's or at least 4 larger, as a comment segment cannot be shorter
  // than its marker and length.
  size_t fill = size - jpeg.size();
  while (fill > 0) {
    // A segment length has 16 bits and leaves out the marker, so 65,535 + 2 bytes is the most that
    // one segment can add.
    size_t segment = std::min<size_t>(fill, 65537);
    // Avoids a remainder too small for a segment. With 65,539 bytes to fill, a full segment would
    // leave 2; taking 4 less leaves 6, which is enough for one more.
    if (fill - segment > 0 && fill - segment < 4) segment -= 4;
    const size_t length = segment - 2;
    out.insert(out.end(), {0xFF, 0xFE, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)});
    out.insert(out.end(), segment - 4, 0x20);
    fill -= segment;
  }
  out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
  return out;
}

TEST(PnoToJpeg, Failures) {
  const Bytes& first = FullChromaPano().jpegs[0];
  // The converter's limit for a tile. This one fails in mode 0 for its 4:4:4 chroma, which shows
  // that it was read and examined; one byte more is reported as missing instead.
  const Bytes largest = PaddedJpeg(first, 212992);
  ASSERT_EQ(largest.size(), 212992u);
  const Bytes tooLarge = PaddedJpeg(first, 212993);
  const std::string out = TempPath("failed.jpg");
  // Known content in the output file, to show after each case that a failure did not replace it.
  // It also serves as the input that is not a container.
  WriteFile(out, Bytes{7, 7, 7});
  struct Case {
    const char* name;
    std::string container;
    std::string output;
    int mode;
    int result;
  };
  const Case cases[] = {
      {"4:2:0 tiles in chroma mode 1", WideContainer(), out, 1, kPanoJpegTileBad},
      {"4:4:4 tiles in chroma mode 0", FullChromaContainer(), out, 0, kPanoJpegTileBad},
      {"a tile of 212,992 bytes is read whole", ContainerWithFirstTile(largest, "largest.pno"), out, 0,
       kPanoJpegTileBad},
      {"a tile of 212,993 bytes", ContainerWithFirstTile(tooLarge, "toolarge.pno"), out, 1, kPanoJpegTileMissing},
      {"a tile without bytes", ContainerWithFirstTile(Bytes(), "notile.pno"), out, 1, kPanoJpegTileMissing},
      {"a tile that is no JPEG", ContainerWithFirstTile(Bytes(3000, 0x33), "garbage.pno"), out, 1,
       kPanoJpegTileBad},
      {"no container", TempPath("none.pno"), out, 0, kPanoJpegNoContainer},
      {"not a container", out, TempPath("other.jpg"), 0, kPanoJpegNoContainer},
      {"output folder missing", FullChromaContainer(), TempPath("nofolder/x.jpg"), 1, kPanoJpegCannotCreate},
      {"output path under four characters", FullChromaContainer(), "a.j", 1, kPanoJpegCannotCreate},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AssemblePnoJpg(c.container.c_str(), c.output.c_str(), c.mode, 90), c.result) << c.name;
    EXPECT_EQ(ReadFile(out), (Bytes{7, 7, 7})) << c.name;
    EXPECT_FALSE(Exists(TempPath("failed.tmp"))) << c.name;
  }
  EXPECT_EQ(AssemblePnoJpg(nullptr, out.c_str(), 0, 90), kPanoJpegNoContainer);
}

TEST(PanoView, PictureWithoutAFile) {
  const TestPano& pano = WidePano();
  const size_t bytes = static_cast<size_t>(pano.Width()) * pano.Height() * 3;
  // One extra byte behind the picture shows whether the function writes past the size it was
  // given.
  Bytes picture(bytes + 1, 0xEE);
  EXPECT_EQ(WritePanoViewJpg(picture.data(), bytes - 1, WideContainer().c_str(), "", 0, 90, 0),
            kPanoJpegPictureTooSmall);
  ASSERT_EQ(WritePanoViewJpg(picture.data(), bytes, WideContainer().c_str(), "", 0, 90, 0), 0);
  EXPECT_EQ(picture.back(), 0xEE);
  // The guard byte has to go before the comparison, which treats pictures of different length as
  // unequal.
  picture.pop_back();
  EXPECT_LT(MeanAbsDiff(picture, ExpectedMosaic(pano)), 1.0);
  // Tighter than for the converted file, since these pixels have been through JPEG compression
  // once and not twice.
  ExpectTilesInPlace(picture, pano, 4);
  EXPECT_EQ(WritePanoViewJpg(picture.data(), bytes, TempPath("none.pno").c_str(), "", 0, 90, 0),
            kPanoJpegNoContainer);
}

TEST(PanoView, SquarePictureAndItsFile) {
  const TestPano& pano = FullChromaPano();
  const int W = pano.Width(), H = pano.Height();
  const size_t row = static_cast<size_t>(W) * 3;
  // Room for W rows of W pixels, though the panorama fills just 2,728 of the 8,192. The 0xEE
  // filling shows that the black rows are really written.
  Bytes picture(row * W, 0xEE);
  const std::string out = TempPath("square.jpg");
  ASSERT_EQ(WritePanoViewJpg(picture.data(), picture.size(), FullChromaContainer().c_str(), out.c_str(), 1, 10, 1), 0);
  // Rows H.. are rows 0.. turned by half a turn; rows from 2H on stay black.
  for (int y : {0, 1, H / 2, H - 1}) {
    const uint8_t* upper = &picture[row * y];
    const uint8_t* lower = &picture[row * (H + y)];
    // Half a row is 4,096 pixels, or 12,288 bytes, so a half turn swaps the left and right halves
    // of the row.
    ASSERT_EQ(std::memcmp(lower, upper + row / 2, row / 2), 0) << y;
    ASSERT_EQ(std::memcmp(lower + row / 2, upper, row / 2), 0) << y;
  }
  // The panorama and its turned copy take 2 * 2,728 = 5,456 rows; the rest, down to row 8,191, is
  // zero.
  EXPECT_TRUE(std::all_of(picture.begin() + row * 2 * H, picture.end(), [](uint8_t b) { return b == 0; }));

  // The file: the square picture at quality 30, no EXIF, no XMP.
  const Bytes jpeg = ReadFile(out);
  int w = 0, h = 0, subsampling = -1;
  const Bytes decoded = DecodeBgr(jpeg.data(), jpeg.size(), &w, &h, &subsampling);
  EXPECT_EQ(w, W);
  EXPECT_EQ(h, W);
  EXPECT_EQ(subsampling, TJSAMP_444);
  EXPECT_FALSE(HasApp1(jpeg));
  // The tables depend on the quality and not on the picture, so a plain 64 x 64 image gives the
  // reference. The requested quality of 10 has been raised to 30.
  EXPECT_EQ(QuantTables(jpeg), QuantTables(EncodeBgr(Bytes(64 * 64 * 3, 9), 64, 64, TJSAMP_444, 30)));
}

// A small JPEG file of 64 x 32.
std::string SmallJpegFile(const std::string& name, Bytes* pixels = nullptr) {
  Bytes bgr(64 * 32 * 3);
  for (size_t i = 0; i < bgr.size(); ++i) bgr[i] = static_cast<uint8_t>(i * 7 / 3);
  // Hands out the pixels as they were before compression.
  if (pixels) *pixels = bgr;
  const std::string path = TempPath(name);
  WriteFile(path, EncodeBgr(bgr, 64, 32, TJSAMP_420, 95));
  return path;
}

TEST(ReencodeJpg, Cases) {
  Bytes source;
  const std::string in = SmallJpegFile("small.jpg", &source);
  int w = 0, h = 0;
  // The reference is the decoded file, not the source pixels, so the loss of the first compression
  // does not count against the function.
  const Bytes decoded = DecodeBgr(ReadFile(in).data(), ReadFile(in).size(), &w, &h);
  struct Case {
    const char* name;
    int width, height;
    std::string input;
    std::string output;
    int chroma, quality;
    unsigned char square;
    int result;
    // Whether an output file is expected. A successful call writes none when the path is empty or
    // the square mode is off.
    bool writes;
    int written;  // quality of the file's tables
  };
  const std::string out = TempPath("re.jpg");
  const Case cases[] = {
      {"square, 4:2:0, quality 10 written as 30", 64, 32, in, out, 0, 10, 1, 0, true, 30},
      {"square, 4:4:4, quality 120 written as 100", 64, 32, in, out, 1, 120, 1, 0, true, 100},
      {"square without an output path", 64, 32, in, "", 0, 90, 1, 0, false, 0},
      {"not square: the picture only", 64, 32, in, out, 0, 90, 0, 0, false, 0},
      {"wrong size", 65, 32, in, out, 0, 90, 1, kPanoJpegTileBad, false, 0},
      {"taller than wide in square mode", 32, 64, in, out, 0, 90, 1, kPanoJpegTileBad, false, 0},
      {"input larger than the picture", 8, 8, in, out, 0, 90, 1, kPanoJpegTileMissing, false, 0},
      {"no input", 64, 32, TempPath("none.jpg"), out, 0, 90, 1, kPanoJpegNoContainer, false, 0},
      {"not a JPEG", 64, 32, TempPath("re-garbage.jpg"), out, 0, 90, 1, kPanoJpegTileBad, false, 0},
  };
  // The table holds just the path, so it is enough that the file exists before the loop runs.
  WriteFile(TempPath("re-garbage.jpg"), Bytes(500, 0x41));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(out.c_str());
    // In square mode the buffer has width times width pixels, otherwise width times height; 16
    // guard bytes follow in both cases.
    const int rows = c.square ? c.width : c.height;
    Bytes picture(static_cast<size_t>(c.width) * rows * 3 + 16, 0xEE);
    ASSERT_EQ(ReencodeJpgFile(picture.data(), c.width, c.height, c.input.c_str(), c.output.c_str(), c.chroma,
                              c.quality, c.square),
              c.result);
    EXPECT_TRUE(std::all_of(picture.end() - 16, picture.end(), [](uint8_t b) { return b == 0xEE; }));
    EXPECT_EQ(Exists(out), c.writes);
    EXPECT_FALSE(Exists(TempPath("re.tmp")));
    if (c.result != 0) continue;
    // 6,144 bytes, the whole 64 x 32 input. In square mode it is the upper half of the picture,
    // and the lower half must be black, without the turned copy that the panorama view adds.
    const size_t half = 64 * 32 * 3;
    EXPECT_LT(MeanAbsDiff(Bytes(picture.begin(), picture.begin() + half), decoded), 2.0);
    if (c.square) {
      EXPECT_TRUE(std::all_of(picture.begin() + half, picture.end() - 16, [](uint8_t b) { return b == 0; }));
    }
    if (!c.writes) continue;
    const Bytes jpeg = ReadFile(out);
    int ow = 0, oh = 0, subsampling = -1;
    const Bytes written = DecodeBgr(jpeg.data(), jpeg.size(), &ow, &oh, &subsampling);
    EXPECT_EQ(ow, 64);
    EXPECT_EQ(oh, 64);
    EXPECT_EQ(subsampling, c.chroma ? TJSAMP_444 : TJSAMP_420);
    EXPECT_FALSE(HasApp1(jpeg));
    // Reveals the quality in effect after limiting: 10 gives the tables of 30, and 120 those of
    // 100.
    EXPECT_EQ(QuantTables(jpeg),
              QuantTables(EncodeBgr(Bytes(64 * 64 * 3, 9), 64, 64, c.chroma ? TJSAMP_444 : TJSAMP_420, c.written)));
  }
}

}  // namespace
