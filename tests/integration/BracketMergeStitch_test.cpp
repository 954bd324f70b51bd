// Whole stitches of bracketed synthetic captures whose scene holds a
// textured area brighter than white and a small disc that moves between the
// brackets. The merged stitch (hdr_sel 10 or more) is set against single-
// exposure stitches of the same capture: it keeps the bright area's detail
// where the single exposure clips it, its full-size mosaic is closer to the
// scene's light (tone-mapped so that the bright area keeps its detail,
// WS-PSNR after a global tone fit) than any single exposure, and the disc
// shows whole at one of its places and nowhere else (no ghost).
//
// The panoramas are drawn at 8,192 x 4,096 (the smallest size the container
// reader takes) and measured at 2,048 x 1,024: every stage, the
// full-resolution bracket merge of every lens among them, runs as in a
// full-size stitch.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "stitch/core/JobTestHooks.h"
#include "stitch/core/StitchContext.h"
#include "stitch/job/LumiskApi.h"
#include "stitch/output/PanoFileReading.h"
#include "tests/integration/StitchJobHarness.h"
#include "tests/support/CaptureFixtures.h"
#include "tests/support/PanoramaScore.h"
#include "tests/support/StitchableCapture.h"

namespace {

using namespace stitchtest;
using testsupport::Picture;

// The bright area (radians) and the mover: a green disc on the grey scene,
// one disc diameter and a half further in longitude at every bracket.
constexpr double kAreaLon0 = 0.4, kAreaLon1 = 1.0, kAreaPolar0 = 1.25, kAreaPolar1 = 1.75;
constexpr double kMoverLon = -0.75, kMoverPolar = 1.5, kMoverStep = 0.12, kMoverRadius = 0.04;

testsupport::SyntheticOptions BracketOptions(int exposures, double areaGain) {
  testsupport::SyntheticOptions options;
  options.exposures = exposures;
  options.neutralGrey = true;
  options.brightArea = {kAreaLon0, kAreaLon1, kAreaPolar0, kAreaPolar1, areaGain};
  testsupport::SyntheticSceneMover& m = options.sceneMover;
  m.lon = kMoverLon;
  m.polar = kMoverPolar;
  m.stepLon = kMoverStep;
  m.radius = kMoverRadius;
  m.radiance[0] = 0.02;
  m.radiance[1] = 0.15;
  m.radiance[2] = 0.02;
  return options;
}

// What one stitch shows.
struct Outcome {
  double psnr = 0;        // WS-PSNR of the mosaic against the tone-mapped scene, after the tone fit
  double areaDetail = 0;  // correlation of the mosaic's luma with the scene's inside the bright area
  double areaClipped = 0;  // share of the bright area at luma 250 or more
  std::vector<double> moverShare;  // per bracket, share of the disc's place that shows the disc
  // Per measured pixel: the mosaic's and the scene's luma, and whether it
  // lies inside the bright area.
  std::vector<float> luma, sceneLuma;
  std::vector<uint8_t> inArea;
};

double Luma(const uint8_t* bgr) { return 0.114 * bgr[0] + 0.587 * bgr[1] + 0.299 * bgr[2]; }

// The disc's colour: green well above red and blue (the scene is grey).
bool ShowsMover(const uint8_t* bgr) { return bgr[1] - std::max(bgr[0], bgr[2]) > 12; }

// Correlation of two series (0 when either is flat).
struct Correlation {
  double n = 0, sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
  void Add(double a, double b) {
    n += 1;
    sa += a, sb += b, saa += a * a, sbb += b * b, sab += a * b;
  }
  double Value() const {
    const double va = saa - sa * sa / n, vb = sbb - sb * sb / n;
    return n > 1 && va > 1e-9 * n && vb > 1e-9 * n ? (sab - sa * sb / n) / std::sqrt(va * vb) : 0;
  }
};

constexpr double kClippedLuma = 250;

Outcome Measure(const Picture& mosaic, const Picture& reference, const std::vector<double>& rowWeight,
                const std::vector<double>& directions, int exposures) {
  Outcome out;
  out.psnr = testsupport::WsPsnr(mosaic, reference, rowWeight, true);
  constexpr double kInset = 0.03;  // keeps off the area's edges
  const size_t pixels = static_cast<size_t>(mosaic.width) * mosaic.height;
  out.luma.resize(pixels);
  out.sceneLuma.resize(pixels);
  out.inArea.assign(pixels, 0);
  Correlation detail;
  double clipped = 0;
  std::vector<double> inside(static_cast<size_t>(exposures), 0), shown(static_cast<size_t>(exposures), 0);
  testsupport::SyntheticSceneMover inner = BracketOptions(exposures, 1).sceneMover;
  inner.radius *= 0.7;
  for (int y = 0; y < mosaic.height; ++y)
    for (int x = 0; x < mosaic.width; ++x) {
      const size_t i = static_cast<size_t>(y) * mosaic.width + x;
      const double* d = &directions[2 * i];
      out.luma[i] = static_cast<float>(Luma(mosaic.At(x, y)));
      out.sceneLuma[i] = static_cast<float>(Luma(reference.At(x, y)));
      if (d[0] > kAreaLon0 + kInset && d[0] < kAreaLon1 - kInset && d[1] > kAreaPolar0 + kInset &&
          d[1] < kAreaPolar1 - kInset) {
        out.inArea[i] = 1;
        detail.Add(out.luma[i], out.sceneLuma[i]);
        if (out.luma[i] >= kClippedLuma) clipped += 1;
      }
      for (int e = 0; e < exposures; ++e)
        if (inner.Covers(e, d[0], d[1])) {
          inside[static_cast<size_t>(e)] += 1;
          if (ShowsMover(mosaic.At(x, y))) shown[static_cast<size_t>(e)] += 1;
        }
    }
  out.areaDetail = detail.Value();
  out.areaClipped = clipped / std::max(detail.n, 1.0);
  for (int e = 0; e < exposures; ++e)
    out.moverShare.push_back(inside[static_cast<size_t>(e)] > 0 ? shown[static_cast<size_t>(e)] / inside[static_cast<size_t>(e)]
                                                                : -1);
  return out;
}

// Where a single exposure clips the bright area (luma 250 or more), how
// well the merged mosaic and the single one follow the scene there
// (correlation of luma with the scene's).
struct ClippedPart {
  double pixels = 0;
  double merged = 0, single = 0;
};

ClippedPart CompareWhereClipped(const Outcome& merged, const Outcome& single, const char* label) {
  Correlation m, s;
  for (size_t i = 0; i < single.luma.size() && i < merged.luma.size(); ++i)
    if (single.inArea[i] && merged.inArea[i] && single.luma[i] >= kClippedLuma) {
      m.Add(merged.luma[i], merged.sceneLuma[i]);
      s.Add(single.luma[i], single.sceneLuma[i]);
    }
  ClippedPart part{m.n, m.Value(), s.Value()};
  std::printf("where %s clips the bright area (%.0f pixels): detail merged %.3f, %s %.3f\n", label, part.pixels,
              part.merged, label, part.single);
  return part;
}

// The merged stitch keeps the detail that a single exposure clips flat.
void ExpectDetailWhereClipped(const Outcome& merged, const Outcome& single, const char* label) {
  const ClippedPart part = CompareWhereClipped(merged, single, label);
  EXPECT_GT(part.pixels, 2000) << label;
  EXPECT_GT(part.merged, 0.9) << label;
  EXPECT_LT(part.single, 0.5) << label;
}

// Stitches the capture in `folder` with the exposure selection hdrSel and
// measures its full-size mosaic (the colour stage neutral, so that the
// mosaic shows the render alone).
void StitchAndMeasure(const std::string& folder, const std::string& name, const testsupport::SyntheticTruth& truth,
                      int hdrSel, const char* label, Outcome* outcome) {
  testsupport::SceneLevelling levelling;
  TestHooks().colourCorrected = [&](StitchEngine&) {
    testsupport::NeutraliseColourStage();
    levelling.CopyFrom(*StitchContext::Instance());
    StitchContext::Instance()->SetLevelExponent(26);
  };
  TestFolder output("bracket-pano");
  unsigned char block[16] = {};
  const int result = MakePanorama(4, 0, folder.c_str(), output.path().c_str(), name.c_str(), hdrSel, -1.0, 0.0, 1.25,
                                  1.0, 1.0, 1.0, 1.0, 0, 1, 0, 90, 0, 0, 0, "", 1, 0, block);
  ClearJobTestHooks();
  ASSERT_EQ(result, 0) << label << ": stage " << int(block[2]) << " error " << int(block[3]);
  const std::string pnoName = output.EntryEndingWith(".pno");
  ASSERT_FALSE(pnoName.empty()) << label;
  const std::string pno = output.path() + pnoName;
  std::unique_ptr<PanoFileContents> pano(new PanoFileContents);
  ASSERT_EQ(ReadPanoFile(*pano, pno.c_str()), 0) << label;
  const TagPanoramaFileInfo& info = pano->info;
  int bad = 0;
  constexpr int kStep = 4;
  const Picture mosaic = testsupport::DecodePanoLevel(*pano, pno, info.max_zoom_level, kStep, &bad);
  ASSERT_EQ(bad, 0) << label;
  std::vector<double> rowWeight;
  const Picture reference =
      testsupport::SceneReference(truth, levelling, info, mosaic.width, mosaic.height, kStep, &rowWeight, true);
  const std::vector<double> directions =
      testsupport::SceneDirections(levelling, info, mosaic.width, mosaic.height, kStep);
  *outcome = Measure(mosaic, reference, rowWeight, directions, truth.exposures);
  std::printf("%-22s WS-PSNR %.2f dB; bright area: detail %.3f, clipped %.3f; disc shown at its places:", label,
              outcome->psnr, outcome->areaDetail, outcome->areaClipped);
  for (double s : outcome->moverShare) std::printf(" %.2f", s);
  std::printf("\n");
}

// The disc shows whole at exactly one of its places and at none of the
// others, not even in part.
void ExpectNoGhost(const Outcome& o, const char* label) {
  int whole = 0;
  for (double s : o.moverShare) {
    EXPECT_GE(s, 0) << label << ": a place of the disc is outside the mosaic";
    if (s >= 0.9) ++whole;
    else EXPECT_LE(s, 0.05) << label << ": the disc leaves a ghost";
  }
  EXPECT_EQ(whole, 1) << label;
}

struct Capture {
  testsupport::SyntheticTruth truth;
  std::unique_ptr<TestFolder> folder;
  std::string name;
};

void WriteCapture(const testsupport::SyntheticOptions& options, const std::string& cacheName, Capture* capture) {
  testsupport::Bytes bytes;
  ASSERT_TRUE(testsupport::RenderedCapture(options, cacheName, &bytes, &capture->truth));
  capture->folder.reset(new TestFolder("bracket"));
  capture->name = CaptureName("pano");
  ASSERT_TRUE(testsupport::WriteWholeFile(capture->folder->path() + capture->name + ".ori", bytes));
}

// Three brackets (e/4, e, 4e) and an area five times brighter than the
// scene's white: the middle exposure clips most of it, the darkest none.
TEST(BracketMergeStitch, ThreeBracketsKeepTheBrightAreaAndLeaveNoGhost) {
  Capture capture;
  ASSERT_NO_FATAL_FAILURE(WriteCapture(BracketOptions(3, 5.0), "bracket-mover-3-v1", &capture));
  const std::string& folder = capture.folder->path();
  Outcome merged, single[3];
  ASSERT_NO_FATAL_FAILURE(StitchAndMeasure(folder, capture.name, capture.truth, 10, "merged (hdr_sel 10)", &merged));
  const int selection[3] = {-2, 0, 2};  // exposures 0, 1, 2
  for (int e = 0; e < 3; ++e) {
    const std::string label = "exposure " + std::to_string(e) + " alone";
    ASSERT_NO_FATAL_FAILURE(
        StitchAndMeasure(folder, capture.name, capture.truth, selection[e], label.c_str(), &single[e]));
  }
  // Each single exposure shows the disc at its own place: the places are
  // where the test looks.
  for (int e = 0; e < 3; ++e) EXPECT_GE(single[e].moverShare[static_cast<size_t>(e)], 0.9) << e;

  EXPECT_GT(merged.areaDetail, 0.9);
  EXPECT_LT(merged.areaClipped, 0.03);
  ExpectDetailWhereClipped(merged, single[1], "exposure 1");
  ExpectDetailWhereClipped(merged, single[2], "exposure 2");
  for (int e = 0; e < 3; ++e) EXPECT_GT(merged.psnr, single[e].psnr + 0.3) << e;
  ExpectNoGhost(merged, "merged");
}

// Six brackets, merged in merge mode 3 (hdrMode 4, brackets e/8 .. 4e) or
// 5 (hdrMode 6, darkest brackets e/32 and e/8), against the single-exposure
// stitches of the middle bracket (exposure 3, which clips the bright area)
// and of the darkest one. One merged stitch per mode; the four other
// brackets' single stitches are left out to keep the cost down.
struct SixBracketCase {
  const char* name;
  int hdrMode;
  std::vector<int> brackets;  // in units of e = 6000
  double areaGain;
  int darkestSelection;  // hdr_sel of exposure 0
};

class SixBracketMerge : public ::testing::TestWithParam<SixBracketCase> {};

TEST_P(SixBracketMerge, KeepsTheBrightAreaAndLeavesNoGhost) {
  const SixBracketCase& c = GetParam();
  testsupport::SyntheticOptions options = BracketOptions(6, c.areaGain);
  options.hdrMode = c.hdrMode;
  options.brackets = c.brackets;
  Capture capture;
  ASSERT_NO_FATAL_FAILURE(WriteCapture(options, std::string("bracket-mover-") + c.name + "-v1", &capture));
  const std::string& folder = capture.folder->path();
  Outcome merged, middle, darkest;
  ASSERT_NO_FATAL_FAILURE(StitchAndMeasure(folder, capture.name, capture.truth, 10, "merged (hdr_sel 10)", &merged));
  ASSERT_NO_FATAL_FAILURE(StitchAndMeasure(folder, capture.name, capture.truth, 0, "exposure 3 alone", &middle));
  ASSERT_NO_FATAL_FAILURE(
      StitchAndMeasure(folder, capture.name, capture.truth, c.darkestSelection, "exposure 0 alone", &darkest));
  // (The darkest exposure shows the disc too dim for its colour test.)
  EXPECT_GE(middle.moverShare[3], 0.9);

  EXPECT_GT(merged.areaDetail, 0.9);
  EXPECT_LT(merged.areaClipped, 0.03);
  ExpectDetailWhereClipped(merged, middle, "exposure 3");
  EXPECT_GT(merged.psnr, middle.psnr + 0.3);
  EXPECT_GT(merged.psnr, darkest.psnr + 0.3);
  ExpectNoGhost(merged, "merged");
}

INSTANTIATE_TEST_SUITE_P(
    Modes, SixBracketMerge,
    ::testing::Values(SixBracketCase{"mode3", 4, {750, 1500, 3000, 6000, 12000, 24000}, 8.0, -3},
                      SixBracketCase{"mode5", 6, {187, 750, 3000, 6000, 12000, 24000}, 16.0, -4}),
    [](const ::testing::TestParamInfo<SixBracketCase>& info) { return std::string(info.param.name); });

}  // namespace
