#include "stitch/engine/LensCellSamples.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <memory>
#include <ostream>
#include <random>
#include <vector>

#include "stitch/engine/ToneBytes.h"

namespace {

using lenscellsamples::CellCorners;
using lenscellsamples::SampleFrame;

constexpr int kRowLength = 1632, kRows = 1224, kPlaneSize = kRowLength * kRows;
constexpr int kMaxX = 32 * 1600 - 32, kMaxY = 32 * 1200 - 32;

// Random tables within the ranges the vector steps take: decoded tones
// mostly below 2^19, colour table entries mostly those of a Q14 strength of
// either sign and now and then up to 2^24, any shading, and a rising tone
// table with flat stretches (so that the byte buckets are used). With
// halfSteps the colour table holds -2^15, 0 and 2^15 only: the rounding of
// its bilinear sum then lands right on a half step for about half of the
// samples. With dim tones every decoded tone lies below 8, so that the luma
// of many samples is 0 or 1, both sides of the chroma ratio's threshold, and
// the tone table rises steeply from 0, so that such samples differ in bytes.
struct RandomTables {
  std::vector<int32_t> toneDecode = std::vector<int32_t>(65536);
  std::vector<int32_t> colour = std::vector<int32_t>(256 * 256);
  std::vector<uint16_t> shading[3];
  std::vector<uint16_t> toneEncode = std::vector<uint16_t>(ToneBytes::kLinearSize);
  std::unique_ptr<ToneBytes> bytes;

