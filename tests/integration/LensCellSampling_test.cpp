// A whole stitch of the generator's colour-area scene on a sphere at infinity,
// exact aims, every lens shaded per channel with strength 1.2: after the lens
// cell sampling stage the cells that two lenses cover validly show the same
// linear colour in both (the colour table takes the shading out, which a
// table of zeros does not), every valid cell lies where the true geometry
// puts its direction, status 10 is written and the previews are released.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "stitch/core/JobTestHooks.h"
#include "stitch/core/LensImageStore.h"
#include "stitch/core/SphereProjection.h"
#include "stitch/core/StatusBlock.h"
#include "stitch/pipeline/StitchEngine.h"
#include "stitch/engine/LensCellStats.h"
#include "stitch/engine/StitchTables.h"
#include "tests/integration/StitchJobHarness.h"
#include "tests/support/CaptureFixtures.h"
#include "tests/support/SyntheticCapture.h"

namespace {

using namespace stitchtest;

constexpr double kStrength = 1.2;

const testsupport::SyntheticCapture& ShadedCapture() {
  static const testsupport::SyntheticCapture capture = [] {
    testsupport::SyntheticOptions options;
    options.colourAreas = true;
    options.colourShading = kStrength;
    options.textureWidth = 2048;
    options.fullSize = false;
    options.cameraResponse = true;
    testsupport::SyntheticCapture c;
    std::string error;
    if (!testsupport::MakeSyntheticCapture(options, &c, &error)) ADD_FAILURE() << error;
    testsupport::AddGrayFullFrames(c.capture);  // for the full-resolution thread
    return c;
  }();
  return capture;
}

double LensCellSamplingPercentile(std::vector<double> v, double p) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
}

// Relative differences of the linear colours of the cells that exactly two
// lenses cover validly, per channel, and the distances of the valid cells'
// preview positions from the true projections of their directions.
struct CellCheck {
  std::vector<double> difference[3];
  std::vector<double> placement;
  // Of the cells whose scene lies 2 km away or more, against the true
  // projection with the cell's shift.
  std::vector<double> farPlacement;
};

CellCheck Measure(const StitchEngine& engine, const std::vector<testsupport::SyntheticLensGeometry>& truth) {
  CellCheck check;
  const StitchTables& tables = *StitchTables::Instance();
  const PanoCellGrid& grid = engine.cellGrid;
  std::map<std::pair<int, int>, std::vector<const LensCell*>> byCell;
  for (const auto& lens : engine.lensPoses) {
    const LensCellGrid& window = lens->cellGrid;
    const testsupport::SyntheticLensGeometry& g = truth[window.lensIndex];
    LensProjection projection;
    projection.Init(1600, 1200, g.centreX, g.centreY, g.focal);
    projection.distortion.SetLensType(10);
    double position[3];
    g.Position(position);
    const double range[4] = {-M_PI, 0, M_PI, M_PI};
    const LensPose pose(&projection, position, g.yaw, g.polar, g.tilt, range);
    for (int j = 0; j < window.height; ++j)
      for (int i = 0; i < window.width; ++i) {
        const LensCell& cell = window.At(i, j);
        if (!(cell.flags & lens_cell_flags::kValid)) continue;
        double px, py, radius;
        ProjectSphereToLens(pose, window.originLon + i * window.cellSize, window.originPolar + j * window.cellSize, &px,
                            &py, &radius);
        const double x = projection.halfDiagonal * (px + projection.unitDiagonal[0]);
        const double y = projection.halfDiagonal * (py + projection.unitDiagonal[1]);
        check.placement.push_back(std::hypot(cell.srcX / 32.0 - x, cell.srcY / 32.0 - y));
        const PanoCell& pano = grid.At(grid.WrapColumn(window.startColumn + i), window.startRow + j);
        if (pano.inverseDistance <= 5e-4) {
          // The true projection of the direction with the lens's parallax
          // shift at the cell taken off before the distortion.
          const double lon = window.originLon + i * window.cellSize, polar = window.originPolar + j * window.cellSize;
          double u, v, z;
          pose.ToLensFrame(std::sin(lon), std::cos(lon), std::sin(polar), std::cos(polar), &u, &v, &z);
          const double ix = projection.focal * u / z - cell.shiftX / 32768.0;
          const double iy = projection.focal * v / z - cell.shiftY / 32768.0;
          const double rho = std::hypot(ix, iy);
          const double k = projection.distortion.ImageRadius(rho) / (rho + 1e-9);
          const double sx = projection.halfDiagonal * (projection.principal[0] + k * ix + projection.unitDiagonal[0]);
          const double sy = projection.halfDiagonal * (projection.principal[1] + k * iy + projection.unitDiagonal[1]);
          check.farPlacement.push_back(std::hypot(cell.srcX / 32.0 - sx, cell.srcY / 32.0 - sy));
        }
        if (cell.colour[0] > 0) byCell[{grid.WrapColumn(window.startColumn + i), window.startRow + j}].push_back(&cell);
      }
  }
  for (const auto& entry : byCell) {
    if (entry.second.size() != 2) continue;
    for (int c = 0; c < 3; ++c) {
      const double a = tables.toneDecode[4 * entry.second[0]->colour[c]];
      const double b = tables.toneDecode[4 * entry.second[1]->colour[c]];
      check.difference[c].push_back(std::fabs(a - b) / (0.5 * (a + b)));
    }
  }
  return check;
}

