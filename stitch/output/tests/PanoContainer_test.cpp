/*
 * Tests the container writer and its two readers against each other: containers are written from
 * synthetic pyramids, then read back whole, read for their file info alone, or patched at known
 * byte positions and read again. SetWriterContext puts the target path into shared state, so it
 * has to run before WritePanoramaFilesFor, which takes no path. The small panorama and its
 * container are built once and shared, so tests that need a changed pyramid or file work on a
 * copy. Failed writes are judged by their result code and by what is left on disk.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "stitch/output/FullSizePanorama.h"
#include "stitch/output/PanoFileConfig.h"
#include "stitch/output/PanoFileInfo.h"
#include "stitch/output/PanoFileReading.h"
#include "stitch/output/PanoramaWriters.h"
#include "tests/support/PanoTestPyramid.h"

namespace {

using namespace panotest;

// Byte positions of a container with N index entries and a 1,024-byte
// reserved block.
constexpr size_t kHeaderAt = 8, kInfoAt = 270, kIndexHeadAt = 718, kIndexAt = 724;
// A chunk head is a 2-byte tag and a 4-byte length. The 448-byte file info at 270 therefore ends
// at 718, where the index head stands, and the first 20-byte entry follows at 724. With n = 3
// entries this gives 724 + 60 = 784.
size_t ReservedHeadAt(size_t n) { return kIndexAt + 20 * n; }
// Skips the reserved chunk's head and block: for n = 3 it is 784 + 6 + 1024 = 1814. The tile bytes
// start 6 further on.
size_t DataHeadAt(size_t n) { return ReservedHeadAt(n) + 6 + 1024; }

// Little-endian. The cast matters for the top byte: a byte is promoted to int, and a value of 0x80
// or more shifted by 24 would reach the sign bit.
uint32_t Get32(const Bytes& b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}
void Put16(Bytes& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
// Overwrites four bytes in place, low byte first: 212,993 (0x34001) becomes 01 40 03 00. The
// buffer keeps its length, so a patched length field no longer agrees with the bytes behind it.
void Put32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Level 0 8,192 x 2,728 (L = 10, a partial bottom tile row), 4:2:0 tiles.
TestPano& SmallPano() {
  // The width is the square root of 2 to the power 26, which is 8,192. Spread over 1000 cells that
  // is 8.192 pixels a cell, so 333 cell rows give 2,727.9, rounded to 2,728. The object is built
  // on the first call and shared by reference; a change made to it would reach the tests that run
  // later.
  static std::unique_ptr<TestPano> pano = MakeTestPano(26, 1000, 333, 0.45, TJSAMP_420);
  return *pano;
}

// Counts the tile places of the levels 0 to lastLevel, including levels that carry no tile bytes,
// since the index has an entry for those too.
size_t EntryCount(const PanoPyramid& p) {
  size_t n = 0;
  for (int v = 0; v <= p.lastLevel; ++v) n += static_cast<size_t>(p.levels[v].columns) * p.levels[v].rows;
  return n;
}

// Written on first use and kept in memory. Callers copy the bytes before they patch them.
const Bytes& SmallContainer() {
  static const Bytes bytes = WriteContainer(SmallPano(), TempPath("small.pno"));
  return bytes;
}

// A complete container of the small pano (its identifier changes with the
// second it was written in).
void ExpectContainer(const std::string& path) {
  // Comparing sizes instead of bytes is enough of a check here: the identifier has a fixed 14
  // letters, so a different one leaves the length as it was.
  std::unique_ptr<PanoFileContents> read(new PanoFileContents);
  EXPECT_EQ(ReadPanoFile(*read, path.c_str()), 0);
  EXPECT_EQ(ReadFile(path).size(), SmallContainer().size());
}

TEST(PanoContainer, WrittenContainerPassesEveryReaderCheck) {
  TestPano& pano = SmallPano();
  const std::string path = TempPath("check.pno");
  const Bytes bytes = WriteContainer(pano, path);
  std::unique_ptr<PanoFileContents> read(new PanoFileContents);
  ASSERT_EQ(ReadPanoFile(*read, path.c_str()), 0);
  // The writer's temporary file takes the target's name with .tmp in place of .pno, and must be
  // gone after a successful write.
  EXPECT_FALSE(Exists(TempPath("check.tmp")));

  const PanoPyramid& p = pano.pyramid;
  const int L = p.lastLevel;
  ASSERT_EQ(L, 10);
  // The header goes through the file unchanged, so the whole struct can be compared as raw bytes.
  EXPECT_EQ(std::memcmp(&read->header, &pano.header, sizeof pano.header), 0);
  EXPECT_STREQ(read->info.pano_name, "R2024_05_17_10_20_30");
  EXPECT_EQ(read->info.max_zoom_level, L);
  EXPECT_EQ(read->info.level_width[L], 8192);
  EXPECT_EQ(read->info.level_height[L], 2728);
  EXPECT_EQ(read->info.level_width[0], 256);
  EXPECT_EQ(read->info.jpeg_quality, 90);
  EXPECT_EQ(read->info.colour_gain_1, 16384);

  // Zoom level 0 first; the running offset on every entry; tiles only on
  // even renderer levels, their bytes at their offsets.
  const size_t n = EntryCount(p);
  // Asserted, not just expected, because the loop below walks the index up to n.
  ASSERT_EQ(read->entryCount, static_cast<int>(n));
  size_t position = 0;
  uint32_t running = 0;
  for (int zoom = 0; zoom <= L; ++zoom) {
    // Zoom levels count up from the smallest picture while renderer levels count down from the
    // largest. With L = 10, zoom 0 is renderer level 10 and zoom 10 is renderer level 0.
    const PanoPyramidLevel& level = p.levels[L - zoom];
    for (int r = 0; r < level.rows; ++r)
      for (int c = 0; c < level.columns; ++c, ++position) {
        const TagMosaicIndexInfo& e = read->index[position];
        ASSERT_EQ(e.zoom_level, zoom);
        ASSERT_EQ(e.column, c);
        ASSERT_EQ(e.row, r);
        // Holds for entries without bytes as well: they carry the offset at which the next tile
        // will start. After a first tile of 900 bytes, the empty entries of zoom 1 and the first
        // entry of zoom 2 would all say 900.
        ASSERT_EQ(e.offset, running);
        // The lookup by zoom, column and row has to land on the same entry as the walk in file
        // order.
        ASSERT_EQ(read->Tile(zoom, c, r), &e);
        if ((L - zoom) % 2 != 0) {
          ASSERT_EQ(e.size, 0u) << zoom;
          continue;
        }
        const PanoTileJpeg& tile = level.tiles[static_cast<size_t>(r) * level.columns + c];
        ASSERT_EQ(e.size, tile.size);
        // Entry offsets count from the start of the tile data, not of the file, so dataOffset is
        // added here.
        ASSERT_EQ(std::memcmp(&bytes[read->dataOffset + e.offset], tile.data, tile.size), 0);
        running += e.size;
      }
  }
  EXPECT_EQ(read->dataLength, running);
  // 736 is the 724 bytes before the first entry plus two chunk heads of 6, those of the reserved
  // block and the tile data.
  EXPECT_EQ(bytes.size(), 736 + 20 * n + 1024 + running);
  EXPECT_EQ(static_cast<size_t>(read->dataOffset), DataHeadAt(n) + 6);

  TagPanoramaFileInfo info;
  ASSERT_EQ(ReadPanoFileInfo(info, path.c_str()), 0);
  // Both readers must fill the struct identically, down to its last byte.
  EXPECT_EQ(std::memcmp(&info, &read->info, sizeof info), 0);
}

TEST(PanoContainer, ProHeaderFileHasAZeroIndexAndNoTileData) {
  TestPano& pano = SmallPano();
  const std::string base = TempPath("pro");
  SetWriterContext(base + ".pno");
  // The second argument selects the Pro form, which puts a header file ending in .inf beside the
  // target name and leaves the .pno itself unwritten.
  ASSERT_EQ(WritePanoramaFilesFor(pano.pyramid, true), 0);
  EXPECT_FALSE(Exists(base + ".pno"));
  EXPECT_FALSE(Exists(base + ".tmp"));
  const Bytes inf = ReadFile(base + ".inf");
  const size_t n = EntryCount(pano.pyramid);
  // The same length as a container whose tile data is empty: the tile-data head is still there,
  // with a length of 0.
  ASSERT_EQ(inf.size(), 736 + 20 * n + 1024);
  for (size_t i = 0; i < n; ++i) {
    // Bytes 12 and 16 of an entry are its offset and its size. Both are 0 here, although the
    // pyramid passed in does have encoded tiles.
    ASSERT_EQ(Get32(inf, kIndexAt + 20 * i + 12), 0u) << i;
    ASSERT_EQ(Get32(inf, kIndexAt + 20 * i + 16), 0u) << i;
  }
  EXPECT_EQ(Get32(inf, DataHeadAt(n) + 2), 0u);
  std::unique_ptr<PanoFileContents> read(new PanoFileContents);
  EXPECT_EQ(ReadPanoFile(*read, (base + ".inf").c_str()), 0);
}

TEST(PanoContainer, PanoramaIdentifier) {
  EXPECT_EQ(GetStrBase26(0), "aaaaaaaaaaaaaa");
  // 27 is 1 * 26 + 1, hence two letters b at the end, padded on the left with a to 14 letters.
  EXPECT_EQ(GetStrBase26(27), "aaaaaaaaaaaabb");
  const std::string top = GetStrBase26(UINT64_MAX);
  // 26 to the power 13 is about 2.48e18 and goes 7 times into the largest 64-bit value, about
  // 1.84e19; digit 7 is h. Thirteen letters could not hold the full range.
  EXPECT_EQ(top[0], 'h');
  uint64_t back = 0;
  for (char ch : top) back = back * 26 + static_cast<uint64_t>(ch - 'a');
  EXPECT_EQ(back, UINT64_MAX);

  // The high half is the shoot time; the low half changes with the second
  // the file is written in.
  const TagRawImageInfo h = TestHeader();
  const uint64_t a = PanoIdValue(h, 1700000000), b = PanoIdValue(h, 1700000001);
  EXPECT_EQ(a >> 32, b >> 32);
  EXPECT_NE(a & 0xFFFFFFFFu, b & 0xFFFFFFFFu);
  // The fields of 2024-05-17 10:20:30 are packed in mixed radix, with the year as 24 and the month
  // counted from 1. The result is 786,277,230, which fits the 32 bits of the high half.
  EXPECT_EQ(a >> 32, ((((((24u * 12 + 5) * 31 + 17) * 24 + 10) * 60 + 20) * 60) + 30));
  // The write time is hashed twice and cut to 32 bits.
  EXPECT_EQ(a & 0xFFFFFFFFu, Ranhash(Ranhash(1700000000)) & 0xFFFFFFFFu);
}

TEST(PanoContainer, FileInfoFromThePyramidAndTheContext) {
  TestPano& pano = SmallPano();
  SetWriterContext(TempPath("info.pno"), std::string(40, 'n'));
  StitchContext::Instance()->SetColorGains(1, 2, 3);
  TagPanoramaFileInfo info;
  BuildPanoramaFileInfo(pano.pyramid, info);
  // The name field has 32 bytes. A name of 40 letters is cut to 31 so that the terminating zero
  // still fits; the identifier starts right behind it.
  EXPECT_EQ(std::string(info.pano_name), std::string(31, 'n'));
  EXPECT_EQ(std::strlen(info.pano_id), 14u);
  EXPECT_EQ(info.colour_gain_0, 1);
  EXPECT_EQ(info.colour_gain_2, 3);
  EXPECT_NEAR(info.output_min_x, -kPi, 1e-12);
  EXPECT_NEAR(info.output_max_x, kPi, 1e-12);
  EXPECT_NEAR(info.output_min_y, 0.45, 1e-12);
  // The rendered content begins one cell row inside the output range, and a row is 2 * pi / 1000
  // high.
  EXPECT_NEAR(info.content_min_y, 0.45 + 2 * kPi / 1000, 1e-12);
  // The angle of one pixel at level 0: 2 * pi over 8,192, about 0.000767.
  EXPECT_NEAR(info.pixel_scale, 2 * kPi / std::pow(1.4142135623730951, 26), 1e-15);
  // Widths are stored by zoom level, the reverse of the pyramid's order. Slots above the highest
  // zoom level stay 0.
  for (int k = 0; k <= 10; ++k) EXPECT_EQ(info.level_width[k], pano.pyramid.levels[10 - k].width);
  EXPECT_EQ(info.level_width[11], 0);
}

// A failed write leaves the old target as it was and no temporary file.
TEST(PanoContainer, FailedWritesKeepTheOldTarget) {
  TestPano& pano = SmallPano();
  const std::string target = TempPath("keep.pno");
  WriteFile(target, Bytes{1, 2, 3});

  // The temporary name is taken by a folder: the file cannot be created.
  ASSERT_EQ(mkdir(TempPath("keep.tmp").c_str(), 0700), 0);
  SetWriterContext(target);
  EXPECT_EQ(WritePanoramaFilesFor(pano.pyramid, false), kPanoCannotCreate);
  EXPECT_EQ(ReadFile(target), (Bytes{1, 2, 3}));
  rmdir(TempPath("keep.tmp").c_str());

  // The disk takes only 64 KiB: a short write.
  struct rlimit old;
  getrlimit(RLIMIT_FSIZE, &old);
  struct rlimit small = old;
  // Lowering just the soft limit lets the process raise it again later without special rights.
  small.rlim_cur = 65536;
  // A write past the limit raises SIGXFSZ, which ends the process by default. With the signal
  // ignored, the write fails with an error that the writer can report.
  void (*previous)(int) = signal(SIGXFSZ, SIG_IGN);
  setrlimit(RLIMIT_FSIZE, &small);
  // The result is kept and checked after the limit is restored, because the limit covers the whole
  // process, including files the test framework may write.
  const int shortResult = WritePanoramaFilesFor(pano.pyramid, false);
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, previous);
  EXPECT_EQ(shortResult, kPanoWrittenShort);
  EXPECT_EQ(ReadFile(target), (Bytes{1, 2, 3}));
  EXPECT_FALSE(Exists(TempPath("keep.tmp")));

  // A complete write replaces it.
  EXPECT_EQ(WritePanoramaFilesFor(pano.pyramid, false), 0);
  ExpectContainer(target);
}

TEST(PanoContainer, TargetNames) {
  TestPano& pano = SmallPano();
  // A target ending in ".tmp" is not its own temporary file.
  const std::string tmpTarget = TempPath("odd.tmp");
  SetWriterContext(tmpTarget);
  // The temporary name must differ from the target here, or the writer would be working directly
  // on the file it is meant to replace.
  EXPECT_EQ(WritePanoramaFilesFor(pano.pyramid, false), 0);
  ExpectContainer(tmpTarget);
  EXPECT_FALSE(Exists(tmpTarget + ".tmp"));
  // A renderer that built no pyramid leaves no file, and says so.
  const std::string none = TempPath("none.pno");
  SetWriterContext(none);
  PanoPyramid empty;
  EXPECT_EQ(WritePanoramaFilesFor(empty, false), kPanoNoPicture);
  EXPECT_EQ(WritePanoramaFilesFor(empty, true), kPanoNoPicture);
  // Nor does one whose levels are laid out but whose tiles were never encoded.
  PanoPyramid unencoded = pano.pyramid;
  for (PanoPyramidLevel& level : unencoded.levels)
    for (PanoTileJpeg& tile : level.tiles) tile = {};
  EXPECT_EQ(WritePanoramaFilesFor(unencoded, false), kPanoNoPicture);
  EXPECT_EQ(WritePanoramaFilesFor(unencoded, true), kPanoNoPicture);
  EXPECT_FALSE(Exists(none));
  EXPECT_FALSE(Exists(TempPath("none.inf")));
  // Output paths under four characters are refused.
  SetWriterContext("a.p");
  EXPECT_EQ(WritePanoramaFilesFor(pano.pyramid, false), kPanoCannotCreate);
  EXPECT_EQ(WritePanoramaFilesFor(pano.pyramid, true), kPanoCannotCreate);
}

// The Pro renderer encodes no tiles: the full-size picture it hands over is
// written, then the header file.
TEST(PanoContainer, ProPictureIsWrittenWithoutEncodedTiles) {
  TestPano& pano = SmallPano();
  PanoPyramid pro = pano.pyramid;
  // Without tiles the Pro form succeeds only through the fullSize picture set below; a pyramid
  // with neither is refused with kPanoNoPicture.
  for (PanoPyramidLevel& level : pro.levels) level.tiles.clear();
  const int W = pro.levels[0].width, H = pro.levels[0].height;
  // Three 16-bit samples a pixel, about 134 MB for this size. The picture holds a bare pointer to
  // them, so the vector has to outlive the write.
  std::vector<uint16_t> samples(static_cast<size_t>(W) * H * 3, 30000);
  FullSizePanorama picture;
  picture.samples = samples.data();
  picture.width = picture.baseWidth = W;
  picture.height = H;
  pro.fullSize = &picture;
  const std::string base = TempPath("pronotiles");
  SetWriterContext(base + ".pno");
  StitchContext::Instance()->SetOutputFormat(1);  // PNG
  EXPECT_EQ(WritePanoramaFilesFor(pro, true), 0);
  EXPECT_TRUE(Exists(base + ".png"));
  EXPECT_TRUE(Exists(base + ".inf"));
  EXPECT_FALSE(Exists(base + ".pno"));
  // Removed at once, since the picture file can be large.
  std::remove((base + ".png").c_str());
  std::remove((base + ".inf").c_str());
}

// Containers that a reader would refuse are not written.
TEST(PanoContainer, ContainersPastTheReadersLimitsAreNotWritten) {
  TestPano pano;
  pano.pyramid = SmallPano().pyramid;
  // The zeros are no JPEG, which does not matter: the writer looks at tile sizes, not at their
  // content.
  const Bytes big(kPanoTileMaxBytes + 1, 0);
  const std::string path = TempPath("limits.pno");
  SetWriterContext(path);
  pano.pyramid.levels[0].tiles[3] = {big.data(), kPanoTileMaxBytes + 1};
  EXPECT_EQ(WritePanoramaFilesFor(pano.pyramid, false), kPanoOverLimits);
  // Tiles within the tile limit whose sum passes the file limit.
  for (PanoTileJpeg& t : pano.pyramid.levels[0].tiles) t = {big.data(), kPanoTileMaxBytes};
  EXPECT_EQ(WritePanoramaFilesFor(pano.pyramid, false), kPanoOverLimits);
  EXPECT_FALSE(Exists(path));
  EXPECT_FALSE(Exists(TempPath("limits.tmp")));
  // The Pro header file carries no tile data and is written.
  EXPECT_EQ(WritePanoramaFilesFor(pano.pyramid, true), 0);
}

// 428 cell rows from polar 0.4524 to just past pi (the largest polar a
// full sphere's bounds reach, one ulp over pi).
TestPano& ToThePole() {
  // The origin is worked back from the end: 428 rows of 2 * pi / 1000 are about 2.6892, and the
  // double just above pi minus that is about 0.4524.
  static std::unique_ptr<TestPano> pano =
      MakeTestPano(26, 1000, 428, std::nextafter(kPi, 4.0) - 428 * (2 * kPi / 1000), TJSAMP_420);
  return *pano;
}

// The writer never writes a file info the reader refuses: a content range
// narrower than the readers' bands (lenses that do not agree) or outside the
// output range is widened or clamped into them; an output range or level
// sizes the readers refuse write nothing.
TEST(PanoContainer, FileInfosTheReaderRefusesAreNeverWritten) {
  const PanoPyramid& small = SmallPano().pyramid;  // output polar 0.45 .. 2.542, 1000 x 333 cells
  const double step = small.cellStep;
  struct Case {
    const char* name;
    // Changes a copy of the small pyramid. In the two polar cases the origin lies one step before
    // the first output row, so 334 steps reach the end of 333 rows: 3.1417 - 334 * step makes the
    // range end at 3.1417, and -0.1002 - step makes it start at -0.1002.
    std::function<void(PanoPyramid&)> change;
    int expected;
  } cases[] = {
      {"as rendered", [](PanoPyramid&) {}, kPanoWritten},
      {"content rows 100..200 only", [](PanoPyramid& p) { p.contentBounds = {1, 100, 1000, 200}; }, kPanoWritten},
      {"content columns 100..900 only", [](PanoPyramid& p) { p.contentBounds = {100, 2, 900, 332}; }, kPanoWritten},
      {"content rows past the output rows", [](PanoPyramid& p) { p.contentBounds = {0, 0, 1001, 334}; },
       kPanoWritten},
      {"output reaching pi plus one ulp", [](PanoPyramid& p) { p = ToThePole().pyramid; }, kPanoWritten},
      {"output reaching past 3.1416", [step](PanoPyramid& p) { p.cellOriginPolar = 3.1417 - 334 * step; },
       kPanoOverLimits},
      {"output starting below -0.1001", [step](PanoPyramid& p) { p.cellOriginPolar = -0.1002 - step; },
       kPanoOverLimits},
      {"level 0 one pixel too wide", [](PanoPyramid& p) { p.levels[0].width += 1; }, kPanoOverLimits},
      {"top level one row too low", [](PanoPyramid& p) { p.levels[p.lastLevel].height -= 1; }, kPanoOverLimits},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestPano pano;
    pano.pyramid = small;
    c.change(pano.pyramid);
    const std::string path = TempPath("bands.pno");
    // Clears the file of the case before, so that an existing path can only come from this write.
    std::remove(path.c_str());
    SetWriterContext(path);
    TagPanoramaFileInfo built;
    BuildPanoramaFileInfo(pano.pyramid, built);
    // The builder corrects content ranges but passes a bad output range or level size through.
    // This check must then fail, and the writer must refuse for the same cases.
    EXPECT_EQ(IsValidPanoFileInfo(built), c.expected == kPanoWritten);
    EXPECT_EQ(WritePanoramaFilesFor(pano.pyramid, false), c.expected);
    if (c.expected != kPanoWritten) {
      EXPECT_FALSE(Exists(path));
      continue;
    }
    std::unique_ptr<PanoFileContents> read(new PanoFileContents);
    ASSERT_EQ(ReadPanoFile(*read, path.c_str()), 0);
    const TagPanoramaFileInfo& info = read->info;
    // Content rows 100 to 200 alone would begin near 1.08 and end near 1.71. These bounds hold
    // because the builder widens the range, while the next two keep it inside the output.
    EXPECT_LE(info.content_min_y, 0.5001);
    EXPECT_GE(info.content_max_y, 2.4584);
    EXPECT_GE(info.content_min_y, info.output_min_y);
    EXPECT_LE(info.content_max_y, info.output_max_y);
  }
  TagPanoramaFileInfo pole;
  BuildPanoramaFileInfo(ToThePole().pyramid, pole);
  EXPECT_GT(pole.output_max_y, kPi);
  EXPECT_LT(pole.output_max_y, kPi + 1e-12);
  // Content that the lenses cover within the bands is kept as it is.
  TagPanoramaFileInfo info;
  BuildPanoramaFileInfo(small, info);
  // About 0.456 and 2.536, already beyond 0.5001 and 2.4584 on both sides, so there is nothing to
  // widen.
  EXPECT_NEAR(info.content_min_y, 0.45 + step, 1e-12);
  EXPECT_NEAR(info.content_max_y, 0.45 + 332 * step, 1e-12);
}

// Byte-patched writer output: each break gets its code and nothing is read
// past a buffer.
TEST(PanoContainer, BrokenContainers) {
  const Bytes& good = SmallContainer();
  const size_t n = EntryCount(SmallPano().pyramid);
  const size_t dataHead = DataHeadAt(n);
  // Patching the last entry leaves the offsets of the other entries consistent.
  const size_t lastEntry = kIndexAt + 20 * (n - 1);
  struct Case {
    const char* name;
    std::function<void(Bytes&)> patch;
    int read;  // ReadPanoFile
    // This reader stops once it has the file info and does not judge the values in it. Damage
    // further on, and even month 13 or quality 49, therefore gives 0 here while the full read
    // fails.
    int info;  // ReadPanoFileInfo
  };
  const Case cases[] = {
      {"intact", [](Bytes&) {}, 0, 0},
      {"wrong magic", [](Bytes& b) { b[0] = 0xC1; }, kPanoWrongMagic, kPanoWrongMagic},
      {"index before the file info",
       [&](Bytes& b) {
         // Moves the 0xFFD1 chunk behind the index.
         Bytes info(b.begin() + 264, b.begin() + kIndexHeadAt);
         // Bytes 264 to 718 are the chunk with its head, 454 bytes. Erasing them moves the index
         // forward, so the insert position is lowered by the same amount.
         b.erase(b.begin() + 264, b.begin() + kIndexHeadAt);
         b.insert(b.begin() + ReservedHeadAt(n) - info.size(), info.begin(), info.end());
       },
       kPanoCheckFailed, kPanoChunkMissing},
      {"N over 6,144", [](Bytes& b) { Put32(b, kInfoAt + 256 + 4 * 10, 300); }, kPanoCheckFailed, 0},
      {"header chunk of 255 bytes", [](Bytes& b) { Put32(b, 4, 255); }, kPanoCheckFailed, kPanoCheckFailed},
      {"file info of 447 bytes", [](Bytes& b) { Put32(b, 266, 447); }, kPanoCheckFailed, kPanoCheckFailed},
      {"month 13", [](Bytes& b) { Put32(b, kHeaderAt + 12, 13); }, kPanoCheckFailed, 0},
      {"zoom levels 13", [](Bytes& b) { Put32(b, kInfoAt + 60, 13); }, kPanoCheckFailed, 0},
      {"identifier of 13 letters", [](Bytes& b) { b[kInfoAt + 32 + 13] = 0; }, kPanoCheckFailed, 0},
      {"pixel scale off", [](Bytes& b) { b[kInfoAt + 326] ^= 0x08; }, kPanoCheckFailed, 0},
      {"quality 49", [](Bytes& b) { Put32(b, kInfoAt + 432, 49); }, kPanoCheckFailed, 0},
      {"index entries out of order", [](Bytes& b) { Put16(b, kIndexAt + 20 * 6 + 4, 7); }, kPanoCheckFailed, 0},
      {"index shorter than N entries", [&](Bytes& b) { Put32(b, kIndexHeadAt + 2, static_cast<uint32_t>(20 * n - 1)); },
       kPanoCheckFailed, 0},
      {"offset past 0x10000000", [&](Bytes& b) { Put32(b, lastEntry + 12, 0x10000001); }, kPanoCheckFailed, 0},
      {"size past 0x100000", [&](Bytes& b) { Put32(b, lastEntry + 16, 0x100001); }, kPanoCheckFailed, 0},
      {"tile past the tile data", [&](Bytes& b) { Put32(b, lastEntry + 16, Get32(b, lastEntry + 16) + 1); },
       kPanoCheckFailed, 0},
      {"tile data longer than the file", [&](Bytes& b) { Put32(b, dataHead + 2, Get32(b, dataHead + 2) + 1); },
       kPanoCheckFailed, 0},
      {"reserved chunk over 212,992 bytes", [&](Bytes& b) { Put32(b, ReservedHeadAt(n) + 2, 212993); },
       kPanoCheckFailed, 0},
      {"no index", [&](Bytes& b) { Put16(b, kIndexHeadAt, 0xFFD9); }, kPanoChunkMissing, 0},
      {"unknown chunk of 212,992 bytes before the tile data",
       [&](Bytes& b) {
         // A chunk with an unknown tag at the full permitted length has to be skipped. Tile
         // offsets are relative to the tile data, so the index stays right although the data
         // moves.
         Bytes chunk(6 + 212992, 0x5A);
         Put16(chunk, 0, 0xFFD9);
         Put32(chunk, 2, 212992);
         b.insert(b.begin() + dataHead, chunk.begin(), chunk.end());
       },
       0, 0},
      {"cut to 703 bytes", [](Bytes& b) { b.resize(703); }, kPanoShort, kPanoShort},
      {"cut inside the file info", [](Bytes& b) { b.resize(710); }, kPanoShort, kPanoShort},
      {"cut inside the index", [](Bytes& b) { b.resize(kIndexAt + 100); }, kPanoShort, 0},
      {"cut inside the reserved block", [&](Bytes& b) { b.resize(ReservedHeadAt(n) + 100); }, kPanoShort, 0},
      {"cut inside the tile-data head", [&](Bytes& b) { b.resize(dataHead + 3); }, kPanoShort, 0},
      {"cut after the tile-data head", [&](Bytes& b) { b.resize(dataHead + 6); }, kPanoCheckFailed, 0},
      {"cut by one byte", [](Bytes& b) { b.pop_back(); }, kPanoCheckFailed, 0},
  };
  // One object serves the whole table, so what a failed read leaves in it must not spoil a later
  // read that should succeed.
  std::unique_ptr<PanoFileContents> read(new PanoFileContents);
  const std::string path = TempPath("broken.pno");
  for (const Case& c : cases) {
    Bytes bytes = good;
    c.patch(bytes);
    WriteFile(path, bytes);
    EXPECT_EQ(ReadPanoFile(*read, path.c_str()), c.read) << c.name;
    TagPanoramaFileInfo info;
    EXPECT_EQ(ReadPanoFileInfo(info, path.c_str()), c.info) << c.name;
  }
  // A file over 268,435,456 bytes (sparse here).
  WriteFile(path, good);
  // Growing the file appends zeros without using the disk space. Its front is still a good
  // container, so both readers must look at the file size to refuse it, and they report it with
  // the code for short files.
  ASSERT_EQ(truncate(path.c_str(), kPanoFileMaxBytes + 1), 0);
  EXPECT_EQ(ReadPanoFile(*read, path.c_str()), kPanoShort);
  TagPanoramaFileInfo big;
  EXPECT_EQ(ReadPanoFileInfo(big, path.c_str()), kPanoShort);
  EXPECT_EQ(ReadPanoFile(*read, TempPath("missing.pno").c_str()), kPanoCannotOpen);
  TagPanoramaFileInfo info;
  EXPECT_EQ(ReadPanoFileInfo(info, TempPath("missing.pno").c_str()), kPanoCannotOpen);
}

}  // namespace
