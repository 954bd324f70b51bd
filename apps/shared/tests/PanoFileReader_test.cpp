/*
 * Checks two builds of a panorama file reader, PanoFileReader and utilities::PanoFileReader,
 * against container files made for each test, whole or embedded at an offset in a larger file. A
 * typical test sets PanoTestOptions, has the support writer produce the file, opens it and
 * compares the return codes or the buffers read back with what PanoTestFile recorded. The builds
 * can answer one malformed file differently, so expectations are held as a Codes pair. Getter
 * buffers pass through Take into a Got that frees them. A container is a two-byte magic followed
 * by chunks, each a 2-byte tag, a 4-byte length and a payload.
 */
#include "apps/shared/PanoFileReader.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "apps/shared/utilities/PanoFileReader.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/PanoTestWriter.h"
#include "tests/support/TestJpeg.h"

namespace {

using testsupport::PanoDefect;
using testsupport::PanoTestFile;
using testsupport::PanoTestOptions;
using Bytes = std::vector<uint8_t>;

std::string Temp(const std::string& name) { return ::testing::TempDir() + name; }

// Truncation matters because tests write to one path repeatedly, and a shorter file must not keep
// the tail of a longer one. The stream closes on return, so the bytes are in the file before a
// reader opens it.
void WriteBytes(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A buffer from a getter, freed with delete[].
struct Got {
  std::unique_ptr<unsigned char[]> data;
  // Starts at -1 so that a test expecting size 0 proves the getter wrote the 0 itself; an
  // untouched size would still read -1.
  int32_t size = -1;
  // A null buffer gives an empty vector, which lets a size-0 tile record compare equal to the
  // empty jpeg the writer lists for it.
  Bytes bytes() const { return data ? Bytes(data.get(), data.get() + size) : Bytes(); }
};

// Runs a getter that takes the address of a size and returns a new[] buffer, and takes ownership
// of that buffer. Calls that ignore the result still free it, so Take also serves where only the
// getter's effect on the use count matters.
template <typename Getter>
Got Take(Getter getter) {
  Got got;
  got.data.reset(getter(&got.size));
  return got;
}

// Opens the file with both builds of the reader; the container's own
// offset and length are passed when it is embedded.
struct Codes {
  // Return codes of the two opens of one file, in the order in which the tables below write them:
  // {-2, -4} means that PanoFileReader returns -2 and utilities::PanoFileReader returns -4.
  int full, utilities;
};
Codes OpenBoth(const std::string& path, const PanoTestFile& file) {
  PanoFileReader full;
  utilities::PanoFileReader small;
  // An offset of 0 selects the plain open, which ignores file.length. Any other offset goes
  // through the open with offset and length, where the utilities build takes a 32-bit offset,
  // hence the cast.
  if (file.offset == 0) return {full.OpenPanoFile(path.c_str()), small.OpenPanoFile(path.c_str())};
  return {full.OpenPanoFileWithOffset(path.c_str(), file.offset, file.length),
          small.OpenPanoFileWithOffset(path.c_str(), static_cast<int32_t>(file.offset), file.length)};
}

TEST(PanoIdentifiers, TextAndHash) {
  // Zero still gives 14 letters, as 'a' is the digit 0 and pads on the left. Fourteen are needed
  // for 64 bits: 26^13 is about 2.48e18, below 2^64, while 26^14 is above it.
  EXPECT_EQ(PanoFileReader::GetStrBase26(0), "aaaaaaaaaaaaaa");
  EXPECT_EQ(PanoFileReader::DigiFromBase26("ABCDEFGHIJKLMN"), PanoFileReader::DigiFromBase26("abcdefghijklmn"));
  // The first letter is the most significant: 'b' is 1 and 'a' is 0, so "ba" is 1 * 26 + 0 = 26.
  EXPECT_EQ(PanoFileReader::DigiFromBase26("ba"), 26u);
  EXPECT_EQ(PanoFileReader::DigiFromBase26("b-"), 26u);  // anything but a letter reads 0
  EXPECT_EQ(PanoFileReader::DigiFromBase26(""), 0u);
  // UINT64_MAX / 26^13 is about 7.43, so the leading digit is 7, the letter 'h'.
  EXPECT_EQ(PanoFileReader::GetStrBase26(UINT64_MAX)[0], 'h');

  // Pins the digit order: upper case from 0, lower case from 26, digits from 52, then '+' and '/'.
  // "BA" is 1 * 64 + 0 = 64, so the first character is the most significant here too, and a
  // character outside the alphabet counts as 0.
  struct Case64 {
    const char* text;
    uint64_t value;
  } base64[] = {{"A", 0}, {"Z", 25}, {"a", 26}, {"z", 51}, {"0", 52}, {"9", 61}, {"+", 62}, {"/", 63}, {"BA", 64},
                {"*", 0}, {"", 0}};
  for (const Case64& c : base64) EXPECT_EQ(PanoFileReader::DigiFromBase64(c.text), c.value) << c.text;

  // Ranhash worked out by hand (arbitrary-precision arithmetic, reduced mod 2^64).
  EXPECT_EQ(PanoFileReader::GetHashUint64(0), 0x7b439d0c1fd00de3ULL);
  EXPECT_EQ(PanoFileReader::GetHashUint64(1), 0xbea952a971ba8e83ULL);
  EXPECT_EQ(PanoFileReader::GetHashUint64(1700000000), 0xc09c787852f305d6ULL);
  EXPECT_EQ(PanoFileReader::GetHashUint64(UINT64_MAX), 0x8b05eefaf2a839f4ULL);

  // The fixed seed gives the same 1000 values on each run, so a failed round trip can be repeated.
  std::mt19937_64 random(7);
  for (int i = 0; i < 1000; ++i) {
    const uint64_t v = random();
    const std::string text = PanoFileReader::GetStrBase26(v);
    ASSERT_EQ(text.size(), 14u);
    EXPECT_EQ(PanoFileReader::DigiFromBase26(text.c_str()), v);
  }
}

// Every broken form with the code of each build of the reader.
TEST(PanoFileReaderOpen, CodesOfEveryForm) {
  // One row for each form of file, with the codes expected from both builds. The rows where the
  // two differ are deliberate: depth chunks ahead of the tiles open in the full build but give -4
  // in the utilities build, while cloud data ahead of its index does the reverse.
  struct Case {
    const char* name;
    PanoDefect defect;
    bool depth;             // the four depth chunks after the tiles
    bool depthBeforeTiles;  // the four depth chunks ahead of the tiles
    Codes expected;
  } cases[] = {
      {"sound", PanoDefect::kNone, false, false, {0, 0}},
      {"sound with depth", PanoDefect::kNone, true, false, {0, 0}},
      {"depth before the tiles", PanoDefect::kNone, false, true, {0, -4}},
      {"wrong magic", PanoDefect::kWrongMagic, false, false, {-3, -3}},
      {"truncated tiles", PanoDefect::kTruncatedTiles, false, false, {-2, -4}},
      {"length wraps", PanoDefect::kChunkLengthWraps, false, false, {-2, -4}},
      {"index out of order", PanoDefect::kIndexOutOfOrder, false, false, {-4, -4}},
      {"tile offset over the limit", PanoDefect::kTileOffsetOverLimit, false, false, {-4, -4}},
      {"tile size over the limit", PanoDefect::kTileSizeOverLimit, false, false, {-4, -4}},
      {"tile data short", PanoDefect::kTileDataShort, false, false, {-4, -4}},
      {"no tile data", PanoDefect::kNoTileData, false, false, {-7, -2}},
      {"index before file info", PanoDefect::kIndexBeforeFileInfo, false, false, {-4, -4}},
      {"tile data before index", PanoDefect::kTileDataBeforeIndex, false, false, {-4, -7}},
      {"cloud data before its index", PanoDefect::kCloudDataBeforeIndex, true, false, {-4, 0}},
      {"capture header twice", PanoDefect::kRepeatedRawHeader, false, false, {-4, -4}},
      {"file info twice", PanoDefect::kRepeatedFileInfo, false, false, {-4, -4}},
      {"index twice", PanoDefect::kRepeatedIndex, false, false, {-4, -4}},
      {"24:00", PanoDefect::kHour24, false, false, {-4, -4}},
      {"13 letters", PanoDefect::kIdentifier13, false, false, {-4, -4}},
      {"15 letters", PanoDefect::kIdentifier15, false, false, {-4, -4}},
  };
  // The second pass puts 1000 bytes before and after the container and expects the same codes. A
  // reader that measured against the ends of the outer file, and not against the container's,
  // would differ here, for example on truncated tiles, where more bytes follow.
  for (int embedded = 0; embedded < 2; ++embedded)
    for (const Case& c : cases) {
      PanoTestOptions o;
      o.defect = c.defect;
      // The four depth chunks come from three options, so they are switched on together;
      // depthBeforeTiles only moves them and needs them present.
      o.pointCloud = o.plan = o.depthGrid = c.depth || c.depthBeforeTiles;
      o.depthBeforeTiles = c.depthBeforeTiles;
      if (embedded) o.embedOffset = o.trailingBytes = 1000;
      const std::string path = Temp("form.pno");
      PanoTestFile file;
      ASSERT_TRUE(testsupport::WritePanoTestFile(path, o, &file));
      const Codes got = OpenBoth(path, file);
      EXPECT_EQ(got.full, c.expected.full) << c.name << (embedded ? ", embedded" : "");
      EXPECT_EQ(got.utilities, c.expected.utilities) << c.name << (embedded ? ", embedded" : "");
    }
}

// Position of the payload of the first chunk with this tag (0 when none).
size_t PayloadOf(const Bytes& bytes, uint16_t tag) {
  // Starts behind the two-byte magic, so the container must begin at byte 0 of the buffer. The
  // smallest position that can be returned for a match is 2 + 6 = 8, which keeps 0 free to mean
  // that the tag was not found.
  size_t p = 2;
  while (p + 6 <= bytes.size()) {
    // The tag is stored low byte first: the bytes D3 FF read as 0xFFD3.
    const uint16_t t = static_cast<uint16_t>(bytes[p] | bytes[p + 1] << 8);
    uint32_t n = 0;
    // Copied out because the length field may lie at an unaligned address. It is taken in the
    // host's byte order, which has to be little-endian to match the file.
    std::memcpy(&n, &bytes[p + 2], 4);
    if (t == tag) return p + 6;
    // Widened to size_t before adding, so that a large length moves p past the end and stops the
    // loop, rather than wrapping in 32 bits.
    p += 6 + static_cast<size_t>(n);
  }
  return 0;
}

// A chunk of n zero bytes ahead of the tile data chunk: the tiles' offsets
// count from their own chunk, so nothing else moves.
void InsertChunk(Bytes* bytes, uint16_t tag, uint32_t n) {
  // Steps back from the payload over the 6-byte chunk header, so the new chunk lands between two
  // whole chunks. The buffer must hold a 0xFFD3 chunk, as the 0 returned for a missing tag cannot
  // be stepped back from.
  const size_t at = PayloadOf(*bytes, 0xFFD3) - 6;
  Bytes chunk(6 + static_cast<size_t>(n), 0);
  chunk[0] = static_cast<uint8_t>(tag);
  chunk[1] = static_cast<uint8_t>(tag >> 8);
  std::memcpy(&chunk[2], &n, 4);
  bytes->insert(bytes->begin() + static_cast<std::ptrdiff_t>(at), chunk.begin(), chunk.end());
}

// Every stated limit just inside and just outside, with the code of each
// build: the capture date, the file info's flag, quality and content extent,
// a record's size (one past it is a broken form above), and the least and most bytes of the chunks with limits.
TEST(PanoFileReaderOpen, LimitsOfEveryField) {
  using Set = std::function<void(PanoTestOptions&)>;
  using Patch = std::function<void(Bytes&)>;
  // Builds a setter for one field of the capture header, leaving the others at the writer's
  // defaults, so that a code other than 0 can only come from that field. The captures are copies
  // because the returned function outlives this call.
  const auto header = [](int32_t TagRawImageInfo::*field, int32_t value) -> Set {
    return [=](PanoTestOptions& o) { o.header.*field = value; };
  };
  // The second extent's maximum y at byte 384 of the file info.
  const auto contentMaxY = [](double delta) -> Patch {
    return [=](Bytes& b) {
      const size_t info = PayloadOf(b, 0xFFD1);
      double y = 0;
      std::memcpy(&y, &b[info + 352], 8);  // the output's maximum y
      // Moves the content's maximum y relative to the output's: -0.1 keeps it inside, while 1e-6
      // puts it just outside and must be refused, so the check may not allow a slack as large as a
      // millionth.
      y += delta;
      std::memcpy(&b[info + 384], &y, 8);
    };
  };
  const auto chunk = [](uint16_t tag, uint32_t n) -> Patch { return [=](Bytes& b) { InsertChunk(&b, tag, n); }; };
  // One tile of the given size at the top level's first place, markers elsewhere.
  const auto bigTile = [](uint32_t size) -> Set {
    return [=](PanoTestOptions& o) {
      // The size is captured by value since the writer calls this later, when bigTile has
      // returned. The other tiles are five bytes, a JPEG start marker, the level and an end
      // marker, which keeps the file small around the one large tile.
      o.tileBytes = [size](int level, int column, int row) {
        if (level == 10 && column == 0 && row == 0) return Bytes(size, 0x5A);
        return Bytes{0xFF, 0xD8, static_cast<uint8_t>(level), 0xFF, 0xD9};
      };
    };
  };
  // A row changes the file in one of two ways: set alters the options before the file is built,
  // and patch edits the finished bytes for what the options do not cover. The chunk rows at the
  // end show which build applies a limit: the plan and 3D model minimums give -4 in the full build
  // only, the reserved block's maximum in the utilities build only.
  struct Case {
    const char* name;
    Set set;
    Patch patch;
    Codes expected;
  } cases[] = {
      {"year 1970", header(&TagRawImageInfo::shootDateYear, 1970), nullptr, {0, 0}},
      {"year 1969", header(&TagRawImageInfo::shootDateYear, 1969), nullptr, {-4, -4}},
      {"year 2100", header(&TagRawImageInfo::shootDateYear, 2100), nullptr, {0, 0}},
      {"year 2101", header(&TagRawImageInfo::shootDateYear, 2101), nullptr, {-4, -4}},
      {"month 1", header(&TagRawImageInfo::shootDateMon, 1), nullptr, {0, 0}},
      {"month 0", header(&TagRawImageInfo::shootDateMon, 0), nullptr, {-4, -4}},
      {"month 12", header(&TagRawImageInfo::shootDateMon, 12), nullptr, {0, 0}},
      {"month 13", header(&TagRawImageInfo::shootDateMon, 13), nullptr, {-4, -4}},
      {"day 1", header(&TagRawImageInfo::shootDateDay, 1), nullptr, {0, 0}},
      {"day 0", header(&TagRawImageInfo::shootDateDay, 0), nullptr, {-4, -4}},
      {"day 32", header(&TagRawImageInfo::shootDateDay, 32), nullptr, {-4, -4}},
      {"hour 0", header(&TagRawImageInfo::shootTimeHour, 0), nullptr, {0, 0}},
      {"hour 23", header(&TagRawImageInfo::shootTimeHour, 23), nullptr, {0, 0}},
      {"hour -1", header(&TagRawImageInfo::shootTimeHour, -1), nullptr, {-4, -4}},
      {"minute 59", header(&TagRawImageInfo::shootTimeMin, 59), nullptr, {0, 0}},
      {"minute 60", header(&TagRawImageInfo::shootTimeMin, 60), nullptr, {-4, -4}},
      {"second 59", header(&TagRawImageInfo::shootTimeSec, 59), nullptr, {0, 0}},
      {"second 60", header(&TagRawImageInfo::shootTimeSec, 60), nullptr, {-4, -4}},
      {"millisecond 999", header(&TagRawImageInfo::shootTimeMS, 999), nullptr, {0, 0}},
      {"millisecond 1000", header(&TagRawImageInfo::shootTimeMS, 1000), nullptr, {-4, -4}},
      {"flag 1", [](PanoTestOptions& o) { o.flag = 1; }, nullptr, {0, 0}},
      {"flag 2", [](PanoTestOptions& o) { o.flag = 2; }, nullptr, {-4, -4}},
      {"quality 50", [](PanoTestOptions& o) { o.quality = 50; }, nullptr, {0, 0}},
      {"quality 49", [](PanoTestOptions& o) { o.quality = 49; }, nullptr, {-4, -4}},
      {"quality 100", [](PanoTestOptions& o) { o.quality = 100; }, nullptr, {0, 0}},
      {"quality 101", [](PanoTestOptions& o) { o.quality = 101; }, nullptr, {-4, -4}},
      {"content below the output's maximum y", nullptr, contentMaxY(-0.1), {0, 0}},
      {"content past the output's maximum y", nullptr, contentMaxY(1e-6), {-4, -4}},
      {"tile of 1,048,576 bytes", bigTile(1048576), nullptr, {0, 0}},
      {"plan of 1040 bytes", nullptr, chunk(0xFFD7, 1040), {0, 0}},
      {"plan of 1039 bytes", nullptr, chunk(0xFFD7, 1039), {-4, 0}},
      {"3D model of 8 bytes", nullptr, chunk(0xFFD8, 8), {0, 0}},
      {"3D model of 7 bytes", nullptr, chunk(0xFFD8, 7), {-4, 0}},
      {"reserved block of 122,880 bytes", nullptr, chunk(0xFFD4, 122880), {0, 0}},
      {"reserved block of 122,881 bytes", nullptr, chunk(0xFFD4, 122881), {0, -4}},
  };
  const std::string path = Temp("limits.pno");
  for (const Case& c : cases) {
    PanoTestOptions o;
    o.markerTiles = true;
    // An empty std::function tests false, so a row with nullptr here leaves the options as they
    // are.
    if (c.set) c.set(o);
    PanoTestFile file = testsupport::BuildPanoTestFile(o);
    if (c.patch) c.patch(file.bytes);
    WriteBytes(path, file.bytes);
    // The file is written from byte 0, so OpenBoth must take the plain open. The recorded length
    // would not do, because InsertChunk may have made the bytes longer since it was set.
    file.offset = 0;
    const Codes got = OpenBoth(path, file);
    EXPECT_EQ(got.full, c.expected.full) << c.name;
    EXPECT_EQ(got.utilities, c.expected.utilities) << c.name;
  }
}

TEST(PanoFileReaderOpen, EdgesOfTheFile) {
  PanoTestOptions o;
  o.header.shootDateMon = 2;
  o.header.shootDateDay = 31;  // days are checked against 1..31 only
  const std::string path = Temp("edges.pno");
  PanoTestFile file;
  ASSERT_TRUE(testsupport::WritePanoTestFile(path, o, &file));
  EXPECT_EQ(OpenBoth(path, file).full, 0);

  // One byte less than the next case: 703 - 2 = 701 bytes hold 116 empty chunks and five bytes of
  // a header that needs six, and both builds return -2.
  Bytes tiny(703, 0);
  tiny[0] = 0xC0;
  tiny[1] = 0x73;
  WriteBytes(path, tiny);
  PanoFileReader full;
  utilities::PanoFileReader small;
  EXPECT_EQ(full.OpenPanoFile(path.c_str()), -2);
  EXPECT_EQ(small.OpenPanoFile(path.c_str()), -2);
  // Now 2 + 117 * 6 = 704, so the walk ends exactly on a chunk boundary, and the builds differ in
  // what they report there.
  tiny.push_back(0);  // 704 bytes: 117 empty chunks of tag 0, then nothing required
  WriteBytes(path, tiny);
  EXPECT_EQ(full.OpenPanoFile(path.c_str()), -7);
  EXPECT_EQ(small.OpenPanoFile(path.c_str()), -2);  // reads on for the tile data until the end

  EXPECT_EQ(full.OpenPanoFile(Temp("missing.pno").c_str()), -1);
  EXPECT_EQ(small.OpenPanoFile(Temp("missing.pno").c_str()), -1);
  EXPECT_EQ(full.OpenPanoFile(nullptr), -1);
  ASSERT_TRUE(testsupport::WritePanoTestFile(path, o, &file));
  // The file itself is sound, so the -2 comes from the negative offset alone.
  EXPECT_EQ(full.OpenPanoFileWithOffset(path.c_str(), -2, file.length), -2);
  EXPECT_EQ(small.OpenPanoFileWithOffset(path.c_str(), -2, file.length), -2);
}

// A failed open keeps what it read so far and leaves the reader closed; the
// same object then opens another file.
TEST(PanoFileReaderOpen, FailedOpenKeepsRecordsReadSoFar) {
  PanoTestOptions o;
  o.defect = PanoDefect::kIndexOutOfOrder;
  const std::string bad = Temp("bad.pno"), good = Temp("good.pno");
  ASSERT_TRUE(testsupport::WritePanoTestFile(bad, o));
  o.defect = PanoDefect::kNone;
  // The good file gets an identifier of its own, so the checks below can tell whose records the
  // reader holds. The bad file keeps the writer's default one.
  o.identifier = "hgfedcbaponmlk";
  ASSERT_TRUE(testsupport::WritePanoTestFile(good, o));

  PanoFileReader reader;
  // Opening the good file first makes the next checks meaningful: the failed open must replace its
  // identifier with the bad file's, whose file info was read before its index was refused.
  ASSERT_EQ(reader.OpenPanoFile(good.c_str()), 0);
  ASSERT_EQ(reader.OpenPanoFile(bad.c_str()), -4);
  EXPECT_FALSE(reader.IsValid());
  EXPECT_STREQ(reader.GetPanoramaFileInfo().pano_id, "bcdefghijklmno");
  EXPECT_EQ(reader.GetPanoID(), PanoFileReader::DigiFromBase26("bcdefghijklmno"));
  // The reader held a sound file a moment ago, so this also shows that the failed open did not
  // leave the earlier file's tiles readable.
  EXPECT_EQ(Take([&](int32_t* s) { return reader.GetJpgDataBuf(s, 0, 0, 0); }).size, 0);
  ASSERT_EQ(reader.OpenPanoFile(good.c_str()), 0);
  EXPECT_EQ(reader.GetPanoID(), PanoFileReader::DigiFromBase26("hgfedcbaponmlk"));
}

// Every record of a written file reads back byte for byte through both
// builds, whole and embedded inside a larger file.
TEST(PanoFileReaderTiles, EveryTileReadsBack) {
  struct Case {
    int top;
    double polarMin, polarMax;
    int64_t offset;
  } cases[] = {{10, 0.0, 3.14159265358979323846, 0}, {11, 0.2, 2.8, 4321}, {12, 0.0, 3.08, 0}};
  for (const Case& c : cases) {
    PanoTestOptions o;
    o.topLevel = c.top;
    o.polarMin = c.polarMin;
    o.polarMax = c.polarMax;
    o.embedOffset = c.offset;
    o.trailingBytes = c.offset ? 77 : 0;
    const std::string path = Temp("tiles.pno");
    PanoTestFile file;
    ASSERT_TRUE(testsupport::WritePanoTestFile(path, o, &file));
    PanoFileReader full;
    utilities::PanoFileReader small;
    // A container that is not embedded passes -1 in place of its length, and both builds must
    // accept that with code 0.
    ASSERT_EQ(full.OpenPanoFileWithOffset(path.c_str(), file.offset, c.offset ? file.length : -1), 0) << c.top;
    ASSERT_EQ(small.OpenPanoFileWithOffset(path.c_str(), static_cast<int32_t>(file.offset), c.offset ? file.length : -1),
              0);
    const TagPanoramaFileInfo info = full.GetPanoramaFileInfo();
    EXPECT_EQ(info.max_zoom_level, c.top);
    EXPECT_FALSE(full.IsLidar());

    size_t stored = 0;
    for (const testsupport::PanoTestTile& t : file.tiles) {
      const Got a = Take([&](int32_t* s) { return full.GetJpgDataBuf(s, t.level, t.column, t.row); });
      const Got b = Take([&](int32_t* s) { return small.GetJpgDataBuf(s, t.level, t.column, t.row); });
      ASSERT_EQ(a.bytes(), t.jpeg) << t.level << " " << t.column << " " << t.row;
      ASSERT_EQ(b.bytes(), t.jpeg) << t.level << " " << t.column << " " << t.row;
      // Comparing the size as well covers the empty records: bytes() is empty for a null buffer
      // whatever the size says, so only this line shows that the getter stored 0.
      ASSERT_EQ(a.size, static_cast<int32_t>(t.jpeg.size()));
      stored += t.jpeg.empty() ? 0 : 1;
    }
    EXPECT_GT(stored, 0u);
    EXPECT_LT(stored, file.tiles.size());  // the levels between carry size-0 records

    // Outside the levels and grids: nothing.
    const int32_t cols = file.columns[c.top], rows = file.rows[c.top];
    // Each row steps one place out of range: a level on either side, the first column and row past
    // the top level's grid, and a negative column and row. A grid of cols columns ends at cols -
    // 1, so cols itself is already outside.
    const struct {
      int level, column, row;
    } outside[] = {{-1, 0, 0}, {c.top + 1, 0, 0}, {c.top, cols, 0}, {c.top, 0, rows}, {c.top, -1, 0}, {0, 0, -1}};
    for (const auto& x : outside) {
      EXPECT_EQ(Take([&](int32_t* s) { return full.GetJpgDataBuf(s, x.level, x.column, x.row); }).size, 0);
      EXPECT_EQ(Take([&](int32_t* s) { return small.GetJpgDataBuf(s, x.level, x.column, x.row); }).size, 0);
    }
  }
}

// Checks the test writer rather than the reader: unless each default tile's colour encodes its own
// level, row and column, a reader returning the wrong tile could go unnoticed. The count at the
// end keeps the loop from passing with next to nothing decoded.
TEST(PanoFileReaderTiles, DefaultTilesCarryTheirPlace) {
  PanoTestOptions o;
  const PanoTestFile file = testsupport::BuildPanoTestFile(o);
  int checked = 0;
  for (const testsupport::PanoTestTile& t : file.tiles) {
    if (t.jpeg.empty()) continue;
    int w = 0, h = 0;
    std::vector<uint8_t> rgb;
    ASSERT_TRUE(testsupport::DecodeJpeg(t.jpeg.data(), t.jpeg.size(), &w, &h, &rgb));
    // The sample below depends on this width: pixel (128, 128) starts at byte 3 * (128 * 256 +
    // 128) = 98,688. The centre is away from the tile's edges.
    ASSERT_EQ(w, 256);
    int level = -1, row = -1, column = -1;
    ASSERT_TRUE(testsupport::ReadPanoTileColour(&rgb[3 * (128 * 256 + 128)], &level, &row, &column));
    EXPECT_EQ(level, t.level);
    EXPECT_EQ(row, t.row);
    EXPECT_EQ(column, t.column);
    ++checked;
  }
  EXPECT_GT(checked, 500);
}

TEST(PanoFileReaderDepth, ChunksReadBackAndNeedAllFour) {
  PanoTestOptions o;
  o.topLevel = 12;
  o.pointCloud = o.plan = o.depthGrid = true;
  o.embedOffset = 999;
  const std::string path = Temp("depth.pno");
  PanoTestFile file;
  ASSERT_TRUE(testsupport::WritePanoTestFile(path, o, &file));
  PanoFileReader reader;
  ASSERT_EQ(reader.OpenPanoFileWithOffset(path.c_str(), file.offset, file.length), 0);
  EXPECT_TRUE(reader.IsLidar());
  int empty = 0;
  for (int r = 0; r < 16; ++r)
    for (int c = 0; c < 32; ++c) {
      // The cloud grid is 16 rows of 32 columns stored row by row, so column 5 of row 2 is entry 2
      // * 32 + 5 = 69. The getter takes the column first, then the row.
      const Bytes& want = file.cloudTiles[static_cast<size_t>(r) * 32 + c];
      const Got got = Take([&](int32_t* s) { return reader.GetPointCloudDataBuf(s, c, r); });
      if (want.empty()) {
        ++empty;
        EXPECT_EQ(got.bytes(), Bytes{0}) << c << " " << r;  // a tile without points is one zero byte
      } else {
        EXPECT_EQ(got.bytes(), want) << c << " " << r;
      }
    }
  // Makes sure that the branch for tiles without points has run at all.
  EXPECT_GT(empty, 0);
  EXPECT_EQ(Take([&](int32_t* s) { return reader.GetPointCloudDataBuf(s, 32, 0); }).size, 0);
  EXPECT_EQ(Take([&](int32_t* s) { return reader.GetPointCloudDataBuf(s, 0, 16); }).size, 0);
  EXPECT_EQ(Take([&](int32_t* s) { return reader.GetPlanPngDataBuf(s); }).bytes(), file.planPng);
  EXPECT_EQ(Take([&](int32_t* s) { return reader.GetModel3DDataBuf(s); }).bytes(), file.depthGrid);
  int32_t x = 0, y = 0;
  reader.GetPlanCenter(&x, &y);
  EXPECT_EQ(x, 640);
  EXPECT_EQ(y, 480);

  // Three of the four depth chunks: read, but the reader has no depth data.
  o.depthGrid = false;
  ASSERT_TRUE(testsupport::WritePanoTestFile(path, o, &file));
  // The same reader object is opened again, so the getters returning 0 below also show that depth
  // data of the previous file is not carried over.
  ASSERT_EQ(reader.OpenPanoFileWithOffset(path.c_str(), file.offset, file.length), 0);
  EXPECT_FALSE(reader.IsLidar());
  EXPECT_EQ(Take([&](int32_t* s) { return reader.GetPointCloudDataBuf(s, 0, 0); }).size, 0);
  EXPECT_EQ(Take([&](int32_t* s) { return reader.GetPlanPngDataBuf(s); }).size, 0);
  EXPECT_EQ(Take([&](int32_t* s) { return reader.GetModel3DDataBuf(s); }).size, 0);
}

TEST(PanoFileReaderUse, EveryGetterUnpinsOnce) {
  const std::string path = Temp("use.pno");
  ASSERT_TRUE(testsupport::WritePanoTestFile(path, PanoTestOptions()));
  PanoFileReader reader;
  ASSERT_EQ(reader.OpenPanoFile(path.c_str()), 0);
  EXPECT_EQ(reader.GetUseCount(), 0);
  EXPECT_EQ(reader.GetUseStamp(), -1);
  // The count adds up over pins while the stamp is replaced by the latest one. The rest of the
  // test follows the count down, one step for each getter that unpins.
  reader.Pin(41);
  reader.Pin(42);
  EXPECT_EQ(reader.GetUseCount(), 2);
  EXPECT_EQ(reader.GetUseStamp(), 42);
  Take([&](int32_t* s) { return reader.GetJpgDataBuf(s, 0, 0, 0); });
  EXPECT_EQ(reader.GetUseCount(), 1);
  Take([&](int32_t* s) { return reader.GetJpgDataBuf(s, 99, 0, 0); });  // a failed read unpins too
  EXPECT_EQ(reader.GetUseCount(), 0);
  // This getter leaves the count alone, whereas GetRawImageInfo below takes one off. The count has
  // no floor at 0 and goes on to -1.
  reader.GetPanoramaFileInfo();
  EXPECT_EQ(reader.GetUseCount(), 0);
  reader.GetRawImageInfo();
  EXPECT_EQ(reader.GetUseCount(), -1);
  // The unary plus turns each lambda into a plain function pointer; without it the three would
  // have different types and could not share one list. The file has no depth data, so these are
  // failing reads, and each still takes one off: -1 becomes -4.
  for (auto getter : {+[](PanoFileReader& r, int32_t* s) { return r.GetPointCloudDataBuf(s, 0, 0); },
                      +[](PanoFileReader& r, int32_t* s) { return r.GetPlanPngDataBuf(s); },
                      +[](PanoFileReader& r, int32_t* s) { return r.GetModel3DDataBuf(s); }}) {
    const int32_t before = reader.GetUseCount();
    Take([&](int32_t* s) { return getter(reader, s); });
    EXPECT_EQ(reader.GetUseCount(), before - 1);
  }
  ASSERT_EQ(reader.OpenPanoFile(path.c_str()), 0);  // the counters belong to the cache, not the file
  EXPECT_EQ(reader.GetUseCount(), -4);

  utilities::PanoFileReader small;
  ASSERT_EQ(small.OpenPanoFile(path.c_str()), 0);
  small.Pin(7);
  EXPECT_EQ(Take([&](int32_t* s) { return small.GetJpgDataBuf(s, 0, 0, 0); }).size > 0, true);
  EXPECT_EQ(small.GetUseCount(), 0);
  Take([&](int32_t* s) { return small.GetJpgDataBuf(s, 99, 0, 0); });
  EXPECT_EQ(small.GetUseCount(), -1);
}

TEST(PanoFileReaderTiles, EightThreadsReadTheSameBytes) {
  const std::string path = Temp("threads.pno");
  PanoTestFile file;
  ASSERT_TRUE(testsupport::WritePanoTestFile(path, PanoTestOptions(), &file));
  PanoFileReader reader;
  ASSERT_EQ(reader.OpenPanoFile(path.c_str()), 0);
  std::atomic<int> wrong{0}, read{0};
  std::vector<std::thread> threads;
  // Each thread starts at its own index t and wraps round with the modulo, so it reads the whole
  // list once while neighbours are mostly on different tiles. The index is captured by value
  // because the loop changes t while the threads run.
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (size_t i = t; i < file.tiles.size() + t; ++i) {
        const testsupport::PanoTestTile& tile = file.tiles[i % file.tiles.size()];
        const Got got = Take([&](int32_t* s) { return reader.GetJpgDataBuf(s, tile.level, tile.column, tile.row); });
        // Mismatches are counted in an atomic and checked after the joins, which leaves the
        // assertions on the main thread.
        if (got.bytes() != tile.jpeg) ++wrong;
        ++read;
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(read.load(), static_cast<int>(8 * file.tiles.size()));
  // Nothing was pinned, so the count ends at minus the number of reads. A decrement lost between
  // threads would show up here.
  EXPECT_EQ(reader.GetUseCount(), -read.load());
}

TEST(UtilitiesPanoFileReader, LevelFourCacheBuffer) {
  const std::string path = Temp("cache.pno");
  PanoTestFile file;
  ASSERT_TRUE(testsupport::WritePanoTestFile(path, PanoTestOptions(), &file));
  utilities::PanoFileReader reader;
  ASSERT_EQ(reader.OpenPanoFile(path.c_str()), 0);
  // Level 4 of a top level 10 stores tiles; its first eight records in file order.
  std::vector<const testsupport::PanoTestTile*> level4;
  for (const testsupport::PanoTestTile& t : file.tiles)
    if (t.level == 4) level4.push_back(&t);
  ASSERT_GE(level4.size(), 8u);
  for (int n = 0; n < 8; ++n) {
    int32_t size = -1;
    // This overload takes a position among the cached level 4 records in place of a level, column
    // and row. Its buffer is not owned by the caller, so it must not go through Take, which would
    // delete it.
    const unsigned char* data = reader.GetJpgDataBuf(&size, n);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(Bytes(data, data + size), level4[static_cast<size_t>(n)]->jpeg);
  }
  int32_t untouched = 12345;
  // Only 0 to 7 are valid. Unlike the tile getter, which stores a size of 0 on failure, this one
  // leaves the size untouched, so callers have to test the pointer. The use count below stays at
  // 0, as this overload does not unpin.
  EXPECT_EQ(reader.GetJpgDataBuf(&untouched, 8), nullptr);
  EXPECT_EQ(reader.GetJpgDataBuf(&untouched, -1), nullptr);
  EXPECT_EQ(untouched, 12345);
  EXPECT_EQ(reader.GetUseCount(), 0);
}

}  // namespace

namespace {

// A damaged large file: the magic, then zeros to 256 MiB (a sparse file,
// no disk taken): 44.7 million empty chunks, walked through the buffer in
// about a thousand reads by both rules, to the short chunk at the end.
TEST(PanoFileReaderWalk, AZeroFilledFileOfTheLargestLengthIsWalkedInFewReads) {
  const std::string path = Temp("zeros.pno");
  const uint64_t size = 256ull << 20;
  {
    // The inner block closes the stream, so the magic has reached the file before truncate extends
    // it with zeros.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    const unsigned char magic[2] = {0xC0, 0x73};
    out.write(reinterpret_cast<const char*>(magic), 2);
  }
  ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(size)), 0);
  PanoFileReader full;
  utilities::PanoFileReader small;
  PanoFileReader* readers[] = {&full, &small};
  for (PanoFileReader* reader : readers) {
    // The chunks of six zero bytes do not fill the file evenly: 268,435,454 bytes after the magic
    // leave 2 over, too few for a header, so the walk ends in -2.
    EXPECT_EQ(reader->OpenPanoFile(path.c_str()), -2);
    EXPECT_GT(reader->OpenReads(), 0);
    // 256 MiB at 256 KiB a read is 1024 reads, so the bound leaves room for some extra ones but
    // not for a read per chunk.
    EXPECT_LT(reader->OpenReads(), 2000);  // 256 KiB a read
    EXPECT_FALSE(reader->IsValid());
  }
  std::remove(path.c_str());
}

// In a run of chunks stepped over unread, a length of 2^32 - 6 takes the
// walk past the end (6 + length must not wrap to 0 and step in place). The
// opens run in a child with an alarm, so that a walk that never ends fails
// in seconds.
TEST(PanoFileReaderWalk, AChunkLengthThatWrapsWithinASkippedRunEndsTheWalk) {
  const std::string path = Temp("wrapping-run.pno");
  Bytes bytes(1024, 0);
  bytes[0] = 0xC0;
  bytes[1] = 0x73;
  // An empty chunk of tag 0 at 2, then one of tag 0 and length 0xFFFFFFFA.
  const Bytes length = {0xFA, 0xFF, 0xFF, 0xFF};
  // The first chunk fills bytes 2 to 7, so the second starts at 8 and its length field follows the
  // two tag bytes, at 10.
  std::copy(length.begin(), length.end(), bytes.begin() + 8 + 2);
  WriteBytes(path, bytes);
  const pid_t child = testsupport::ForkChild([&path] {
    // The alarm's default action kills the child, which the parent sees as an exit by signal, so
    // the WIFEXITED check fails instead of the whole test run hanging.
    alarm(20);
    PanoFileReader full;
    utilities::PanoFileReader small;
    const int a = full.OpenPanoFile(path.c_str()), b = small.OpenPanoFile(path.c_str());
    // Codes -8..0 into one exit status.
    return (a + 8) * 16 + (b + 8);
  });
  ASSERT_GE(child, 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the walk did not end (signal " << WTERMSIG(status) << ")";
  EXPECT_EQ(WEXITSTATUS(status) / 16 - 8, -2);  // past the end
  EXPECT_EQ(WEXITSTATUS(status) % 16 - 8, -4);  // over the utilities' chunk limit
  std::remove(path.c_str());
}

}  // namespace