TEST(LensCellSampling, TwoLensesShowOneColourOnceTheShadingIsTakenOut) {
  const testsupport::SyntheticCapture& capture = ShadedCapture();
  const Bytes bytes = testsupport::WriteOri(capture.capture);
  StatusBlock block{};
  bool seen = false;
  int stage = 0, previewsLeft = 0;
  CellCheck corrected, uncorrected;
  // The previews as the sampling stage gets them, kept for a second sampling
  // with a table of zeros (no correction).
  std::vector<uint8_t> previews;
  TestHooks().statusByteWritten = [&](int byteIndex, int value) {
    if (byteIndex != kStatusStage || value != 9) return;
    LensImageStore& store = *LensImageStore::Instance();
    previews.resize(25 * static_cast<size_t>(LensImageStore::kPreviewImageSize));
    for (int i = 0; i < 25; ++i)
      std::copy_n(store.GetImageBuffer(i), LensImageStore::kPreviewImageSize,
                  &previews[static_cast<size_t>(i) * LensImageStore::kPreviewImageSize]);
  };
  TestHooks().lensCellsSampled = [&](StitchEngine& engine) {
    seen = true;
    stage = block.stage;
    for (int i = 0; i < 25; ++i) previewsLeft += LensImageStore::Instance()->HasImage(i);
    corrected = Measure(engine, capture.truth.lenses);
    for (auto& row : StitchTables::Instance()->colourTable) std::fill(std::begin(row), std::end(row), 0);
    for (size_t i = 0; i < engine.lensPoses.size(); ++i) {
      LensCellStats& stats = engine.lensPoses[i]->cellStats;
      stats.Sample(&previews[i * LensImageStore::kPreviewImageSize + 1632 * 12 + 16], 1632, 1632 * 1224);
      stats.ComputeCellStats();
    }
    uncorrected = Measure(engine, capture.truth.lenses);
  };
  TestFolder folder("cells");
  BufferReader reader(bytes);
  StitchArgs args;
  args.threads = 4;
  DrawSmallPanorama();
  const int code = StitchBuffer(reader.handle(), folder.path(), CaptureName("cells"),
                                reinterpret_cast<unsigned char*>(&block), args);
  ClearJobTestHooks();
  EXPECT_EQ(code, 0);
  ASSERT_TRUE(seen);
  EXPECT_EQ(stage, 10);
  EXPECT_EQ(previewsLeft, 0);
  ASSERT_GT(corrected.difference[0].size(), 1000u);

  const char* names[3] = {"blue", "green", "red"};
  double worstZero = 0;
  for (int c = 0; c < 3; ++c) {
    const double median = LensCellSamplingPercentile(corrected.difference[c], 0.5);
    const double p95 = LensCellSamplingPercentile(corrected.difference[c], 0.95);
    const double medianZero = LensCellSamplingPercentile(uncorrected.difference[c], 0.5);
    worstZero = std::max(worstZero, medianZero);
    std::printf("%s: %zu cells seen by two lenses, relative difference median %.4f, 95%% %.4f; table of zeros: "
                "median %.4f, 95%% %.4f\n",
                names[c], corrected.difference[c].size(), median, p95, medianZero,
                LensCellSamplingPercentile(uncorrected.difference[c], 0.95));
    EXPECT_LE(median, 0.02) << names[c];
  }
  EXPECT_GT(worstZero, 0.02);

  // The cells are placed at the parallax stage's distances and shifts; where
  // the distance is 2 km or more the parallax of the lens position is below
  // a tenth of a pixel, and the true projection with the cell's shift is
  // where the cell must lie. The far end of the placement errors (99 % 1.1
  // px, largest 8.9 px) comes from the inverse-distance field, not from the
  // projection (0.02 px at most with the lens's own pose): some 0.2 % of the
  // matched points are false matches at inverse distances of 0.03 to 0.1,
  // and no filter can tell them from the true far points around them. The
  // worst, 0.0965, is a match of lens 18 seen once in lens 11
  // (distinctiveness 0.61): the point filter keeps it (all 106 candidates
  // around it lie within 0.15 of it), the field's outlier rejection keeps
  // it (all 93 measured cells of its window lie within 0.1 of it), and the
  // field's solve pins it to the nearest point of its step-2 level, a cell
  // off diagonally, whose lens cells are placed 6.1 and 8.9 px off. Of the
  // 64 points above 0.02 neither filter removes one. Placed at the true
  // distance (infinity), the cells would still be off by 0.19 px (median),
  // 0.66 px (99 %) and 1.7 px (largest): the measured shift fields alone,
  // the aims being exact (without the shifts 0.022 px at most). The largest
  // kept shifts, 1.4 to 1.7 px near the image edges, are 1.0 to 1.4 px
  // longer than the mean of the 9 to 17 kept shifts within 0.2 of them
  // (themselves included): the shift filter's tolerance is 0.002 (2 px).
  const double median = LensCellSamplingPercentile(corrected.placement, 0.5), p99 = LensCellSamplingPercentile(corrected.placement, 0.99);
  std::printf("placement of %zu valid cells against the true projection: median %.3f px, 99%% %.3f px, largest %.3f "
              "px; of the %zu cells 2 km away or more, with their shifts: median %.3f px, largest %.3f px\n",
              corrected.placement.size(), median, p99, LensCellSamplingPercentile(corrected.placement, 1.0),
              corrected.farPlacement.size(), LensCellSamplingPercentile(corrected.farPlacement, 0.5),
              LensCellSamplingPercentile(corrected.farPlacement, 1.0));
  EXPECT_LE(median, 0.5);
  ASSERT_GT(corrected.farPlacement.size(), 1000u);
  EXPECT_LE(LensCellSamplingPercentile(corrected.farPlacement, 1.0), 0.5);
}

}  // namespace
