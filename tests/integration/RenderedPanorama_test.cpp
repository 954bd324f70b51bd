// Whole stitches of the synthetic sphere capture (full-size frames rendered
// from the scene; one exposure used, or the three brackets merged) down to
// the tiled container and its JPEG: every tile decodes, the full-size mosaic
// matches the scene as the job levelled it (a mirrored or one-tile-shifted
// mosaic scores far lower), every even level is the 2:1 reduction of the
// level two below, the JPEG conversion equals the mosaic, the status walks
// through the render, and the tiles' lens maps place their lattice points
// where the lens model and the recovered poses see them.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "stitch/core/JobTestHooks.h"
#include "stitch/core/StitchContext.h"
#include "stitch/core/TrigTables.h"
#include "stitch/pipeline/StitchEngine.h"
#include "stitch/render/RendererLevelRotation.h"
#include "stitch/engine/LensCellMath.h"
#include "stitch/job/LumiskApi.h"
#include "stitch/output/PanoFileReading.h"
#include "tests/integration/StitchJobHarness.h"
#include "tests/support/CaptureFixtures.h"
#include "tests/support/PanoramaScore.h"
#include "tests/support/StitchableCapture.h"

namespace {

using namespace stitchtest;
using testsupport::Picture;

constexpr double kRenderedPanoramaPi = 3.14159265358979323846;

// Each 2 x 2 block averaged into one pixel.
Picture Reduce2(const Picture& p) {
  Picture out;
  out.width = p.width / 2;
  out.height = p.height / 2;
  out.bgr.resize(static_cast<size_t>(out.width) * out.height * 3);
  for (int y = 0; y < out.height; ++y)
    for (int x = 0; x < out.width; ++x)
      for (int c = 0; c < 3; ++c)
        out.At(x, y)[c] = static_cast<uint8_t>((p.At(2 * x, 2 * y)[c] + p.At(2 * x + 1, 2 * y)[c] +
                                                p.At(2 * x, 2 * y + 1)[c] + p.At(2 * x + 1, 2 * y + 1)[c] + 2) >> 2);
  return out;
}

// Mean absolute difference over the common part of two pictures, of all
// three channels or of the luma alone (the 4:2:0 tiles keep chroma at half
// resolution, so a reduction compares well only in luma).
double MeanDifference(const Picture& a, const Picture& b, bool lumaOnly = false) {
  const int w = std::min(a.width, b.width), h = std::min(a.height, b.height);
  auto luma = [](const uint8_t* p) { return 0.114 * p[0] + 0.587 * p[1] + 0.299 * p[2]; };
  double sum = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      if (lumaOnly) {
        sum += std::fabs(luma(a.At(x, y)) - luma(b.At(x, y)));
        continue;
      }
      for (int c = 0; c < 3; ++c) sum += std::abs(a.At(x, y)[c] - b.At(x, y)[c]);
    }
  return sum / ((lumaOnly ? 1.0 : 3.0) * w * h);
}

// How far each lens map's lattice points lie, in 1/32 preview pixel, from
// where their lens sees the scene direction of the point (the sphere at
// infinity, through the lens model and the recovered pose); the lattice
// point's direction is worked out here from the cell grid, the pyramid
// scale and the renderer's levelling. Points the gap fill copied lie off by
// design and make the tail of the distribution.
struct MapPositions {
  std::vector<double> errors;
  int longitudeCodesOff = 0;  // codes more than one step from the point's levelled longitude
};

MapPositions CheckMapPositions(const StitchEngine& engine) {
  MapPositions check;
  const PanoRenderer& renderer = engine.renderer;
  const PanoCellGrid& grid = engine.cellGrid;
  const StitchContext* context = StitchContext::Instance();
  const TrigTables& trig = *TrigTables::Instance();
  const double step = grid.cellSize, delta = renderer.pyramid.scale * step;
  const double lon0 = grid.originLon + step * grid.fullBox.firstColumn;
  const double colat0 = grid.originPolar + step * grid.fullBox.firstRow;
  const double noShift[2] = {0, 0};
  const auto& tiles = renderer.Tiles(0);
  for (size_t t = 0; t < tiles.size(); t += 3) {  // every third tile
    const PanoTile& tile = *tiles[t];
    for (const TileLensMap* map : tile.maps) {
      const LensPoseRecord& pose = *engine.lensPoses[static_cast<size_t>(map->lens)];
      for (int l = 0; l < TileLensMap::kSide; l += 4)
        for (int m = 0; m < TileLensMap::kSide; m += 4) {
          const TileLensMapEntry& e = map->At(l, m);
          if (!e.weight) continue;
          const double in[2] = {lon0 + (tile.column * tile.tileSize + 4 * m) * delta,
                                colat0 + (tile.row * tile.tileSize + 4 * l) * delta};
          double out[2];
          ApplyRendererLevelRotation(out, context, in);
          const int code = static_cast<int>(std::floor((out[0] + kRenderedPanoramaPi) * 16384 / (2 * kRenderedPanoramaPi) + 131072.5)) % 16384;
          const int off = std::abs(code - e.longitude);
          if (std::min(off, 16384 - off) > 1) ++check.longitudeCodesOff;
          const LensLanding land = LandScenePoint(pose, trig, out[0], out[1], 1e6, true, noShift);
          int32_t x, y;
          SourcePosition(*pose.projection, land, &x, &y);
          if (!land.inFront) {
            check.errors.push_back(1e9);
            continue;
          }
          check.errors.push_back(std::hypot(static_cast<double>(e.sourceX) - x, static_cast<double>(e.sourceY) - y));
        }
    }
  }
  return check;
}

