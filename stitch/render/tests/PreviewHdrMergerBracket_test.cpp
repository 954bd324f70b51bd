// Bracket merges of generated lenses: three and six exposures of a textured
// scene with a bright window that the middle exposure cannot hold and a dark
// disc that moves between the brackets, merged as the preview workers do and
// compared with the lens's linear-radiance ground truth through the job's
// output stage.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "stitch/core/ColorProcessParams.h"
#include "stitch/output/JpegCodec.h"
#include "stitch/render/PreviewHdrMerger.h"
#include "stitch/engine/StitchTables.h"
#include "tests/support/PreviewOutput.h"
#include "tests/support/SyntheticCapture.h"

namespace {

// The pixel count sizes every buffer here: 3 * pixels bytes hold either one interleaved BGR frame
// or the three output planes one after another.
constexpr int kPreviewHdrMergerBracketW = PreviewHdrMerger::kWidth, kPreviewHdrMergerBracketH = PreviewHdrMerger::kHeight, kPreviewHdrMergerBracketN = PreviewHdrMerger::kPixels;
constexpr int kPreviewHdrMergerBracketLens = 10;
constexpr int kBase = 4096;  // every bracket value is an exact shutter-times-gain product
// The window (picture pixels from the top left) and the mover.
constexpr int kWinX0 = 300, kWinY0 = 260, kWinX1 = 700, kWinY1 = 560;
// Exposure e sees the disc centred at x = 1000 + 24 * e, so the discs of neighbouring exposures
// overlap (radius 40) and the places of exposures 0 and 5 lie 120 pixels apart.
constexpr double kMoverX = 1000, kMoverY = 800, kMoverStep = 24, kMoverRadius = 40;

struct BracketCase {
  int mergeMode;
  int exposures;
  std::vector<int> brackets;  // empty: the generator's ladder
};

struct Generated {
  testsupport::SyntheticCapture capture;
  std::vector<std::vector<uint8_t>> frames;  // decoded BGR, bottom-up, per exposure
};

// Fills `out` with the capture and its decoded frames. On failure it returns false with the reason
// in `error`, and `out` may be partly filled.
bool Generate(const BracketCase& k, Generated* out, std::string* error) {
  testsupport::SyntheticOptions options;
  options.exposures = k.exposures;
  options.brackets = k.brackets;
  options.baseExposure = kBase;
  options.lenses = {kPreviewHdrMergerBracketLens};
  options.fullSize = false;
  // The fixture builds its calibration records with vignetting off as well; the two must agree, or
  // the colour curves would correct a falloff the frames do not have.
  options.vignetting = false;
  options.cameraResponse = true;
  // The test takes its ground truth from this radiance, so it has to be kept along with the JPEG
  // frames.
  options.keepLensRadiance = true;
  options.threads = 2;
  options.brightRegion = {kWinX0, kWinY0, kWinX1, kWinY1, 4.0};
  options.mover.x = kMoverX;
  options.mover.y = kMoverY;
  options.mover.stepX = kMoverStep;
  options.mover.radius = kMoverRadius;
  if (!testsupport::MakeSyntheticCapture(options, &out->capture, error)) return false;
  std::vector<uint8_t> yuv(size_t(3) * kPreviewHdrMergerBracketN);
  out->frames.assign(k.exposures, std::vector<uint8_t>(size_t(3) * kPreviewHdrMergerBracketN));
  for (int e = 0; e < k.exposures; ++e) {
    const testsupport::Bytes& jpeg = out->capture.capture.Frame(1, kPreviewHdrMergerBracketLens, e);
    // The yuv buffer is scratch space shared by all exposures; its size is passed along as the
    // limit for the decoder. A negative result means the decode failed.
    if (DecodeJpgBuf(out->frames[e].data(), yuv.data(), jpeg.data(), int(jpeg.size()), kPreviewHdrMergerBracketW, kPreviewHdrMergerBracketH, 1, yuv.size()) < 0) {
      *error = "decode of exposure " + std::to_string(e);
      return false;
    }
  }
  return true;
}

struct Errors {
  double median = 0, p95 = 0;
  int count = 0;
};

// Takes the list by value because it sorts it. The median is the upper middle entry for even
// counts, and p95 is the entry at 95 percent of the count: of 200 errors, entries 100 and 190. An
// empty list gives zeros with count 0.
Errors Summarise(std::vector<int> e) {
  Errors s;
  s.count = int(e.size());
  if (e.empty()) return s;
  std::sort(e.begin(), e.end());
  s.median = e[e.size() / 2];
  s.p95 = e[e.size() * 95 / 100];
  return s;
}

// Population deviation (divided by n), used as a measure of how much texture an area shows.
double StdDev(const std::vector<double>& v) {
  if (v.empty()) return 0;
  double mean = 0, sq = 0;
  for (double x : v) mean += x;
  mean /= double(v.size());
  for (double x : v) sq += (x - mean) * (x - mean);
  return std::sqrt(sq / double(v.size()));
}

// The calibration records do not depend on the merge mode, so they are made once for the suite;
// the colour curves do, so each case rebuilds them.
class PreviewHdrMergerBracket : public ::testing::TestWithParam<BracketCase> {
protected:
  static void SetUpTestSuite() {
    testsupport::SyntheticOptions options;
    options.vignetting = false;
    std::vector<TagCameraConfInfo> lenses;
    std::vector<TagCameraVignetInfo> vignets;
    std::string error;
    ASSERT_TRUE(testsupport::MakeCalibrationRecords(options, &lenses, &vignets, &error)) << error;
    records_ = vignets;
  }
  static void TearDownTestSuite() { StitchTables::Free(); }
  static std::vector<TagCameraVignetInfo> records_;
};
std::vector<TagCameraVignetInfo> PreviewHdrMergerBracket::records_;

TEST_P(PreviewHdrMergerBracket, MergeFollowsTheRadianceAndStoresARecordPerPair) {
  const BracketCase& k = GetParam();
  StitchTables::Free();
  // The build works on a copy, so the shared records stay as they were for the next case.
  std::vector<TagCameraVignetInfo> vignets = records_;
  StitchTables::Instance()->BuildColourCurves(25, k.mergeMode, 1, vignets.data(), 10, 0.0);

  Generated g;
  std::string error;
  ASSERT_TRUE(Generate(k, &g, &error)) << error;
  const testsupport::SyntheticTruth& truth = g.capture.truth;
  const std::vector<float>& radiance = g.capture.lensRadiance[kPreviewHdrMergerBracketLens];
  ASSERT_EQ(radiance.size(), size_t(3) * kPreviewHdrMergerBracketN);

  // The merge, as a preview worker runs it.
  PreviewHdrMerger merger;
  merger.SetMergeThreshold(900);
  const bool six = k.exposures == 6;
  // The middle exposure is the reference, then come the brighter ones going up and the darker ones
  // going down: 3, 4, 5, 2, 1, 0 for six, and 1, 2, 0 for three, where the loop ends before the
  // last three entries.
  const int order[6] = {six ? 3 : 1, six ? 4 : 2, six ? 5 : 0, 2, 1, 0};
  std::vector<std::vector<uint8_t>> records(k.exposures - 1, std::vector<uint8_t>(PreviewHdrMerger::MergeParamsSize()));
  merger.AddReference(g.frames[order[0]].data(), kPreviewHdrMergerBracketLens);
  for (int step = 1; step < k.exposures; ++step) {
    const uint8_t* frame = g.frames[order[step]].data();
    if (!six) {
      if (step == 1)
        merger.AddExposureAbove(frame, kPreviewHdrMergerBracketLens, 2, k.mergeMode);
      else
        merger.AddExposureBelow(frame, kPreviewHdrMergerBracketLens, 2, k.mergeMode);
    } else if (step <= 2) {
      merger.AddExposureAbove(frame, kPreviewHdrMergerBracketLens, step, k.mergeMode);
    } else {
      // Steps 3, 4 and 5 bring exposures 2, 1 and 0. Their kinds are 1, 2, 3 in mode 3 and 1, 3, 5
      // in mode 5.
      const int kinds[3] = {1, k.mergeMode >= 4 ? 3 : 2, k.mergeMode >= 4 ? 5 : 3};
      merger.AddExposureBelow(frame, kPreviewHdrMergerBracketLens, kinds[step - 3], k.mergeMode);
    }
    // Exported straight after each merge, so that record step - 1 describes the exposure just
    // added and not a later one.
    merger.ExportMergeParams(records[step - 1].data());
  }
  std::vector<uint8_t> image(size_t(3) * kPreviewHdrMergerBracketN);
  merger.WriteMerged(image.data(), k.mergeMode, kPreviewHdrMergerBracketLens);

  // Records of pairs 0 .. exposures - 2: the aligner's part, six tone tables
  // and the cell bytes of the pass. Pairs that met the window replaced cells.
  int replacingPairs = 0;
  for (size_t pair = 0; pair < records.size(); ++pair) {
    const uint8_t* r = records[pair].data();
    // Copied out because a byte buffer need not be aligned for doubles.
    double block[120];
    std::memcpy(block, r, sizeof block);
    for (double v : block) ASSERT_TRUE(std::isfinite(v) && std::fabs(v - 12) < 6) << "pair " << pair << " " << v;
    // The cell bytes follow the first two parts: 1520 + 196608 = 198128.
    const uint8_t* cells = r + 198128;
    int replaced = 0;
    for (int i = 0; i < 127720; ++i) {
      ASSERT_TRUE(cells[i] == 0 || cells[i] == 68 || cells[i] == 136) << i;
      replaced += cells[i] == 136;
    }
    replacingPairs += replaced > 0;
    std::printf("pair %zu: %d replaced cells\n", pair, replaced);
    // Compares only the parts ahead of the cells. Two equal neighbours would mean that a pass
    // exported the state of the one before.
    if (pair + 1 < records.size()) {
      EXPECT_NE(std::memcmp(r, records[pair + 1].data(), 1520 + 196608), 0);
    }
  }
  EXPECT_GE(replacingPairs, 2);

  // Expected output: the truth as the camera records it (its colour matrix
  // clips light outside its gamut), taken from the brightest exposure that
  // holds the pixel, on the merged scale (the darkest exposure's light):
  // y = recorded light of exposure e * scale(brightest) / scale(e) * (255 - b) / d.
  const ColorProcessParams params;
  const double b = params.secondFactor;
  const int brightest = six ? 5 : 2, darkest = 0;
  // The divisor brings the brightest exposure's scale down to the darkest one's. In mode 5 the
  // ladder runs from 4096 / 32 = 128 to 4 * 4096 = 16384, a ratio of 128.
  const int d = k.mergeMode < 2 ? 16 : (k.mergeMode < 4 ? 32 : 128);
  const double darkScale = truth.exposureScale[darkest];
  // mx is the inverse colour matrix with 16384 as 1.0; f becomes its inverse, the direction from
  // scene light to camera values.
  double mx[3][3], f[3][3];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) mx[i][j] = params.inverseColorMatrix[i][j] / 16384.0;
  const double det = mx[0][0] * (mx[1][1] * mx[2][2] - mx[1][2] * mx[2][1]) -
                     mx[0][1] * (mx[1][0] * mx[2][2] - mx[1][2] * mx[2][0]) + mx[0][2] * (mx[1][0] * mx[2][1] - mx[1][1] * mx[2][0]);
  // Inverse by cofactors. The cyclic indices (j + 1) % 3 and (j + 2) % 3 already carry the
  // alternating signs, so no separate sign factor is needed.
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      f[i][j] = (mx[(j + 1) % 3][(i + 1) % 3] * mx[(j + 2) % 3][(i + 2) % 3] -
                 mx[(j + 1) % 3][(i + 2) % 3] * mx[(j + 2) % 3][(i + 1) % 3]) / det;
  auto recorded = [&](const double rgb[3], double out[3]) {
    // Walks down from the brightest exposure until no channel exceeds 0.95: if the largest channel
    // gives 1.2 in exposure 5 and 0.6 in exposure 4, e becomes 4. The darkest exposure is taken
    // whatever it holds.
    int e = brightest;
    auto light = [&](int x, int c) { return rgb[c] * truth.exposureScale[x]; };
    while (e > darkest && std::max({light(e, 0), light(e, 1), light(e, 2)}) > 0.95) --e;
    double v[3], cam[3];
    // Light 0 maps to 16 * b and light 1 to 16 * 255 = 4080, the upper clip of the next line. The
    // limit of 1.0 matters only when the walk ended at the darkest exposure.
    for (int c = 0; c < 3; ++c) v[c] = 16 * (b + std::min(light(e, c), 1.0) * (255 - b));
    for (int i = 0; i < 3; ++i) cam[i] = std::min(std::max(f[i][0] * v[0] + f[i][1] * v[1] + f[i][2] * v[2], 0.0), 4080.0);
    // Where the camera values were not clipped, mx undoes f and the result is rgb *
    // scale(brightest) * (255 - b) / d, the same for every e. Only clipped colours differ from the
    // plain truth.
    for (int i = 0; i < 3; ++i) {
      const double back = (mx[i][0] * cam[0] + mx[i][1] * cam[1] + mx[i][2] * cam[2]) / 16;
      out[i] = std::max(back - b, 0.0) * truth.exposureScale[brightest] / truth.exposureScale[e] / d;
    }
  };
  // Tests the pixel's centre against the disc of exposure e. A negative grow keeps clear of the
  // rim from inside (-4 gives radius 36), a positive one from outside (6 gives 46).
  auto inMover = [&](double x, double y, int e, double grow) {
    const double dx = x + 0.5 - (kMoverX + e * kMoverStep), dy = y + 0.5 - kMoverY;
    return dx * dx + dy * dy < (kMoverRadius + grow) * (kMoverRadius + grow);
  };
  auto nearAnyMover = [&](int x, int y, double grow) {
    for (int e = 0; e < k.exposures; ++e)
      if (inMover(x, y, e, grow)) return true;
    return false;
  };
  // Turns a truth pixel into the output byte. The truth is RGB from the top row down while the
  // output has blue first and the bottom row first, hence 2 - c and the flipped row; the light
  // goes in as 16.16 fixed point, rounded.
  auto expected = [&](int x, int y, int c, const double rgb[3]) {
    double lin[3];
    recorded(rgb, lin);
    return testsupport::PreviewOutputByte(kPreviewHdrMergerBracketLens, kPreviewHdrMergerBracketH - 1 - y, x, c, int64_t(lin[2 - c] * 65536 + 0.5));
  };
  auto got = [&](int x, int y, int c) { return int(image[size_t(c) * kPreviewHdrMergerBracketN + size_t(kPreviewHdrMergerBracketH - 1 - y) * kPreviewHdrMergerBracketW + x]); };

