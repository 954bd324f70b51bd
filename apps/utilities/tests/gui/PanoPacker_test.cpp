// The packer: the container it writes from a panorama JPEG and its ".inf",
// the levels, tiles and repairs, and the messages of its failures.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>

#include "apps/shared/PanoFileReader.h"
#include "apps/shared/utilities/PanoFileReader.h"
#include "apps/utilities/BgrJpeg.h"
#include "apps/utilities/PanoPacker.h"
#include "apps/utilities/PanoRepair.h"
#include "apps/utilities/tests/gui/UtilitiesFixtures.h"
#include "tests/support/PanoTestWriter.h"

namespace {

namespace fs = std::filesystem;
using utiltest::Picture;

uint32_t U32(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

const utiltest::Packed& Ten() { return utiltest::PackedPanorama(10); }

// Decodes tile (level, column, row) of a container.
Picture Tile(PanoFileReader& reader, int level, int column, int row) {
  int32_t size = 0;
  std::unique_ptr<unsigned char[]> bytes(reader.GetJpgDataBuf(&size, level, column, row));
  Picture p{256, 256, std::vector<uint8_t>(256 * 256 * 3)};
  std::vector<uint8_t> scratch;
  if (!bytes || size <= 0 || !bgrjpeg::DecodeToBgr(bytes.get(), size, 256, 256, p.bgr.data(), false, scratch))
    return {};
  return p;
}

TEST(PanoPacker, TopLevelTenOpensInBothReadersWithItsLevelsAndHead) {
  const utiltest::Packed& t = Ten();
  ASSERT_EQ(t.result, "");
  const std::vector<uint8_t> pno = utiltest::ReadBytes(t.pno);
  const std::vector<uint8_t> inf = utiltest::ReadBytes(t.base + ".inf");
  // The head: magic, the raw header and the file info of the ".inf", byte for byte.
  ASSERT_GT(pno.size(), 718u);
  EXPECT_EQ(pno[0], 0xC0);
  EXPECT_EQ(pno[1], 0x73);
  EXPECT_EQ(std::vector<uint8_t>(pno.begin() + 2, pno.begin() + 718), std::vector<uint8_t>(inf.begin() + 2, inf.begin() + 718));
  // Then the index of every level's records.
  EXPECT_EQ(pno[718] | (pno[719] << 8), 0xFFD2);
  EXPECT_EQ(U32(pno, 720), 1057u * 20);
  for (size_t k = 0; k < 1057; ++k) {
    const size_t at = 724 + 20 * k;
    const int level = pno[at] | (pno[at + 1] << 8);
    const uint32_t size = U32(pno, at + 16);
    if (level % 2 == 1) {
      EXPECT_EQ(size, 0u) << "record " << k << " of level " << level;
    } else {
      EXPECT_GT(size, 0u) << "record " << k << " of level " << level;
    }
  }

  PanoFileReader full;
  EXPECT_EQ(full.OpenPanoFile(t.pno.c_str()), 0);
  utilities::PanoFileReader small;
  EXPECT_EQ(small.OpenPanoFile(t.pno.c_str()), 0);
}

TEST(PanoPacker, TwoPacksOfOneInputAreTheSameFile) {
  const utiltest::Packed& t = Ten();
  ASSERT_EQ(t.result, "");
  const std::string again = utiltest::FreshFolder("again") + "/again.pno";
  ASSERT_EQ(utiltest::Pack(t.base, again), "");
  EXPECT_EQ(utiltest::ReadBytes(again), utiltest::ReadBytes(t.pno));
}

TEST(PanoPacker, TilesHoldTheirPartOfThePictureAndEvenLevelsItsMeans) {
  const utiltest::Packed& t = Ten();
  ASSERT_EQ(t.result, "");
  PanoFileReader reader;
  ASSERT_EQ(reader.OpenPanoFile(t.pno.c_str()), 0);
  // Tile column 0 of the top level is the picture's rightmost 256 columns.
  const int W = t.source.width;
  for (const auto& [column, row] : {std::pair<int, int>{0, 0}, {5, 3}, {31, 15}}) {
    const Picture tile = Tile(reader, 10, column, row);
    ASSERT_FALSE(tile.bgr.empty());
    Picture part{256, 256, std::vector<uint8_t>(256 * 256 * 3)};
    for (int y = 0; y < 256; ++y)
      std::memcpy(&part.bgr[y * 256 * 3], &t.source.bgr[((row * 256 + y) * W + (W - 256 * (column + 1))) * 3],
                  256 * 3);
    EXPECT_GT(utiltest::Psnr(tile, part), 34.0) << "tile " << column << "," << row;
  }
  // Level 8 is the 2 x 2 mean of level 10: compare against a mean of the source.
  const Picture tile = Tile(reader, 8, 3, 2);
  ASSERT_FALSE(tile.bgr.empty());
  Picture mean{256, 256, std::vector<uint8_t>(256 * 256 * 3)};
  const int w8 = W / 2;
  for (int y = 0; y < 256; ++y)
    for (int x = 0; x < 256; ++x)
      for (int c = 0; c < 3; ++c) {
        const int sx = 2 * (w8 - 256 * 4 + x), sy = 2 * (2 * 256 + y);
        const auto s = [&](int dx, int dy) { return t.source.bgr[((sy + dy) * W + sx + dx) * 3 + c]; };
        mean.bgr[(y * 256 + x) * 3 + c] = static_cast<uint8_t>((s(0, 0) + s(1, 0) + s(0, 1) + s(1, 1) + 2) >> 2);
      }
  EXPECT_GT(utiltest::Psnr(tile, mean), 34.0);
}

TEST(PanoPacker, TopLevelElevenHasPartialTilesAtTheLeftAndBlackBeyondThePicture) {
  const utiltest::Packed& eleven = utiltest::PackedPanorama(11);
  ASSERT_EQ(eleven.result, "");
  ASSERT_EQ(eleven.source.width, 11585);
  const std::string base = eleven.base;
  PanoFileReader reader;
  ASSERT_EQ(reader.OpenPanoFile((base + ".pno").c_str()), 0);
  const TagPanoramaFileInfo info = reader.GetPanoramaFileInfo();
  ASSERT_EQ(info.level_width[5], 1448);
  ASSERT_EQ(info.level_columns[5], 6);
  // Column 5 of level 5 holds picture columns 0..167 at tile columns 88..255, black to their left.
  const Picture tile = Tile(reader, 5, 5, 0);
  ASSERT_FALSE(tile.bgr.empty());
  double left = 0, right = 0;
  for (int y = 0; y < 256; ++y)
    for (int x = 0; x < 256; ++x)
      for (int c = 0; c < 3; ++c) {
        const uint8_t value = tile.bgr[(y * 256 + x) * 3 + c];
        if (x < 84) left += value;
        if (x >= 92) right += value;
      }
  EXPECT_LT(left / (84 * 256 * 3), 2.0);
  EXPECT_GT(right / (164 * 256 * 3), 60.0);
  // The last tile row reaches past the picture: its rows below it are black.
  const int rows = info.level_rows[11];
  const int carried = info.level_height[11] - 256 * (rows - 1);
  ASSERT_GT(carried, 0);
  ASSERT_LT(carried, 240);
  const Picture last = Tile(reader, 11, 7, rows - 1);
  ASSERT_FALSE(last.bgr.empty());
  int brightest = 0;
  for (int y = carried + 16; y < 256; ++y)
    for (int x = 0; x < 256 * 3; ++x) brightest = std::max<int>(brightest, last.bgr[y * 256 * 3 + x]);
  EXPECT_LE(brightest, 3);
}

// An extended picture at t = 1024: the continuation strip and the two cap
// images drawn from one smooth colour field f(longitude, polar angle), one
// value at each pole.
double Field(double lon, double polar, int c) {
  return 128 + 80 * std::sin(polar * 3.0) * std::cos(lon + 0.5 * c) + 30 * std::cos(polar * 2.0 + c);
}

TEST(PanoRepair, SeamTakesTheContinuationAndPolesTakeTheirCaps) {
  const int t = 1024, E = t / 8, v = t + 3 * E, u = t / 2;
  const double kPi = 3.14159265358979;
  std::vector<uint8_t> level(static_cast<size_t>(u) * v * 3, 0);
  const auto px = [&](int x, int y) { return &level[(static_cast<size_t>(y) * v + x) * 3]; };
  // The picture: a flat grey; the continuation strip: another grey per column.
  for (int y = 0; y < u; ++y) {
    for (int x = 0; x < t; ++x) std::memset(px(x, y), 40, 3);
    for (int x = t; x < t + E; ++x) std::memset(px(x, y), 200, 3);
  }
  // The caps: pixel (x, y) of cap K sees the direction at radius rho from
  // its centre, 45 degrees at rho = E.
  for (int K = 0; K < 2; ++K)
    for (int y = 0; y < 2 * E; ++y)
      for (int x = 0; x < 2 * E; ++x) {
        const double dx = x - E, dy = E - y;
        const double rho = std::hypot(dx, dy), a = std::atan2(dy, dx);
        const double theta = rho / E * (kPi / 4);
        const double lon = K == 0 ? 1.5 * kPi - a : a - 0.5 * kPi;
        const double polar = K == 0 ? theta : kPi - theta;
        for (int c = 0; c < 3; ++c) px(t + E + x, 2 * K * E + y)[c] = static_cast<uint8_t>(std::lround(Field(lon, polar, c)));
      }
  RepairExtendedSeam(level.data(), t, u, v);
  RepairExtendedPoles(level.data(), t, u, v);

  // The cross-fade, away from the poles: column 0 is the continuation's pixel.
  const int mid = u / 2;
  EXPECT_EQ(px(0, mid)[0], 200);
  EXPECT_NEAR(px(E / 2, mid)[0], 120, 1);
  EXPECT_NEAR(px(E - 1, mid)[0], 40 + (200 - 40) / E, 1);
  EXPECT_EQ(px(E, mid)[0], 40);
  // Rows within t/16 of a pole show their cap's field at their own direction.
  const double J = 2 * kPi / t;
  double worst = 0;
  for (int i = 0; i < t / 16; ++i)
    for (int j = 0; j < t; j += 7)
      for (int K = 0; K < 2; ++K) {
        const int row = K == 0 ? i : u - 1 - i;
        const double lon = kPi - j * J;
        const double polar = row * J;
        for (int c = 0; c < 3; ++c) worst = std::max(worst, std::fabs(px(j, row)[c] - Field(lon, polar, c)));
      }
  EXPECT_LT(worst, 4.0);
  // Past the fade the picture's own rows are kept.
  EXPECT_EQ(px(E + 10, E - t / 1024)[1], 40);
}

// The picture shrunk by one pyramid step: each pixel the rounded mean of
// its 2 x 2 block, from rows of the given length.
Picture Shrunk(const Picture& from, int stride, int width, int height) {
  Picture to{width, height, std::vector<uint8_t>(static_cast<size_t>(width) * height * 3)};
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < 3; ++c) {
        const auto s = [&](int dx, int dy) {
          return static_cast<int>(from.bgr[(static_cast<size_t>(2 * y + dy) * stride + 2 * x + dx) * 3 + c]);
        };
        to.bgr[(static_cast<size_t>(y) * width + x) * 3 + c] =
            static_cast<uint8_t>((s(0, 0) + s(1, 0) + s(0, 1) + s(1, 1) + 2) / 4);
      }
  return to;
}

// The 256 x 256 part of a level that tile (column, row) shows: column 0 is
// the rightmost.
Picture TilePart(const Picture& level, int stride, int width, int column, int row) {
  Picture part{256, 256, std::vector<uint8_t>(256 * 256 * 3)};
  for (int y = 0; y < 256; ++y)
    std::memcpy(&part.bgr[static_cast<size_t>(y) * 256 * 3],
                &level.bgr[(static_cast<size_t>(row * 256 + y) * stride + (width - 256 * (column + 1))) * 3], 256 * 3);
  return part;
}

double MeanLevel(const Picture& p) {
  double sum = 0;
  for (const uint8_t v : p.bgr) sum += v;
  return sum / static_cast<double>(p.bgr.size());
}

// A grey picture of top level 10 (t = 8192, u = 4096) as the Pro edition
// writes it in each extend mode: the panorama in its first t columns, in
// mode 1 and 2 the wrap-around band of its first t / 8 columns after them,
// in mode 2 two pole squares (flat here) after the band.
Picture ProPicture(int mode, int t, int u) {
  const int E = t / 8;
  const int width = t + (mode == 0 ? 0 : mode == 1 ? E : 3 * E);
  Picture p{width, u, std::vector<uint8_t>(static_cast<size_t>(width) * u * 3, 150)};
  const auto wave = [](int x, int period) { return std::abs(2 * (x % period) - period) / static_cast<double>(period); };
  for (int y = 0; y < u; ++y) {
    uint8_t* row = &p.bgr[static_cast<size_t>(y) * width * 3];
    for (int x = 0; x < t; ++x) {
      double v = 60 + 90 * wave(x, 700) + 60 * wave(y + x / 3, 530);
      if (((x / 48) * 5 + (y / 48) * 3) % 7 == 0) v += 25;
      // A fine dither, so that the 2 x 2 sums take every remainder by 4.
      v += (x * 7 + y * 13 + (x * y) % 11) % 4;
      std::memset(row + 3 * x, static_cast<int>(v), 3);
    }
    if (mode > 0) std::memcpy(row + 3 * t, row, static_cast<size_t>(E) * 3);
  }
  return p;
}

// Every width the Pro edition writes packs, and on every built level the
// tiles show the panorama shrunk to that level: the levels below the top
// read the top level's rows at their full (extended) length. The mean of
// each tile matches the hand mean to a tenth of a level (measured: within
// 0.011), which the rounding of the 2 x 2 mean decides: adding 0, 1 or 3
// in place of 2 moves every tile by 0.22 to 1 level.
TEST(PanoPacker, EveryProExtendModePacksAndItsLevelsAreThePictureShrunk) {
  const std::string dir = utiltest::FreshFolder("pro-widths");
  int t = 0, u = 0;
  utiltest::TopLevelSize(10, &t, &u);
  ASSERT_EQ(t, 8192);
  for (const int mode : {0, 1, 2}) {
    SCOPED_TRACE("extend mode " + std::to_string(mode));
    const std::string base = dir + "/mode" + std::to_string(mode);
    testsupport::PanoTestOptions o;
    ASSERT_TRUE(testsupport::WriteInfTestFile(base + ".inf", o));
    const Picture input = utiltest::WriteJpeg(base + ".jpg", ProPicture(mode, t, u), 95);
    ASSERT_FALSE(input.bgr.empty());
    ASSERT_EQ(utiltest::Pack(base, base + ".pno"), "");
    PanoFileReader reader;
    ASSERT_EQ(reader.OpenPanoFile((base + ".pno").c_str()), 0);

    // The panorama's own columns of the top level, then the two levels below.
    Picture level = input;
    int stride = input.width;
    for (int L = 10; L >= 6; L -= 2) {
      SCOPED_TRACE("level " + std::to_string(L));
      const int width = t >> ((10 - L) / 2), height = u >> ((10 - L) / 2);
      if (L < 10) {
        level = Shrunk(level, stride, width, height);
        stride = width;
      }
      // Rows away from the poles (which mode 2 repairs from its squares),
      // the rightmost and leftmost tile columns and one between.
      const int columns = width / 256, rows = height / 256;
      for (const int column : {0, columns / 2 + 1, columns - 1})
        for (const int row : {rows / 4, rows / 2, 3 * rows / 4 - 1}) {
          const Picture tile = Tile(reader, L, column, row);
          ASSERT_FALSE(tile.bgr.empty()) << column << "," << row;
          const Picture part = TilePart(level, stride, width, column, row);
          EXPECT_GT(utiltest::Psnr(tile, part), 36.0) << "tile " << column << "," << row;
          EXPECT_NEAR(MeanLevel(tile), MeanLevel(part), 0.1) << "tile " << column << "," << row;
        }
    }
  }
}

// The tiles are JPEGs of quality 85: their quantisation tables are the
// standard ones scaled by 200 - 2 x 85 = 30 %.
TEST(PanoPacker, TilesAreEncodedAtQuality85) {
  const utiltest::Packed& t = Ten();
  ASSERT_EQ(t.result, "");
  PanoFileReader reader;
  ASSERT_EQ(reader.OpenPanoFile(t.pno.c_str()), 0);
  int32_t size = 0;
  std::unique_ptr<unsigned char[]> bytes(reader.GetJpgDataBuf(&size, 8, 3, 2));
  ASSERT_TRUE(bytes && size > 4);
  // Entries 0 and 63 of the standard luminance (16, 99) and chrominance
  // (17, 99) tables, scaled: (q x 30 + 50) / 100.
  std::vector<std::pair<int, int>> tables;  // first and last entry of each table
  for (int32_t at = 2; at + 4 <= size;) {
    if (bytes[at] != 0xFF) break;
    const int marker = bytes[at + 1], length = bytes[at + 2] << 8 | bytes[at + 3];
    if (marker == 0xDB)
      for (int k = at + 4; k + 65 <= at + 2 + length; k += 65) {
        ASSERT_EQ(bytes[k] >> 4, 0) << "8-bit entries";
        tables.push_back({bytes[k + 1], bytes[k + 64]});
      }
    if (marker == 0xDA) break;
    at += 2 + length;
  }
  const std::vector<std::pair<int, int>> expected = {{(16 * 30 + 50) / 100, (99 * 30 + 50) / 100},
                                                     {(17 * 30 + 50) / 100, (99 * 30 + 50) / 100}};
  EXPECT_EQ(tables, expected);
}

TEST(PanoPacker, FailuresSayWhyAndLeaveNoFile) {
  const std::string dir = utiltest::FreshFolder("failures");
  const std::string good = dir + "/good";
  ASSERT_FALSE(utiltest::WritePackerInput(good, 10).bgr.empty());
  const std::vector<uint8_t> jpeg = utiltest::ReadBytes(good + ".jpg");
  const std::vector<uint8_t> inf = utiltest::ReadBytes(good + ".inf");
  std::vector<uint8_t> badInf = inf;
  badInf[2 + 6 + 256 + 6 + 60] = 40;  // top level 40
  std::vector<uint8_t> cut = jpeg;
  cut.resize(cut.size() / 3);
  std::vector<uint8_t> junk = jpeg;
  for (size_t k = 2000; k < junk.size() - 2; ++k) junk[k] = static_cast<uint8_t>(k * 131);
  const Picture small = utiltest::WavePicture(512, 256);
  utiltest::WriteJpeg(dir + "/small.jpg", small, 90);
  const std::vector<uint8_t> smallJpeg = utiltest::ReadBytes(dir + "/small.jpg");
  // Wider than the extended picture: the small JPEG with the size in its
  // frame header changed (that is refused before the data is decoded).
  // Narrower than the panorama: a whole flat picture.
  int t = 0, u = 0;
  utiltest::TopLevelSize(10, &t, &u);
  const auto sized = [&](int width) {
    std::vector<uint8_t> bytes = smallJpeg;
    for (size_t k = 2; k + 9 < bytes.size(); ++k)
      if (bytes[k] == 0xFF && (bytes[k + 1] == 0xC0 || bytes[k + 1] == 0xC2)) {
        bytes[k + 5] = static_cast<uint8_t>(u >> 8), bytes[k + 6] = static_cast<uint8_t>(u);
        bytes[k + 7] = static_cast<uint8_t>(width >> 8), bytes[k + 8] = static_cast<uint8_t>(width);
        break;
      }
    return bytes;
  };
  const std::vector<uint8_t> wideJpeg = sized(t + 3 * (t / 8) + 16);
  const auto narrower = [&](int width) {
    utiltest::WriteJpeg(dir + "/narrow.jpg", Picture{width, u, std::vector<uint8_t>(static_cast<size_t>(width) * u * 3, 90)}, 50);
    return utiltest::ReadBytes(dir + "/narrow.jpg");
  };
  const std::vector<uint8_t> narrowJpeg = narrower(t - 16), oneNarrowerJpeg = narrower(t - 1);

  struct Case {
    const char* name;
    std::vector<uint8_t> jpg, inf;
    bool jpgMissing;
    std::string pnoFolder;
    std::string message;  // beginning, the path follows
  };
  const std::vector<Case> cases = {
      {"corrupt-inf", jpeg, badInf, false, dir, "INF File Format Error"},
      {"no-jpg", {}, inf, true, dir, "Can Not Open File: "},
      {"not-jpg", {'n', 'o', 't', ' ', 'j', 'p', 'e', 'g'}, inf, false, dir, "Read Jpg Header Error: "},
      {"wrong-size", smallJpeg, inf, false, dir, "Jpg Size Error: "},
      {"narrower", narrowJpeg, inf, false, dir, "Jpg Size Error: "},
      {"one-column-narrower", oneNarrowerJpeg, inf, false, dir, "Jpg Size Error: "},
      {"wider", wideJpeg, inf, false, dir, "Jpg Size Error: "},
      {"cut-data", cut, inf, false, dir, "Read Jpg Data Error: "},
      {"junk-data", junk, inf, false, dir, "Read Jpg Data Error: "},
      {"no-folder", jpeg, inf, false, dir + "/missing", "Can Not Write File: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string base = dir + "/" + c.name;
    if (!c.jpgMissing) {
      ASSERT_TRUE(utiltest::WriteBytes(base + ".jpg", c.jpg));
    }
    ASSERT_TRUE(utiltest::WriteBytes(base + ".inf", c.inf));
    const std::string pno = c.pnoFolder + "/" + c.name + ".pno";
    const std::string message = utiltest::Pack(base, pno);
    std::string expected = c.message;
    if (expected == "INF File Format Error")
      expected = base + ".inf File Format Error";
    else
      expected += expected.rfind("Can Not Write", 0) == 0 ? pno : base + ".jpg";
    EXPECT_EQ(message, expected);
    EXPECT_FALSE(fs::exists(pno));
    EXPECT_FALSE(fs::exists(pno + ".tmp"));
  }
}

}  // namespace