struct StatusEvent {
  int byte, value;
};

// Stitches the scene's capture and checks the container, its levels, its
// JPEG and its likeness to the scene (WS-PSNR after a global tone fit above
// minScore, and by margin above a mirrored or shifted mosaic).
void StitchAndScore(testsupport::SyntheticSceneKind kind, double minScore, double margin, int hdrSel = 0) {
  testsupport::Bytes bytes;
  testsupport::SyntheticTruth truthInfo;
  ASSERT_TRUE(testsupport::RenderedCapture(kind, &bytes, &truthInfo));
  TestFolder folder("rendered");
  const std::string name = CaptureName("pano");
  ASSERT_TRUE(testsupport::WriteWholeFile(folder.path() + name + ".ori", bytes));

  // The colour stage's chroma maps and local tone curves are taken as the
  // identity here, so that the picture shows the render alone.
  testsupport::SceneLevelling levelling;
  std::mutex eventsLock;
  std::vector<StatusEvent> events;
  TestHooks().colourCorrected = [&](StitchEngine&) {
    testsupport::NeutraliseColourStage();
    levelling.CopyFrom(*StitchContext::Instance());
  };
  MapPositions maps;
  const bool checkMaps = kind == testsupport::SyntheticSceneKind::kSphere;
  TestHooks().pyramidBuilt = [&](StitchEngine& engine) {
    if (checkMaps) maps = CheckMapPositions(engine);
  };
  TestHooks().statusByteWritten = [&](int byte, int value) {
    if (byte != 2 && byte != 6) return;
    std::lock_guard<std::mutex> hold(eventsLock);
    events.push_back({byte, value});
  };
  unsigned char block[16] = {};
  const int result = MakePanorama(4, 0, folder.path().c_str(), folder.path().c_str(), name.c_str(), hdrSel, -1.0, 0.0,
                                  1.25, 1.0, 1.0, 1.0, 1.0, 0, 1, 0, 90, 0, 0, 0, "", 1, 0, block);
  ClearJobTestHooks();
  ASSERT_EQ(result, 0) << "stage " << int(block[2]) << " error " << int(block[3]);

  if (checkMaps) {
    std::vector<double>& errors = maps.errors;
    ASSERT_GT(errors.size(), 10000u);
    std::sort(errors.begin(), errors.end());
    const double median = errors[errors.size() / 2], p90 = errors[errors.size() * 9 / 10];
    const double within32 = std::count_if(errors.begin(), errors.end(), [](double e) { return e <= 32; }) /
                            static_cast<double>(errors.size());
    std::printf("lens map lattice points against the lens model: %zu points, error median %.1f, 90%% %.1f "
                "(1/32 preview pixel), %.3f within one pixel; %d longitude codes off\n",
                errors.size(), median, p90, within32, maps.longitudeCodesOff);
    // Measured: median 13.9, 90% 48.5, 0.79 within a pixel. The cells carry
    // the seam stage's depth and shifts, which the bare pose leaves out; a
    // lattice one point (4 pixels) off would put the median near 50.
    EXPECT_LT(median, 20.0);
    EXPECT_LT(p90, 64.0);
    EXPECT_GT(within32, 0.7);
    EXPECT_EQ(maps.longitudeCodesOff, 0);
  }

  // Status: 18, lenses 1 .. 25, 19, 20, then 21 from the engine.
  {
    std::vector<int> walk;
    bool rendering = false;
    for (const StatusEvent& e : events) {
      if (e.byte == 2 && e.value == 18) rendering = true;
      if (!rendering) continue;
      walk.push_back(e.byte == 2 ? 100 + e.value : e.value);
      if (e.byte == 2 && e.value == 21) break;
    }
    std::vector<int> expected = {118};
    for (int i = 1; i <= 25; ++i) expected.push_back(i);
    expected.insert(expected.end(), {119, 120, 121});
    EXPECT_EQ(walk, expected);
  }

  // The container (its name carries the exposure index of the job).
  const std::string pnoName = folder.EntryEndingWith(".pno");
  ASSERT_FALSE(pnoName.empty());
  const std::string pno = folder.path() + pnoName;
  std::unique_ptr<PanoFileContents> pano(new PanoFileContents);
  ASSERT_EQ(ReadPanoFile(*pano, pno.c_str()), 0);
  const TagPanoramaFileInfo& info = pano->info;
  const int L = info.max_zoom_level;
  ASSERT_EQ(info.level_width[L], 16384);
  ASSERT_EQ(info.level_height[L], 8192);

  // Every tile of every level with tiles (every other zoom level from the
  // top) decodes.
  int bad = 0;
  for (int zoom = L; zoom >= 0; zoom -= 2) {
    const int scale = std::min(8, std::max(1, info.level_width[zoom] / 1024));
    testsupport::DecodePanoLevel(*pano, pno, zoom, scale, &bad);
  }
  EXPECT_EQ(bad, 0);

  // Each level is the 2:1 reduction of the level two above it in zoom.
  for (int zoom = L; zoom - 2 >= 0; zoom -= 2) {
    // Large levels are compared through the decoder's scaling, small ones
    // reduced here.
    const int s = std::max(1, std::min(4, info.level_width[zoom - 2] / 2048));
    const Picture fine = s > 1 ? testsupport::DecodePanoLevel(*pano, pno, zoom, 2 * s, &bad) : Reduce2(testsupport::DecodePanoLevel(*pano, pno, zoom, 1, &bad));
    const Picture coarse = testsupport::DecodePanoLevel(*pano, pno, zoom - 2, s, &bad);
    const double d = MeanDifference(fine, coarse, true);
    std::printf("zoom %d against %d: mean luma difference %.2f\n", zoom, zoom - 2, d);
    EXPECT_LT(d, 4.0) << "zoom " << zoom;
  }

  // The full-size mosaic at a quarter of its size against the scene.
  const Picture mosaic = testsupport::DecodePanoLevel(*pano, pno, L, 4, &bad);
  std::vector<double> rowWeight;
  const Picture reference =
      testsupport::SceneReference(truthInfo, levelling, info, mosaic.width, mosaic.height, 4, &rowWeight);
  const testsupport::SceneScore score = testsupport::ScoreAgainstScene(mosaic, reference, rowWeight);
  std::printf("WS-PSNR against the scene: %.2f dB as rendered, %.2f dB after a global tone fit; "
              "mirrored %.2f dB, shifted one tile %.2f dB\n",
              score.raw, score.fitted, score.mirrored, score.shifted);
  EXPECT_GT(score.fitted, minScore);
  EXPECT_GT(score.fitted, score.mirrored + margin);
  EXPECT_GT(score.fitted, score.shifted + margin);

  // The JPEG conversion is the same picture.
  const std::string jpg = pno.substr(0, pno.size() - 4) + ".jpg";
  ASSERT_EQ(ConvertPNOtoJPG(pno.c_str(), jpg.c_str(), 0, 90), 0);
  const std::string whole = testsupport::ReadWholeFile(jpg);
  tjhandle handle = tjInitDecompress();
  int w = 0, h = 0, sub = 0, cs = 0;
  ASSERT_EQ(tjDecompressHeader3(handle, reinterpret_cast<const unsigned char*>(whole.data()),
                                static_cast<unsigned long>(whole.size()), &w, &h, &sub, &cs),
            0);
  EXPECT_EQ(w, 16384);
  EXPECT_EQ(h, 8192);
  Picture converted;
  converted.width = w / 4;
  converted.height = h / 4;
  converted.bgr.resize(static_cast<size_t>(converted.width) * converted.height * 3);
  ASSERT_EQ(tjDecompress2(handle, reinterpret_cast<const unsigned char*>(whole.data()),
                          static_cast<unsigned long>(whole.size()), converted.bgr.data(), converted.width,
                          3 * converted.width, converted.height, TJPF_BGR, TJFLAG_ACCURATEDCT),
            0);
  tjDestroy(handle);
  const double conversion = MeanDifference(converted, mosaic);
  std::printf("JPEG conversion against the mosaic: mean difference %.2f\n", conversion);
  EXPECT_LT(conversion, 2.0);
}