  // The disc shows where one exposure saw it (the brightest one that the
  // merge kept there): the place whose disc matches best.
  const double moverRgb[3] = {0.05, 0.05, 0.05};
  int shown = 0;
  double shownError = 1e9;
  // Averages the green error over each exposure's disc core. Overlapping discs match in part at
  // neighbouring places too, so the lowest mean decides, and a tie keeps the darker exposure.
  for (int e = 0; e < k.exposures; ++e) {
    double sum = 0;
    int n = 0;
    for (int y = int(kMoverY - kMoverRadius); y <= int(kMoverY + kMoverRadius); ++y)
      for (int x = int(kMoverX + e * kMoverStep - kMoverRadius); x <= int(kMoverX + e * kMoverStep + kMoverRadius); ++x)
        if (inMover(x, y, e, -4)) {
          sum += std::abs(got(x, y, 1) - expected(x, y, 1, moverRgb));
          ++n;
        }
    if (n > 0 && sum / n < shownError) {
      shownError = sum / n;
      shown = e;
    }
  }

  std::vector<int> scene, window, moverErr, ghostErr;
  std::vector<double> windowTruth, windowGot;
  int referenceWhite = 0, windowPixels = 0;
  const std::vector<uint8_t>& reference = g.frames[six ? 3 : 1];
  // Every second pixel in both directions is enough for the statistics; a border of 24 rows and 32
  // columns is left out.
  for (int y = 24; y < kPreviewHdrMergerBracketH - 24; y += 2) {
    for (int x = 32; x < kPreviewHdrMergerBracketW - 32; x += 2) {
      const float* p = &radiance[(size_t(y) * kPreviewHdrMergerBracketW + x) * 3];
      double rgb[3] = {p[0], p[1], p[2]};
      // Light the darkest exposure cannot hold has no truth to compare with.
      if (std::max({rgb[0], rgb[1], rgb[2]}) * darkScale > 0.9) continue;
      // Shrunk by 8 pixels on each side, so the window's statistics hold no edge pixels. Those
      // count as scene.
      const bool win = x >= kWinX0 + 8 && x < kWinX1 - 8 && y >= kWinY0 + 8 && y < kWinY1 - 8;
      // Pixels near any disc stay out of the scene and window lists. The ring between radius 36
      // and 46 around the shown disc goes into no list, since its edge may be blended.
      if (nearAnyMover(x, y, 6)) {
        // Where the other exposures saw the disc the background shows.
        if (inMover(x, y, shown, -4))
          moverErr.push_back(std::abs(got(x, y, 1) - expected(x, y, 1, moverRgb)));
        else if (!inMover(x, y, shown, 6))
          ghostErr.push_back(std::abs(got(x, y, 1) - expected(x, y, 1, rgb)));
        continue;
      }
      for (int c = 0; c < 3; ++c) (win ? window : scene).push_back(std::abs(got(x, y, c) - expected(x, y, c, rgb)));
      if (win) {
        ++windowPixels;
        // The decoded frame is bottom-up BGR, so the row is flipped and + 1 picks green.
        referenceWhite += reference[(size_t(kPreviewHdrMergerBracketH - 1 - y) * kPreviewHdrMergerBracketW + x) * 3 + 1] >= 250;
        windowTruth.push_back(expected(x, y, 1, rgb));
        windowGot.push_back(got(x, y, 1));
      }
    }
  }
  const Errors s = Summarise(scene), w = Summarise(window), m = Summarise(moverErr), gh = Summarise(ghostErr);
  std::printf("merge mode %d, %d exposures: |output - truth| in levels: scene median %.0f p95 %.0f (%d); window "
              "median %.0f p95 %.0f (%d), reference white %.1f%%, texture %.1f vs %.1f; mover (exposure %d's place) median %.0f (%d); "
              "where it moved from median %.0f p95 %.0f (%d)\n",
              k.mergeMode, k.exposures, s.median, s.p95, s.count, w.median, w.p95, w.count,
              100.0 * referenceWhite / std::max(windowPixels, 1), StdDev(windowGot), StdDev(windowTruth), shown, m.median,
              m.count, gh.median, gh.p95, gh.count);
  EXPECT_LE(s.median, 2);
  EXPECT_LE(s.p95, 14);
  // The window: flat white in much of the reference, textured in the merge.
  EXPECT_GT(referenceWhite, windowPixels / 3);
  EXPECT_LE(w.median, 3);
  EXPECT_LE(w.p95, 24);
  // A small median error alone could hide a smoothed window, so the merge must also keep more than
  // 80 percent of the truth's spread.
  EXPECT_GT(StdDev(windowGot), 0.8 * StdDev(windowTruth));
  // The mover once, at one place, and the background where it moved from.
  EXPECT_LE(m.median, 4);
  EXPECT_LE(gh.median, 5);
  EXPECT_LE(gh.p95, 12);
}

// The explicit ladder of mode 5 is 128, 512, 2048, 4096, 8192, 16384, which puts the base exposure
// at index 3, the reference.
INSTANTIATE_TEST_SUITE_P(Modes, PreviewHdrMergerBracket,
                         ::testing::Values(BracketCase{1, 3, {}}, BracketCase{3, 6, {}},
                                           BracketCase{5, 6, {kBase / 32, kBase / 8, kBase / 2, kBase, 2 * kBase,
                                                              4 * kBase}}),
                         [](const ::testing::TestParamInfo<BracketCase>& info) {
                           // The mode alone names the test, so each case needs a merge mode of its
                           // own.
                           return "Mode" + std::to_string(info.param.mergeMode);
                         });

}  // namespace
