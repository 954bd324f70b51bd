// Pieces of the point-cloud file writer and the packing of cloud files: the
// resolution fall-back, the navigation map size, the gray plan's shades, the
// line fit of the wall test, and damaged or oversized packed files.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <random>

#include <unistd.h>
#include <zlib.h>

#include "libs/tessaro/CloudFileWriter.h"
#include "libs/tessaro/GroupFiles.h"
#include "libs/tessaro/PointCloudFile.h"
#include "libs/tessaro/Tessaro.h"
#include "libs/tessaro/tests/CloudFixtures.h"

namespace {

using namespace tessaro;
using tessaro_test::FileExists;
using tessaro_test::ReadBytes;

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_TRUE(f);
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

TEST(CloudResolution, DensityFallsBackSoThatPixelsFitSixteenBits) {
  struct Case {
    int density, cells;
    bool ok;
    int sub;
  } cases[] = {
      {2, 6553, true, 10},   // 655.3 units
      {2, 6554, true, 5},    // past 655.35 units
      {1, 13107, true, 5},   // 1,310.7 units
      {2, 13108, true, 2},   // past 1,310.7: density 0
      {0, 32767, true, 2},
      {0, 32768, false, 0},  // too wide even for density 0: no files
      {7, 10, true, 10},
      {-1, 10, true, 2},
  };
  for (const Case& c : cases) {
    CloudResolution r;
    EXPECT_EQ(ChooseResolution(c.density, c.cells, &r), c.ok) << c.density << " " << c.cells;
    if (c.ok) {
      EXPECT_EQ(r.sub, c.sub) << c.density << " " << c.cells;
    }
  }
  CloudResolution r;
  ASSERT_TRUE(ChooseResolution(1, 10, &r));
  EXPECT_EQ(r.zsub, 3);
  EXPECT_EQ(r.ppu, 50);
  EXPECT_EQ(r.zpu, 30);
  EXPECT_EQ(r.reach, 5);
}

TEST(NavigationMap, SizeAndScale) {
  int w, h;
  double s;
  NavigationMapSize(4000, 300, &w, &h, &s);
  EXPECT_EQ(w, 4002);
  EXPECT_EQ(h, 302);
  EXPECT_EQ(s, 1.0);
  NavigationMapSize(5000, 2000, &w, &h, &s);
  EXPECT_EQ(w, 4096);
  EXPECT_DOUBLE_EQ(s, 4093.0 / 4999);
  // With scale 1 the map is the gray plan in a transparent frame.
  std::vector<uint8_t> gray = {10, 255, 20, 255, 30, 0, 40, 255, 50, 255, 60, 255};  // 3 x 2
  NavigationMapSize(3, 2, &w, &h, &s);
  ASSERT_EQ(w, 5);
  ASSERT_EQ(h, 4);
  const std::vector<uint8_t> map = ScaleNavigationMap(gray, 3, 2, w, h, s);
  EXPECT_EQ(map[(1 * 5 + 1) * 2], 10);
  EXPECT_EQ(map[(2 * 5 + 3) * 2], 60);
  EXPECT_EQ(map[(1 * 5 + 3) * 2 + 1], 255);
  EXPECT_EQ(map[1], 0);
  EXPECT_EQ(map[(3 * 5 + 4) * 2 + 1], 0);
}

TEST(GrayPlan, ShadesRunFromTheQuarterCountDown) {
  // Pixel columns by Y: 20 points, 10 points, 8 points, 3 points, 7 points.
  std::vector<CloudGridPoint> points;
  const int counts[5] = {20, 10, 8, 3, 7};
  for (int y = 0; y < 5; ++y)
    for (int k = 0; k < counts[y]; ++k) {
      CloudGridPoint p;
      p.Y = static_cast<uint16_t>(y);
      points.push_back(p);
    }
  const std::vector<uint8_t> ga = DrawGrayPlan(points, 5, 1);
  // Dense pixels: 20, 10, 8, 7; from the top, a quarter of four is reached
  // at 20, so T = 20. Columns are mirrored (column = 4 - Y).
  EXPECT_EQ(ga[2 * 4], 0);                      // 20 >= T
  EXPECT_EQ(ga[2 * 3], (20 - 10) * 255 / 14);   // 10
  EXPECT_EQ(ga[2 * 2], (20 - 8) * 255 / 14);
  EXPECT_EQ(ga[2 * 1], 255);                    // below 7
  EXPECT_EQ(ga[2 * 0], (20 - 7) * 255 / 14);
  EXPECT_EQ(ga[2 * 1 + 1], 255);
}

TEST(FitLine2D, FreeVariableIsTheWiderCoordinate) {
  const Line2D across = FitLine2D({{0, 2}, {1, 2}, {2, 2}, {5, 2}});
  EXPECT_NEAR(std::fabs(across.b), 1, 1e-12);
  EXPECT_NEAR(across.a * 3 + across.b * 2 + across.c, 0, 1e-12);
  const Line2D down = FitLine2D({{4, 0}, {4, 3}, {4, 7}});
  EXPECT_NEAR(std::fabs(down.a), 1, 1e-12);
  EXPECT_NEAR(down.a * 4 + down.c, 0, 1e-12);
  const Line2D slope = FitLine2D({{0, 0}, {2, 1}, {4, 2}, {6, 3}});
  EXPECT_NEAR(slope.a * slope.a + slope.b * slope.b, 1, 1e-12);
  EXPECT_NEAR(slope.a * 8 + slope.b * 4 + slope.c, 0, 1e-12);
}

TEST(CloudFileImage, HeaderCountsAndBytePlanes) {
  CloudFileHeader h;
  h.offsetX = 7;
  h.sub = 5;
  std::vector<CloudGridPoint> points(2);
  points[0].X = 0x0102, points[0].Z = 3, points[0].red = 9;
  points[1].X = 0x0304, points[1].Y = 0x0506, points[1].blue = 8;
  std::vector<CloudGridPoint> sorted = points;
  SortCloudPoints(&sorted);
  EXPECT_EQ(sorted[0].X, 0x0304);  // the lower Z first
  const std::vector<uint8_t> f = BuildCloudFileImage(h, points);
  ASSERT_EQ(f.size(), 56u + 18u);
  EXPECT_EQ(f[0], 7);
  EXPECT_EQ(f[32], 5);
  EXPECT_EQ(f[48], 2);
  EXPECT_EQ(f[52], 18);
  const uint8_t planes[18] = {0x02, 0x04, 0x01, 0x03, 0, 0x06, 0, 0x05, 3, 0, 0, 0, 0, 8, 0, 0, 9, 0};
  EXPECT_EQ(std::vector<uint8_t>(f.begin() + 56, f.end()), std::vector<uint8_t>(planes, planes + 18));
}

TEST(PointCloudFile, DamagedShortOrOversizedInputsWriteNothing) {
  const std::string dir = ::testing::TempDir();
  std::vector<uint8_t> random(5000);
  std::mt19937 rng(9);
  for (uint8_t& b : random) b = static_cast<uint8_t>(rng());
  WriteBytes(dir + "noise.cld", random);
  std::remove((dir + "noise.tmp").c_str());
  EXPECT_EQ(TessaroDecompressPointCloudFile((dir + "noise.cld").c_str()), 0);
  EXPECT_FALSE(FileExists(dir + "noise.tmp"));

  // A good stream cut short.
  std::vector<uint8_t> plain(100000, 42), packed;
  ASSERT_TRUE(CompressCloudBytes(plain, &packed));
  WriteBytes(dir + "cut.cld", std::vector<uint8_t>(packed.begin(), packed.begin() + packed.size() / 2));
  std::remove((dir + "cut.tmp").c_str());
  DecompressPointCloudFile(dir + "cut.cld");
  EXPECT_FALSE(FileExists(dir + "cut.tmp"));

  // Past the size limit nothing is written; within it the bytes come back.
  WriteBytes(dir + "big.cld", packed);
  std::remove((dir + "big.tmp").c_str());
  DecompressPointCloudFile(dir + "big.cld", 99999);
  EXPECT_FALSE(FileExists(dir + "big.tmp"));
  DecompressPointCloudFile(dir + "big.cld", 100000);
  EXPECT_EQ(ReadBytes(dir + "big.tmp"), plain);

  // A path too short to carry an ending is left alone (it would become
  // just "tmp" or "cld").
  char* here = getcwd(nullptr, 0);
  ASSERT_EQ(chdir(dir.c_str()), 0);
  std::remove("tmp");
  std::remove("cld");
  WriteBytes("abc", packed);
  DecompressPointCloudFile("abc");
  CompressPointCloudFile("abc");
  EXPECT_FALSE(FileExists("tmp"));
  EXPECT_FALSE(FileExists("cld"));
  ASSERT_EQ(chdir(here), 0);
  std::free(here);
}

// The packed file is one zlib stream at compression level 7: the same bytes
// as zlib's own compress2 at level 7 gives for a payload of point records
// (on which levels 6 and 8 give other bytes).
TEST(PointCloudFile, PackedBytesAreZlibAtLevelSeven) {
  std::vector<uint8_t> plain;
  std::mt19937 rng(11);
  for (int i = 0; i < 20000; ++i) {
    const uint32_t column = 8000 + rng() % 400, row = 4000 + rng() % 200, depth = 1500 + rng() % 3000;
    const uint8_t record[12] = {static_cast<uint8_t>(column), static_cast<uint8_t>(column >> 8),
                                static_cast<uint8_t>(row),    static_cast<uint8_t>(row >> 8),
                                static_cast<uint8_t>(depth),  static_cast<uint8_t>(depth >> 8),
                                static_cast<uint8_t>(120 + rng() % 8), 130, static_cast<uint8_t>(90 + rng() % 16), 0, 0, 0};
    plain.insert(plain.end(), record, record + 12);
  }
  auto zlibAt = [&plain](int level) {
    uLongf size = compressBound(static_cast<uLong>(plain.size()));
    std::vector<uint8_t> out(size);
    EXPECT_EQ(compress2(out.data(), &size, plain.data(), static_cast<uLong>(plain.size()), level), Z_OK);
    out.resize(size);
    return out;
  };
  const std::vector<uint8_t> seven = zlibAt(7);
  ASSERT_NE(zlibAt(6), seven);
  ASSERT_NE(zlibAt(8), seven);
  std::vector<uint8_t> packed;
  ASSERT_TRUE(CompressCloudBytes(plain, &packed));
  EXPECT_EQ(packed, seven);
}

TEST(PointCloudFile, PackingInPlaceReplacesTheInput) {
  // A name ending in "cld" packs onto itself; the output is whole.
  const std::string path = ::testing::TempDir() + "self.cld";
  std::vector<uint8_t> plain(3000);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 31);
  WriteBytes(path, plain);
  CompressPointCloudFile(path);
  std::vector<uint8_t> back;
  ASSERT_TRUE(DecompressCloudBytes(ReadBytes(path), &back));
  EXPECT_EQ(back, plain);
  EXPECT_FALSE(FileExists(path + ".writing"));
}

}  // namespace

namespace {

// Point lines keep their decimal point under a locale with a decimal comma.
TEST(PointLineWriter, LinesInTheirFormatUnderAnyLocale) {
  const std::string path = ::testing::TempDir() + "lines.pts";
  const std::string before = std::setlocale(LC_ALL, nullptr);
  const bool german = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
  {
    tessaro::PointLineWriter out(path);
    out.Add(1.23449, -0.0004, 12345.5, 255, 0, 17);
    out.Add(-2.5, 0, 0.0625, 1, 2, 3);
  }
  std::setlocale(LC_ALL, before.c_str());
  const std::vector<uint8_t> bytes = tessaro_test::ReadBytes(path);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()),
            "1.234 -0.000 12345.500 255 0 17\r\n-2.500 0.000 0.062 1 2 3\r\n");
  if (!german) GTEST_SKIP() << "no German locale here";
}

}  // namespace