TEST(RenderedPanorama, SphereCaptureBecomesAContainerAndJpegMatchingTheScene) {
  StitchAndScore(testsupport::SyntheticSceneKind::kSphere, 22.0, 8.0);
}

// The same capture with its three brackets merged (hdr_sel 10): every lens
// goes through the full-resolution bracket merge, replaying the preview
// merge's records, and the mosaic matches the scene as well.
TEST(RenderedPanorama, BracketMergedCaptureMatchesTheScene) {
  StitchAndScore(testsupport::SyntheticSceneKind::kSphere, 22.0, 8.0, 10);
}

// The box room (parallax between the lenses) against the scene seen from the
// camera centre at full size, with the container's levels and its JPEG: a
// measurement to run by hand. The suite scores the room in its room stitch
// (RoomDepthField), at 8,192 x 4,096, beside the depth field that the same
// stitch checks: one whole stitch of the room instead of two. The same room
// through the Pro stitch's DNG scored 20.5 dB after the tone fit (16.9 dB as
// rendered), 13.0 dB mirrored and 13.1 dB shifted.
TEST(RenderedPanorama, DISABLED_RoomCaptureScore) {
  StitchAndScore(testsupport::SyntheticSceneKind::kRoom, 18.0, 5.0);
}

}  // namespace
