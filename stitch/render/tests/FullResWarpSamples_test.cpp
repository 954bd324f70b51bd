#include "stitch/render/FullResWarpSamples.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ostream>
#include <vector>

#include "stitch/render/FullResMergeEngine.h"

namespace {

constexpr int kFullResWarpSamplesW = FullResMergeEngine::kWidth, kFullResWarpSamplesH = FullResMergeEngine::kHeight;

struct Random {
  uint64_t state = 0x4981;
  uint64_t Next() {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return state >> 16;
  }
  int Below(int n) { return static_cast<int>(Next() % static_cast<uint64_t>(n)); }
  int Between(int lo, int hi) { return lo + Below(hi - lo + 1); }
};

using Block = std::vector<int32_t>;

// Every vector build the processor runs, each compared with the plain
// steps; the build is asked for when the test runs, after start-up.
struct FullResWarpSamplesVectorBuild {
  const char* name;
  const fullreswarp::SampleSteps* (*steps)();
};
void PrintTo(const FullResWarpSamplesVectorBuild& build, std::ostream* out) { *out << build.name; }

class FullResWarpSamples : public ::testing::TestWithParam<FullResWarpSamplesVectorBuild> {
protected:
  void SetUp() override {
    if (!GetParam().steps()) GTEST_SKIP() << "no " << GetParam().name << " on this processor";
    // Exactly one frame, so that a read past its end is caught; random bytes
    // with stretches of 0 and 255 (the chroma and index extremes).
    frame_.resize(FullResMergeEngine::kFrameSize);
    for (size_t at = 0; at + 8 <= frame_.size(); at += 8) {
      const uint64_t bits = random_.Next() * 0x9e3779b97f4a7c15ull;
      std::memcpy(&frame_[at], &bits, 8);
    }
    for (int k = 0; k < 2000; ++k)
      std::memset(&frame_[static_cast<size_t>(random_.Below(FullResMergeEngine::kFrameSize - 64))],
                  (k & 1) ? 255 : 0, static_cast<size_t>(random_.Between(1, 64)));
  }
  // Round 0: the default curve and matrix; later rounds random lookups and
  // matrices small enough that the plain sums stay within 32 bits.
  void Colours(int round) {
    colour_ = ColorProcessParams();
    if (round == 0) return;
    for (uint16_t& entry : colour_.lookup) entry = static_cast<uint16_t>(random_.Next());
    for (auto& row : colour_.inverseColorMatrix)
      for (int32_t& m : row) m = random_.Between(-8191, 8191);
  }
  Block Shifted(const fullreswarp::SampleSteps& steps, int ix, int iy, int64_t fx, int64_t fy) {
    Block out(3 * 64, -7);
    steps.shifted(frame_.data(), colour_, ix, iy, fx, fy, reinterpret_cast<int32_t(*)[64]>(out.data()));
    return out;
  }
  Block Direct(const fullreswarp::SampleSteps& steps, int X, int Y) {
    Block out(3 * 64, -7);
    steps.direct(frame_.data(), colour_, X, Y, reinterpret_cast<int32_t(*)[64]>(out.data()));
    return out;
  }

