/*
 * Writes panorama containers to the test temp directory, intact, damaged or with single fields
 * patched, and checks what PnoNodeReader returns and keeps for them. Data runs from the test
 * options through a container writer to a file, then through Read into the header and file info,
 * with TileJpeg serving the tiles. A result of 0 means the container was accepted; other codes
 * tell why it was refused. The room test also holds tiles against a second reader and against the
 * rendered picture. After ReleaseFileData the tiles are gone while the parsed file info stays.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "apps/shared/PanoFileReader.h"
#include "libs/tessaro/DecodeJpegTile.h"
#include "libs/tessaro/PnoNodeReader.h"
#include "tests/support/PanoTestPyramid.h"
#include "tests/support/PanoTestWriter.h"
#include "tests/support/RoomPanorama.h"

using namespace tessaro;
using testsupport::PanoDefect;
using testsupport::PanoTestOptions;

namespace {

constexpr double kPnoNodeReaderMathPi = 3.14159265358979323846;
// Where the file info's payload starts in a container without an embedding.
constexpr size_t kFileInfoAt = 2 + 6 + 256 + 6;

std::string PnoNodeReaderTemp(const std::string& name) { return ::testing::TempDir() + name; }

void Save(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The reader accepts only tile rows that fit a polar angle of 3.08, so the shared options start
// from that limit. With another limit a container would be refused with kPnoBadChunk, hiding the
// property a test is about.
PanoTestOptions Small() {
  PanoTestOptions o;
  o.markerTiles = true;
  o.polarMax = 3.08;
  return o;
}

// The ASSERT macros return without a value, so a function returning int has to use EXPECT here.
// The reader belongs to the caller, who can inspect its fields after seeing the result.
int ReadWith(const PanoTestOptions& o, const std::string& name, PnoNodeReader* reader) {
  const std::string path = PnoNodeReaderTemp(name);
  EXPECT_TRUE(testsupport::WritePanoTestFile(path, o));
  return reader->Read(path);
}

TEST(PnoNodeReader, BrokenFormsGiveTheirCodes) {
  struct Case {
    PanoDefect defect;
    int result;
  } cases[] = {
      {PanoDefect::kNone, 0},
      {PanoDefect::kWrongMagic, kPnoBadMagic},
      {PanoDefect::kTruncatedTiles, kPnoBadChunk},       // payload past the end
      {PanoDefect::kChunkLengthWraps, kPnoBadChunk},     // negative length
      {PanoDefect::kIndexOutOfOrder, kPnoBadChunk},
      {PanoDefect::kTileOffsetOverLimit, kPnoBadChunk},
      {PanoDefect::kTileSizeOverLimit, kPnoBadChunk},
      {PanoDefect::kTileDataShort, kPnoBadChunk},
      {PanoDefect::kNoTileData, kPnoMissingChunk},
      {PanoDefect::kIndexBeforeFileInfo, kPnoBadChunk},
      {PanoDefect::kTileDataBeforeIndex, 0},
      {PanoDefect::kRepeatedRawHeader, 0},
      {PanoDefect::kHour24, kPnoBadChunk},               // bad date
      {PanoDefect::kIdentifier13, kPnoBadChunk},
      {PanoDefect::kIdentifier15, kPnoBadChunk},
  };
  // Each case gets a fresh reader, so the valid flag checked below cannot be left over from the
  // case before.
  for (const Case& c : cases) {
    PanoTestOptions o = Small();
    o.defect = c.defect;
    PnoNodeReader reader;
    EXPECT_EQ(ReadWith(o, "defect.pno", &reader), c.result) << static_cast<int>(c.defect);
    EXPECT_EQ(reader.valid, c.result == 0) << static_cast<int>(c.defect);
  }
  PnoNodeReader reader;
  EXPECT_EQ(reader.Read(PnoNodeReaderTemp("no-such-file.pno")), kPnoCannotOpen);
}

TEST(PnoNodeReader, SizeLimitIs704Bytes) {
  // All bytes but the two magic ones are zero, so the buffer passes the size and magic checks and
  // then fails for want of chunks. One byte less and the size check answers first, with another
  // code.
  std::vector<uint8_t> bytes(704, 0);
  bytes[0] = 0xC0;
  bytes[1] = 0x73;
  Save(PnoNodeReaderTemp("s704.pno"), bytes);
  bytes.pop_back();
  Save(PnoNodeReaderTemp("s703.pno"), bytes);
  PnoNodeReader reader;
  EXPECT_EQ(reader.Read(PnoNodeReaderTemp("s704.pno")), kPnoMissingChunk);  // read, then found wanting
  EXPECT_EQ(reader.Read(PnoNodeReaderTemp("s703.pno")), kPnoBadSize);
  EXPECT_TRUE(reader.buffer.empty());
}

// The lidar flag needs the cloud, the plan and the grid together: each row lacking one of them
// expects false. The grid and plan pointers are independent of that flag and follow their own
// chunk.
TEST(PnoNodeReader, DepthChunksMakeLidarOnlyAllFour) {
  struct Case {
    bool cloud, plan, grid, lidar;
  } cases[] = {{true, true, true, true}, {true, true, false, false}, {false, true, true, false}, {true, false, true, false}, {false, false, false, false}};
  for (const Case& c : cases) {
    PanoTestOptions o = Small();
    o.topLevel = 12;
    o.pointCloud = c.cloud;
    o.plan = c.plan;
    o.depthGrid = c.grid;
    PnoNodeReader reader;
    ASSERT_EQ(ReadWith(o, "depth.pno", &reader), 0);
    EXPECT_EQ(reader.lidar, c.lidar);
    EXPECT_EQ(reader.depthGrid != nullptr, c.grid);
    EXPECT_EQ(reader.planImage != nullptr, c.plan);
  }
}

// Every panorama is read down to a polar angle of 3.08: a file is accepted
// when its tile rows fit that, whatever polar limit it states.
TEST(PnoNodeReader, PolarLimitIsAlways308) {
  PnoNodeReader reader;
  PanoTestOptions o = Small();
  o.polarMax = 2.6;
  EXPECT_EQ(ReadWith(o, "p26.pno", &reader), kPnoBadChunk);

  o.polarMax = 3.08;
  // The tile rows are built for 3.08 and only afterwards are the stated limits overwritten, at
  // bytes 270 + 352 = 622 and 270 + 384 = 654. Building with 2.6 from the start would change the
  // rows too, which is the refused case above. memcpy is used because these byte offsets need not
  // be aligned for a double.
  testsupport::PanoTestFile built = testsupport::BuildPanoTestFile(o);
  const double stated = 2.6;
  std::memcpy(&built.bytes[kFileInfoAt + 352], &stated, 8);
  std::memcpy(&built.bytes[kFileInfoAt + 384], &stated, 8);
  Save(PnoNodeReaderTemp("p26rows308.pno"), built.bytes);
  ASSERT_EQ(reader.Read(PnoNodeReaderTemp("p26rows308.pno")), 0);
  EXPECT_EQ(reader.fileInfo.output_max_y, 3.08);

  // A polar start far out of range gives heights past any int: refused.
  const double farOff = -1e250;
  std::memcpy(&built.bytes[kFileInfoAt + 344], &farOff, 8);
  Save(PnoNodeReaderTemp("faroff.pno"), built.bytes);
  EXPECT_EQ(reader.Read(PnoNodeReaderTemp("faroff.pno")), kPnoBadChunk);
}

TEST(PnoNodeReader, TopLevelsTenToTwelve) {
  for (int top = 10; top <= 12; ++top) {
    PanoTestOptions o = Small();
    o.topLevel = top;
    PnoNodeReader reader;
    ASSERT_EQ(ReadWith(o, "top.pno", &reader), 0) << top;
    // Two levels double the width: level 10 is 256 * 2^5 = 8192 wide, level 11 is 11585 and level
    // 12 is 16384. The height is the share of the full circle that 3.08 covers, taken from the
    // unrounded width: 3.08 * 8192 / (2 pi) = 4015.7, which rounds to 4016.
    const double width = 256 * std::pow(2.0, top / 2.0);
    EXPECT_EQ(reader.fileInfo.level_width[top], static_cast<int>(width + 0.5));
    EXPECT_EQ(reader.fileInfo.level_height[top], static_cast<int>(3.08 * width / (2 * kPnoNodeReaderMathPi) + 0.5));
  }
}

// A room panorama read back: header and file info as written, tiles where
// the desktop reader finds them, and the picture at the working level.
TEST(PnoNodeReader, RoomPanoramaReadsBack) {
  testsupport::RoomPanoramaOptions options;
  options.header.shootDateYear = 2025;
  options.header.shootTimeSec = 59;
  options.header.shutterLines1 = 1234;
  options.header.gain1 = 77;
  options.identifier = "qwertyuiopasdf";
  const std::string path = PnoNodeReaderTemp("room.pno");
  testsupport::RoomPanorama room;
  ASSERT_TRUE(testsupport::WriteRoomPanorama(path, options, &room));

  PnoNodeReader reader;
  ASSERT_EQ(reader.Read(path), 0);
  EXPECT_EQ(std::memcmp(&reader.header, &options.header, sizeof reader.header), 0);
  EXPECT_STREQ(reader.fileInfo.pano_id, "qwertyuiopasdf");
  EXPECT_EQ(reader.fileInfo.max_zoom_level, 10);
  EXPECT_EQ(reader.fileInfo.output_max_y, 3.08);
  EXPECT_EQ(reader.fileInfo.level_height[10], 4016);
  EXPECT_FALSE(reader.lidar);

  PanoFileReader desktop;
  ASSERT_EQ(desktop.OpenPanoFile(path.c_str()), 0);
  EXPECT_EQ(desktop.GetPanoID(), reader.identifierValue);
  // Working level 6 (2048 wide) is the rendered picture itself.
  const int level = 6;
  // One decoded tile: 256 rows of 256 pixels with three bytes each, so a row is 768 bytes.
  std::vector<uint8_t> bgr(256 * 768);
  // At 2048 pixels wide the level has eight tile columns, so these are the first, an inner one and
  // the last.
  for (int column : {0, 3, 7}) {
    const int row = 2;
    int length = 0;
    const uint8_t* jpeg = reader.TileJpeg(level, column, row, &length);
    ASSERT_NE(jpeg, nullptr);
    int32_t desktopLength = 0;
    unsigned char* desktopJpeg = desktop.GetJpgDataBuf(&desktopLength, level, column, row);
    ASSERT_NE(desktopJpeg, nullptr);
    EXPECT_EQ(desktopLength, length);
    EXPECT_EQ(std::memcmp(desktopJpeg, jpeg, static_cast<size_t>(length)), 0);
    // The desktop reader hands out a buffer that the caller must free with delete[]; the pointer
    // from TileJpeg is not the caller's to free.
    delete[] desktopJpeg;
    ASSERT_TRUE(DecodeJpegTile(jpeg, length, bgr.data()));
    // Tile column c holds picture columns counted from the right edge.
    double error = 0;
    for (int j = 0; j < 256; j += 5)
      for (int i = 0; i < 256; i += 5) {
        // Tiles are mirrored: in column 0, tile pixel 0 is picture column 255 and tile pixel 255
        // is picture column 0.
        const int m = 256 * (column + 1) - 1 - i, y = 256 * row + j;
        const uint8_t* want = &room.rgb[(static_cast<size_t>(y) * room.width + m) * 3];
        const uint8_t* got = &bgr[static_cast<size_t>(j) * 768 + i * 3];
        // The tile is in BGR order and the picture in RGB, hence the index 2 - k. The bytes are
        // promoted to int before subtracting, so a negative difference does not wrap.
        for (int k = 0; k < 3; ++k) error += std::abs(got[2 - k] - want[k]);
      }
    // A step of 5 over 256 pixels gives 52 positions each way, so the sum is averaged over 52 * 52
    // * 3 = 8112 values. JPEG is lossy, so the mean difference is bounded rather than required to
    // be zero.
    EXPECT_LT(error / (52 * 52 * 3), 4.0) << column;
  }
  // Decoded pixels are not a JPEG stream, so decoding them must fail by its return value.
  EXPECT_FALSE(DecodeJpegTile(bgr.data(), 100, bgr.data()));
  reader.ReleaseFileData();
  int length = 0;
  EXPECT_EQ(reader.TileJpeg(level, 0, 0, &length), nullptr);
  EXPECT_STREQ(reader.fileInfo.pano_id, "qwertyuiopasdf");
}

// A whole-sphere panorama as the stitching library's own container writer
// lays it out (a depth capture's geometry).
TEST(PnoNodeReader, ReadsTheStitchingLibrarysContainer) {
  std::unique_ptr<panotest::TestPano> pano = panotest::MakeTestPano(26, 1000, 500, 0.0, TJSAMP_420);
  const std::string path = PnoNodeReaderTemp("stitched.pno");
  panotest::WriteContainer(*pano, path);
  PnoNodeReader reader;
  ASSERT_EQ(reader.Read(path), 0);
  EXPECT_EQ(reader.fileInfo.max_zoom_level, 10);
  int length = 0;
  std::vector<uint8_t> bgr(256 * 768);
  const uint8_t* jpeg = reader.TileJpeg(10, 0, 0, &length);
  ASSERT_NE(jpeg, nullptr);
  // Only decodability is checked here, not the pixel values.
  EXPECT_TRUE(DecodeJpegTile(jpeg, length, bgr.data()));
}

}  // namespace