  RandomTables(std::mt19937& random, bool halfSteps, bool dim) {
    for (int32_t& v : toneDecode) v = static_cast<int32_t>(random() % (dim ? 8u : random() % 16 ? 1u << 19 : 1u << 21));
    for (int32_t& v : colour) {
      const int bits = random() % 64 ? 13 : 24;
      v = static_cast<int32_t>(random() % (2u << bits)) - (1 << bits) + 1;
      if (halfSteps) v = (static_cast<int>(random() % 3) - 1) * 32768;
    }
    for (auto& s : shading) {
      s.resize(65536);
      for (uint16_t& v : s) v = static_cast<uint16_t>(random());
    }
    uint32_t tone = 0;
    for (size_t v = 0; v < toneEncode.size(); ++v) {
      if (dim || random() % 64 == 0) tone = std::min<uint32_t>(65280, tone + random() % (dim ? 2048 : 9));
      toneEncode[v] = static_cast<uint16_t>(tone);
    }
    bytes = std::make_unique<ToneBytes>(toneEncode.data());
  }
  const int32_t (*Table() const)[256] { return reinterpret_cast<const int32_t(*)[256]>(colour.data()); }
};

CellCorners RandomCorners(std::mt19937& random) {
  CellCorners c;
  c.count = 1 + static_cast<int>(random() % 4);
  for (int k = 0; k < 4; ++k) {
    c.radius[k] = random() % 65536;
    if (c.count == 4) {  // all inside: every sample lands in the preview
      c.x[k] = random() % kMaxX;
      c.y[k] = random() % kMaxY;
      continue;
    }
    switch (random() % 6) {
      case 0:  // behind the lens
        c.x[k] = c.y[k] = INT32_MIN;
        break;
      case 1:  // far outside: beyond the vector steps' 32-bit sums
        c.x[k] = static_cast<int64_t>(random() % (1u << 22)) - (1 << 21);
        c.y[k] = static_cast<int64_t>(random() % (1u << 22)) - (1 << 21);
        break;
      default:  // around the preview's edges
        c.x[k] = static_cast<int64_t>(random() % (kMaxX + 8000)) - 4000;
        c.y[k] = static_cast<int64_t>(random() % (kMaxY + 8000)) - 4000;
    }
  }
  return c;
}

// Both builds over random cells, previews and tables, for cell sizes below,
// at and above a vector's eight lanes and with a tail, and one whose samples
// the vector step takes in two strips of rows, on a lens and on the nadir
// image (whose previews hold dark pixels): the same bytes, and the
// samples they do not take and the bytes around the cell untouched.
// Every vector build the processor runs; the build is asked for when the
// test runs, after start-up.
struct VectorBuild {
  const char* name;
  lenscellsamples::SampleCell (*cell)();
};
void PrintTo(const VectorBuild& build, std::ostream* out) { *out << build.name; }

class LensCellVectorSteps : public ::testing::TestWithParam<VectorBuild> {};

INSTANTIATE_TEST_SUITE_P(Builds, LensCellVectorSteps,
                         ::testing::Values(VectorBuild{"AVX2", lenscellsamples::Avx2Cell},
                                           VectorBuild{"AVX512", lenscellsamples::Avx512Cell}),
                         [](const ::testing::TestParamInfo<VectorBuild>& info) { return info.param.name; });

TEST_P(LensCellVectorSteps, GiveThePlainBytes) {
  const lenscellsamples::SampleCell vectorCell = GetParam().cell();
  if (!vectorCell) GTEST_SKIP() << "no " << GetParam().name << " on this processor";
  std::mt19937 random(7);
  std::vector<uint8_t> preview(3 * static_cast<size_t>(kPlaneSize));
  for (uint8_t& v : preview) v = random() % 10 == 0 ? 0 : static_cast<uint8_t>(random());
  const uint8_t* data = preview.data() + 12 * kRowLength + 16;

  int differing = 0, taken = 0;
  for (int kind = 0; kind < 3; ++kind) {
    const RandomTables tables(random, kind == 1, kind == 2);
    ASSERT_TRUE(lenscellsamples::SampleTablesFit(tables.toneDecode.data(), tables.Table()));
    for (int n : {1, 7, 8, 10, 17, 40}) {
      std::vector<int> fraction(static_cast<size_t>(n) + 8, 0);
      for (int k = 0; k < n; ++k) fraction[k] = (n / 2 + k * 64) / n;
      for (bool nadir : {false, true}) {
        SampleFrame frame;
        for (int ch = 0; ch < 3; ++ch) {
          frame.planes[ch] = data + ch * kPlaneSize;
          frame.shading[ch] = tables.shading[ch].data();
        }
        frame.rowLength = kRowLength;
        frame.n = n;
        frame.fraction = fraction.data();
        frame.nadir = nadir;
        frame.toneDecode = tables.toneDecode.data();
        frame.colourTable = tables.Table();
        frame.toneBytes = tables.bytes.get();
        const long stride = 3 * n + 5;
        const size_t size = static_cast<size_t>(stride) * (n + 2);
        for (int cell = 0; cell < 100; ++cell) {
          const CellCorners corners = RandomCorners(random);
          std::vector<uint8_t> plain(size), fast;
          for (uint8_t& v : plain) v = static_cast<uint8_t>(random() | 0x80);
          fast = plain;
          const std::vector<uint8_t> before = plain;
          lenscellsamples::PortableCell()(frame, corners, plain.data() + stride, stride);
          vectorCell(frame, corners, fast.data() + stride, stride);
          for (size_t k = 0; k < size; ++k) {
            differing += plain[k] != fast[k];
            taken += plain[k] != before[k];
          }
        }
      }
    }
  }
  EXPECT_EQ(differing, 0);
  EXPECT_GT(taken, 100000);  // most cells do take samples
}

TEST(LensCellSamples, TablesOutsideTheVectorRangesAreRefused) {
  std::vector<int32_t> decode(65536, 1 << 20), colour(256 * 256, -(1 << 24) + 1);
  auto table = reinterpret_cast<const int32_t(*)[256]>(colour.data());
  EXPECT_TRUE(lenscellsamples::SampleTablesFit(decode.data(), table));
  colour[256 * 200 + 3] = -(1 << 24);
  EXPECT_FALSE(lenscellsamples::SampleTablesFit(decode.data(), table));
  colour[256 * 200 + 3] = 0;
  decode[65535] = 1 << 21;
  EXPECT_FALSE(lenscellsamples::SampleTablesFit(decode.data(), table));
}

}  // namespace