  Random random_;
  std::vector<unsigned char> frame_;
  ColorProcessParams colour_;
  const fullreswarp::SampleSteps& fast_ = GetParam().steps() ? *GetParam().steps() : fullreswarp::PortableSamples();
  const fullreswarp::SampleSteps& portable_ = fullreswarp::PortableSamples();
};

INSTANTIATE_TEST_SUITE_P(Builds, FullResWarpSamples,
                         ::testing::Values(FullResWarpSamplesVectorBuild{"AVX2", fullreswarp::Avx2Samples},
                                           FullResWarpSamplesVectorBuild{"AVX512", fullreswarp::Avx512Samples}),
                         [](const ::testing::TestParamInfo<FullResWarpSamplesVectorBuild>& info) { return info.param.name; });

// Every reachable corner and edge of the frame (both column parities) and
// random positions, with fractions in 0..32 (the 32-bit lanes) and outside it
// (the extrapolating weights of clamped cells): the same 192 values.
TEST_P(FullResWarpSamples, ShiftedMatchesThePlainSteps) {
  const int edgeX[] = {0, 1, 2, kFullResWarpSamplesW - 11, kFullResWarpSamplesW - 10, kFullResWarpSamplesW - 9};
  const int edgeY[] = {0, 1, 2, kFullResWarpSamplesH - 11, kFullResWarpSamplesH - 10, kFullResWarpSamplesH - 9};
  const int64_t far[] = {-1, 33, -40, 70, -300000, 16777216};
  for (int round = 0; round < 3; ++round) {
    Colours(round);
    for (int i = 0; i < 600; ++i) {
      const bool edge = i < 144;
      const int ix = edge ? edgeX[i % 6] : random_.Between(0, kFullResWarpSamplesW - 9);
      const int iy = edge ? edgeY[(i / 6) % 6] : random_.Between(0, kFullResWarpSamplesH - 9);
      int64_t fx = i % 5 == 0 ? 32 * (i & 1) : random_.Between(0, 32);
      int64_t fy = i % 7 == 0 ? 32 * ((i >> 1) & 1) : random_.Between(0, 32);
      if (i % 11 == 3) fx = far[random_.Below(6)];
      if (i % 13 == 4) fy = far[random_.Below(6)];
      ASSERT_EQ(Shifted(fast_, ix, iy, fx, fy), Shifted(portable_, ix, iy, fx, fy))
          << "round " << round << " at (" << ix << ", " << iy << ") fractions (" << fx << ", " << fy << ")";
    }
  }
}

// The unshifted exposure at the corners, edges and random cells.
TEST_P(FullResWarpSamples, DirectMatchesThePlainSteps) {
  const int edgeX[] = {0, 8, kFullResWarpSamplesW - 16, kFullResWarpSamplesW - 8};
  const int edgeY[] = {0, 1, kFullResWarpSamplesH - 9, kFullResWarpSamplesH - 8};
  for (int round = 0; round < 3; ++round) {
    Colours(round);
    for (int i = 0; i < 400; ++i) {
      const bool edge = i < 16;
      const int X = edge ? edgeX[i % 4] : 8 * random_.Between(0, kFullResWarpSamplesW / 8 - 1);
      const int Y = edge ? edgeY[i / 4] : random_.Between(0, kFullResWarpSamplesH - 8);
      ASSERT_EQ(Direct(fast_, X, Y), Direct(portable_, X, Y)) << "round " << round << " at (" << X << ", " << Y << ")";
    }
  }
}

// Cell values of every magnitude and sign below 2^30 (indices wrap at both ends of the
// tables), odd and even entries, shifts of both signs and beyond a table:
// the same 64 values through one table and through two.
TEST_P(FullResWarpSamples, TablesMatchThePlainSteps) {
  std::vector<uint16_t> first(16384), second(16384);
  for (uint16_t& entry : first) entry = static_cast<uint16_t>(random_.Next());
  for (uint16_t& entry : second) entry = static_cast<uint16_t>(random_.Next());
  const int32_t edges[] = {-1024, -1025, 15359, 15360, 0, -1, -(1 << 30), (1 << 30) - 1};
  const int shifts[] = {1024, 0, -70000, 70000, 1023, -1};
  for (int round = 0; round < 60; ++round) {
    Block values(64);
    for (int k = 0; k < 64; ++k) {
      const int32_t magnitude = static_cast<int32_t>(random_.Next() & ((uint64_t(1) << random_.Between(0, 30)) - 1));
      values[k] = round < 8 && k % 3 == 0 ? edges[(k / 3 + round) % 8] : (random_.Next() & 1) ? magnitude : -magnitude;
    }
    Block a = values, b = values;
    fast_.oneTable(first.data(), a.data());
    portable_.oneTable(first.data(), b.data());
    ASSERT_EQ(a, b) << "one table, round " << round;
    const int shift = round < 6 ? shifts[round] : random_.Between(-40000, 40000);
    a = values, b = values;
    fast_.twoTables(first.data(), second.data(), shift, a.data());
    portable_.twoTables(first.data(), second.data(), shift, b.data());
    ASSERT_EQ(a, b) << "two tables, round " << round << " shift " << shift;
  }
}

// Weights of the cross-fade (fifths and their complements, whose products
// with some values land next to the rounding's half steps) and of any size
// within 0..1, values of every magnitude and sign below 2^30: the same 192
// values.
TEST_P(FullResWarpSamples, WeighMatchesThePlainStep) {
  for (int round = 0; round < 200; ++round) {
    double weight[64];
    for (int i = 0; i < 64; ++i) {
      const double fifth = 0.2 * random_.Between(1, 5);
      weight[i] = round % 3 == 2 ? static_cast<double>(random_.Next()) / (uint64_t(1) << 48)
                                 : (round & 1) ? 1 - fifth : fifth;
    }
    Block values(3 * 64);
    for (int32_t& v : values) {
      const int32_t magnitude = static_cast<int32_t>(random_.Next() & ((uint64_t(1) << random_.Between(0, 30)) - 1));
      v = (random_.Next() & 1) ? magnitude : -magnitude;
    }
    Block a = values, b = values;
    fast_.weigh(weight, reinterpret_cast<int32_t(*)[64]>(a.data()));
    portable_.weigh(weight, reinterpret_cast<int32_t(*)[64]>(b.data()));
    ASSERT_EQ(a, b) << "round " << round;
  }
}

}  // namespace
