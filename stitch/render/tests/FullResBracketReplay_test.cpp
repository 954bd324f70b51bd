// One bracketed lens of a synthetic capture merged twice: at preview size by
// the preview merger, which leaves one record per exposure pair, and at full
// size by the engine replaying those records. The full-size lens image
// (its accumulated tone codes) reduced 2:1 agrees with the merged preview,
// also in the bright region that the brighter exposures clip and exposure 0
// fills.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "stitch/core/LensModel.h"
#include "stitch/output/JpegCodec.h"
#include "stitch/render/FullResMergeEngine.h"
#include "stitch/render/PreviewHdrMerger.h"
#include "stitch/render/tests/FullResMergeInputs.h"
#include "stitch/engine/StitchTables.h"
#include "tests/support/SyntheticCapture.h"

namespace {

using Engine = FullResMergeEngine;
constexpr int kLens = 12;
constexpr int PW = PreviewHdrMerger::kWidth, PH = PreviewHdrMerger::kHeight;
constexpr int kFullResBracketReplayW = Engine::kWidth;
// The bright region, preview pixels from the top left.
constexpr int kBrightX0 = 500, kBrightY0 = 300, kBrightX1 = 1000, kBrightY1 = 700;

struct Comparison {
  double all = 0, bright = 0;
};

// Mean absolute difference, in 8-bit tone units, between the preview's
// merged planes (merge codes, rows bottom-up) taken to tone codes as the
// full-size merge does, and full-size accumulators reduced 2:1, over all
// three channels of the whole picture and of the bright region.
Comparison Compare(const std::vector<uint16_t>& previewTone, const std::vector<uint16_t>& accumulators) {
  Comparison out;
  double n = 0, nb = 0;
  const size_t N = static_cast<size_t>(PW) * PH, FN = static_cast<size_t>(Engine::kPixels);
  for (int l = 0; l < PH; ++l) {
    const int y = PH - 1 - l;
    const bool inBright = y >= kBrightY0 + 8 && y < kBrightY1 - 8;
    for (int x = 0; x < PW; ++x) {
      for (int c = 0; c < 3; ++c) {
        double full = 0;
        for (int dy = 0; dy < 2; ++dy)
          for (int dx = 0; dx < 2; ++dx)
            full += accumulators[c * FN + (2 * static_cast<size_t>(l) + dy) * kFullResBracketReplayW + 2 * x + dx];
        const double d = std::fabs(full / 4 - previewTone[c * N + static_cast<size_t>(l) * PW + x]) / 256;
        out.all += d;
        n += 1;
        if (inBright && x >= kBrightX0 + 8 && x < kBrightX1 - 8) {
          out.bright += d;
          nb += 1;
        }
      }
    }
  }
  out.all /= n;
  out.bright /= nb;
  return out;
}

TEST(FullResBracketReplay, FullSizeLensAgreesWithItsMergedPreview) {
  testsupport::SyntheticOptions options;
  options.exposures = 3;
  options.lenses = {kLens};
  options.brightRegion = {kBrightX0, kBrightY0, kBrightX1, kBrightY1, 4.0};
  options.mover.x = 1200;
  options.mover.y = 800;
  options.mover.stepX = 6;
  options.mover.radius = 40;
  testsupport::SyntheticCapture capture;
  std::string error;
  ASSERT_TRUE(testsupport::MakeSyntheticCapture(options, &capture, &error)) << error;
  testsupport::OriCapture& ori = capture.capture;

  StitchTables::Free();
  const int mergeMode = 1;
  LensModel::Reset(options.lensType, mergeMode);
  StitchTables::Instance()->BuildColourCurves(25, mergeMode, 1, ori.vignets.data(), options.lensType, 1.25);

  // The preview merge in the worker's order: 1 (reference), 2, 0.
  std::unique_ptr<Engine> engine(new Engine());
  engine->SetMergeThreshold(900);
  engine->mergeMode = mergeMode;
  std::unique_ptr<PreviewHdrMerger> merger(new PreviewHdrMerger());
  merger->SetMergeThreshold(900);
  std::vector<unsigned char> bgr(static_cast<size_t>(PW) * PH * 3), yuv(bgr.size());
  std::vector<unsigned char> record(PreviewHdrMerger::MergeParamsSize());
  for (int step = 0; step < 3; ++step) {
    const int e = step == 0 ? 1 : (step == 1 ? 2 : 0);
    const testsupport::Bytes& jpeg = ori.Frame(1, kLens, e);
    ASSERT_EQ(DecodeJpgBuf(bgr.data(), yuv.data(), jpeg.data(), static_cast<int>(jpeg.size()), PW, PH, 1, yuv.size()),
              kJpgDecoded420);
    if (step == 0) {
      merger->AddReference(bgr.data(), kLens);
      continue;
    }
    if (step == 1)
      merger->AddExposureAbove(bgr.data(), kLens, 2, mergeMode);
    else
      merger->AddExposureBelow(bgr.data(), kLens, 2, mergeMode);
    merger->ExportMergeParams(record.data());
    engine->StoreMergeParams(record.data(), step - 1, kLens);
  }
  // The merged planes in tone codes: linear light at the darkest
  // exposure's scale through the job's tone table.
  const double p = 0.3, black = 3.5, K = std::pow(black, p) - 1e-9, E = 2040.0 / (std::pow(255.0, p) - K);
  const uint16_t* toneEncode = StitchTables::Instance()->toneEncode;
  const size_t N = static_cast<size_t>(PW) * PH;
  std::vector<uint16_t> previewTone(3 * N);
  for (int c = 0; c < 3; ++c)
    for (size_t i = 0; i < N; ++i) {
      const double lin = std::max(std::pow(merger->ReferencePlane(c)[i] / E + K, 1 / p), black) - black;
      previewTone[c * N + i] = toneEncode[static_cast<int>(std::min(lin / 16, 255.0) * 4096 + 0.5)];
    }
  merger.reset();

  // The full-size merge (exposures 2, 1, 0) with the preview's records,
  // and once more with neutral records (no shift, identity tone tables,
  // every cell ordinary): what a merge that measured nothing would give.
  std::vector<unsigned char> image(Engine::kImageSize), frame(Engine::kFrameSize);
  std::vector<uint16_t> merged[2];
  std::unique_ptr<Engine> neutral(new Engine());
  neutral->mergeMode = mergeMode;
  const std::vector<unsigned char> plain = testrecords::NeutralRecord(0);
  for (int pair = 0; pair < 2; ++pair) neutral->StoreMergeParams(plain.data(), pair, kLens);
  Engine* engines[2] = {engine.get(), neutral.get()};
  for (int k = 0; k < 2; ++k) {
    engines[k]->output = image.data();
    for (int e = 2; e >= 0; --e) {
      const testsupport::Bytes& jpeg = ori.Frame(2, kLens, e);
      ASSERT_EQ(DecodeJpgBuf(nullptr, frame.data(), jpeg.data(), static_cast<int>(jpeg.size()), Engine::kWidth,
                             Engine::kHeight, 1, frame.size()),
                kJpgDecoded420);
      const int result = e == 2 ? engines[k]->AddReference3(frame.data(), kLens)
                                : (e == 1 ? engines[k]->AddSecond3(frame.data(), kLens)
                                          : engines[k]->AddLast3(frame.data(), kLens));
      ASSERT_EQ(result, Engine::kMerged) << e;
    }
    merged[k].assign(engines[k]->Accumulator(0), engines[k]->Accumulator(0) + 3 * static_cast<size_t>(Engine::kPixels));
  }
  StitchTables::Free();

  const Comparison replayed = Compare(previewTone, merged[0]);
  const Comparison unmeasured = Compare(previewTone, merged[1]);
  std::printf("mean difference to the merged preview (8-bit tone units): replayed %.2f (bright region %.2f), "
              "neutral records %.2f (bright region %.2f)\n",
              replayed.all, replayed.bright, unmeasured.all, unmeasured.bright);
  EXPECT_LT(replayed.all, 2.5);
  EXPECT_LT(replayed.bright, 5.0);
  EXPECT_GT(unmeasured.all, replayed.all + 5.0);
}

}  // namespace
