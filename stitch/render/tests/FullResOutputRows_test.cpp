#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <random>
#include <vector>

#include "stitch/core/ColorProcessParams.h"
#include "stitch/render/FullResOutputRows.h"

namespace {

using fullresrows::kBlocks;
using fullresrows::kWidth;

// Values of random magnitude: every bit length from 0 to `bits` alike, so
// small, typical and huge values all occur.
struct Magnitudes {
  std::mt19937_64 random{49};
  int64_t Unsigned(int bits) {
    const int length = std::uniform_int_distribution<int>(0, bits)(random);
    return length == 0 ? 0 : static_cast<int64_t>(random() >> (64 - length));
  }
  int64_t Signed(int bits) { return (random() & 1) ? -Unsigned(bits) : Unsigned(bits); }
  template <typename T>
  std::vector<T> Table(size_t size, int bits, bool withSign) {
    std::vector<T> table(size);
    for (T& entry : table) entry = static_cast<T>(withSign ? Signed(bits) : Unsigned(bits));
    return table;
  }
};

struct CodeRows {
  std::vector<int32_t> values = std::vector<int32_t>(3 * kWidth, -1);
  int32_t* const planes[3] = {&values[0], &values[kWidth], &values[2 * kWidth]};
};

// Every vector build the processor runs, each compared with the plain
// steps; the build is asked for when the test runs, after start-up.
struct VectorBuild {
  const char* name;
  const fullresrows::RowSteps* (*steps)();
};
void PrintTo(const VectorBuild& build, std::ostream* out) { *out << build.name; }

class FullResOutputRows : public ::testing::TestWithParam<VectorBuild> {
protected:
  void SetUp() override {
    if (!GetParam().steps()) GTEST_SKIP() << "no " << GetParam().name << " on this processor";
  }
  const fullresrows::RowSteps& fast = GetParam().steps() ? *GetParam().steps() : fullresrows::PortableSteps();
  const fullresrows::RowSteps& portable = fullresrows::PortableSteps();
  Magnitudes m;
};

INSTANTIATE_TEST_SUITE_P(Builds, FullResOutputRows,
                         ::testing::Values(VectorBuild{"AVX2", fullresrows::Avx2Steps},
                                           VectorBuild{"AVX512", fullresrows::Avx512Steps}),
                         [](const ::testing::TestParamInfo<VectorBuild>& info) { return info.param.name; });

// Grid gains of random cells, all within 32 bits, most beyond, and one block
// beyond among the vector lanes or the cell's last blocks: the same gains and
// the same answer whether all fit.
TEST_P(FullResOutputRows, GridGainsMatchThePlainRowAndTellWideOnes) {
  using fullresrows::kCellBlocks;
  using fullresrows::kCells;
  struct Case {
    int bits;       // magnitude of the row-weighted node terms
    int wideBlock;  // -1: none, else the one block whose weight picks a 2^42 term
    bool narrow;
  };
  for (const Case& test : {Case{38, -1, true}, Case{43, -1, false}, Case{38, 7 * kCellBlocks + kCellBlocks - 1, false},
                           Case{38, 3 * kCellBlocks + 50, false}}) {
    std::vector<int64_t> left = m.Table<int64_t>(kCells, test.bits, true);
    std::vector<int64_t> right = m.Table<int64_t>(kCells, test.bits, true);
    std::vector<int32_t> weights(kCellBlocks);
    for (int32_t& w : weights) w = std::uniform_int_distribution<int32_t>(0, fullresrows::kWeightOne)(m.random);
    weights[0] = 0, weights[1] = fullresrows::kWeightOne;
    if (test.wideBlock >= 0) {
      std::fill(weights.begin(), weights.end(), 0);
      weights[test.wideBlock % kCellBlocks] = fullresrows::kWeightOne;
      left[test.wideBlock / kCellBlocks] = (test.wideBlock & 1) ? int64_t(1) << 42 : -(int64_t(1) << 42);
    }
    std::vector<int64_t> a(kBlocks, -1), b(kBlocks, -2);
    const bool fastNarrow = fast.gridGains(left.data(), right.data(), weights.data(), a.data());
    const bool plainNarrow = portable.gridGains(left.data(), right.data(), weights.data(), b.data());
    EXPECT_EQ(a, b) << test.bits << "-bit terms, wide block " << test.wideBlock;
    EXPECT_EQ(plainNarrow, test.narrow);
    EXPECT_EQ(fastNarrow, plainNarrow) << test.bits << "-bit terms, wide block " << test.wideBlock;
  }
}

// Accumulated codes of every value and decoded values of both signs: the
// negative ones clamp to 0 in both builds.
TEST_P(FullResOutputRows, AccumulatedLinearMatchesThePlainRow) {
  const std::vector<int32_t> decode = m.Table<int32_t>(65536, 31, true);
  std::vector<uint16_t> plane = m.Table<uint16_t>(3 * kWidth, 16, false);
  for (int v = 0; v < 65536; v += 64) plane[v / 64] = static_cast<uint16_t>(v | 63);
  const uint16_t* const planes[3] = {&plane[0], &plane[kWidth], &plane[2 * kWidth]};
  CodeRows a, b;
  fast.accumulatedLinear(planes, decode.data(), a.planes);
  portable.accumulatedLinear(planes, decode.data(), b.planes);
  EXPECT_EQ(a.values, b.values);
}

// Random frames through the default matrix and curve, then through random
// matrices and lookups (indices wrap at both ends of the lookup): the same
// linear values.
TEST_P(FullResOutputRows, FrameLinearMatchesThePlainRow) {
  const ColorProcessParams params;
  for (int round = 0; round < 4; ++round) {
    const std::vector<unsigned char> luma = m.Table<unsigned char>(kWidth, 8, false);
    const std::vector<unsigned char> cb = m.Table<unsigned char>(kBlocks, 8, false);
    const std::vector<unsigned char> cr = m.Table<unsigned char>(kBlocks, 8, false);
    const std::vector<int32_t> linear = m.Table<int32_t>(16384, 30, false);
    const std::vector<uint16_t> lookup = m.Table<uint16_t>(16384, 14, false);
    int32_t matrix[3][3];
    for (auto& row : matrix)
      for (int32_t& entry : row) entry = static_cast<int32_t>(m.Signed(15));
    fullresrows::FrameRow row{luma.data(), cb.data(), cr.data(), params.lookup, params.inverseColorMatrix,
                              linear.data()};
    if (round > 0) row.lookup = lookup.data(), row.matrix = matrix;
    CodeRows a, b;
    fast.frameLinear(row, a.planes);
    portable.frameLinear(row, b.planes);
    EXPECT_EQ(a.values, b.values) << "round " << round;
  }
}

// Gains of every size and sign, linear values up to 2^31: negative gains
// clamp to 0, products wrap at 2^64, the index saturates at the table's end
// and where the scaled product would overflow; both scales of the stage.
TEST_P(FullResOutputRows, ShadeCodesMatchThePlainRowWithEveryClamp) {
  const std::vector<uint16_t> encode = m.Table<uint16_t>(1 << 20, 16, false);
  const std::vector<int32_t> curves = m.Table<int32_t>(4 * 65536, 31, true);
  for (const uint64_t scale : {uint64_t(699056), uint64_t(43691)}) {
    for (int round = 0; round < 3; ++round) {
      const std::vector<uint16_t> radius = m.Table<uint16_t>(kBlocks, 16, false);
      const std::vector<int64_t> vignet = m.Table<int64_t>(3 * kBlocks, 31, true);
      const std::vector<int32_t> lin = m.Table<int32_t>(3 * kWidth, 31, false);
      const int32_t* const linPlanes[3] = {&lin[0], &lin[kWidth], &lin[2 * kWidth]};
      const fullresrows::ShadeRow shade{curves.data(), radius.data(), {&vignet[0], &vignet[kBlocks], &vignet[2 * kBlocks]}};
      CodeRows a, b;
      fast.shadeCodes(shade, linPlanes, encode.data(), scale, a.planes);
      portable.shadeCodes(shade, linPlanes, encode.data(), scale, b.planes);
      EXPECT_EQ(a.values, b.values) << "scale " << scale << " round " << round;
    }
  }
}

// Random codes, the largest tone codes among them, and in one round values
// of any 32 bits, whose sums wrap: every byte and nibble of the row pair's Y,
// Cb and Cr the same.
TEST_P(FullResOutputRows, RowPairBytesMatchThePlainWriter) {
  for (const int bits : {16, 32}) {
    CodeRows first, second;
    for (CodeRows* rows : {&first, &second})
      for (int32_t& v : rows->values) v = (m.random() & 7) == 0 ? 65280 : static_cast<int32_t>(m.Unsigned(bits));
    auto write = [&](const fullresrows::RowSteps& steps) {
      std::vector<unsigned char> bytes(3 * kWidth + 3 * kBlocks, 0xa5);
      unsigned char* p = bytes.data();
      const fullresrows::RowPairOut out{{p, p + kWidth},
                                        {p + 2 * kWidth, p + 2 * kWidth + kWidth / 2},
                                        p + 3 * kWidth,
                                        p + 3 * kWidth + kBlocks,
                                        p + 3 * kWidth + 2 * kBlocks,
                                        p + 3 * kWidth + 2 * kBlocks + kBlocks / 2};
      steps.writeRowPair(first.planes, second.planes, out);
      return bytes;
    };
    EXPECT_EQ(write(fast), write(portable)) << bits << "-bit codes";
  }
}

}  // namespace
