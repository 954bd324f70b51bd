// Whole stitches of the synthetic sphere capture (full-size frames rendered
// from the scene; one exposure used, or the three brackets merged) down to
// the tiled container and its JPEG: every tile decodes, the full-size mosaic
// matches the scene as the job levelled it (a mirrored or one-tile-shifted
// mosaic scores far lower), every even level is the 2:1 reduction of the
// level two below, the JPEG conversion equals the mosaic, and the status
// walks through the render.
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
#include "stitch/seams/StitchTables.h"
#include "stitch/job/LumiskApi.h"
#include "stitch/output/PanoFileReading.h"
#include "stitch/render/RendererLevelRotation.h"
#include "tests/integration/StitchJobHarness.h"
#include "tests/support/CaptureFixtures.h"
#include "tests/support/StitchableCapture.h"
#include "tests/support/SyntheticScene.h"

namespace {

using namespace stitchtest;

constexpr double kPi = 3.14159265358979323846;

// Blue, green, red pixels of a picture.
struct Picture {
  int width = 0, height = 0;
  std::vector<uint8_t> bgr;
  uint8_t* At(int x, int y) { return bgr.data() + 3 * (static_cast<size_t>(y) * width + x); }
  const uint8_t* At(int x, int y) const { return bgr.data() + 3 * (static_cast<size_t>(y) * width + x); }
};

// The tiles of one zoom level decoded at 1/scale and placed where they lie
// (tile column 0 at the right); counts the tiles that are missing or do not
// decode.
Picture DecodeLevel(const PanoFileContents& pano, const std::string& path, int zoom, int scale, int* bad) {
  const TagPanoramaFileInfo& info = pano.info;
  const int T = info.mosaic_pixel_size, t = T / scale;
  const int W = info.level_width[zoom], H = info.level_height[zoom];
  Picture out;
  out.width = W / scale;
  out.height = H / scale;
  out.bgr.assign(static_cast<size_t>(out.width) * out.height * 3, 0);
  FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) {
    *bad += 1;
    return out;
  }
  tjhandle handle = tjInitDecompress();
  std::vector<uint8_t> jpeg, tile(static_cast<size_t>(t) * t * 3);
  for (int r = 0; r < info.level_rows[zoom]; ++r)
    for (int c = 0; c < info.level_columns[zoom]; ++c) {
      const TagMosaicIndexInfo* e = pano.Tile(zoom, c, r);
      jpeg.resize(e ? e->size : 0);
      if (!e || e->size == 0 || fseeko(file, static_cast<off_t>(pano.dataOffset + e->offset), SEEK_SET) != 0 ||
          std::fread(jpeg.data(), 1, jpeg.size(), file) != jpeg.size() ||
          tjDecompress2(handle, jpeg.data(), static_cast<unsigned long>(jpeg.size()), tile.data(), t, 3 * t, t,
                        TJPF_BGR, TJFLAG_ACCURATEDCT) != 0) {
        *bad += 1;
        continue;
      }
      const int x0 = (W - (c + 1) * T) / scale, y0 = r * T / scale;
      for (int i = 0; i < t && y0 + i < out.height; ++i)
        for (int k = 0; k < t; ++k)
          if (x0 + k >= 0 && x0 + k < out.width) std::copy_n(&tile[3 * (i * t + k)], 3, out.At(x0 + k, y0 + i));
    }
  tjDestroy(handle);
  std::fclose(file);
  return out;
}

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

// The levelling the job applied, copied from its context.
struct Levelling {
  bool set = false;
  double sinA = 0, cosA = 1, sinB = 0, cosB = 1, compass = 0;
};

// Equirectangular sRGB truth of the scene (red, green, blue; column x at
// longitude 2 pi x / W - pi, row y at colatitude pi y / H).
struct Truth {
  int width = 0, height = 0;
  std::vector<float> rgb;
  // Bilinear, longitude wrapped; blue, green, red.
  void Sample(double lon, double colat, double out[3]) const {
    double x = (lon + kPi) * width / (2 * kPi), y = colat * height / kPi;
    x -= std::floor(x / width) * width;
    y = std::min(std::max(y, 0.0), height - 1.0);
    const int x0 = static_cast<int>(x) % width, x1 = (x0 + 1) % width;
    const int y0 = std::min(static_cast<int>(y), height - 1), y1 = std::min(y0 + 1, height - 1);
    const double fx = x - std::floor(x), fy = y - y0;
    for (int c = 0; c < 3; ++c) {
      auto v = [&](int xx, int yy) { return rgb[3 * (static_cast<size_t>(yy) * width + xx) + (2 - c)]; };
      out[c] = (1 - fy) * ((1 - fx) * v(x0, y0) + fx * v(x1, y0)) + fy * ((1 - fx) * v(x0, y1) + fx * v(x1, y1));
    }
  }
};

// WS-PSNR of a mosaic against the reference (both blue, green, red), rows
// weighted by the sine of their colatitude. With toneFit, each channel of the
// mosaic is first mapped level by level onto the mean reference value of
// that level (a global tone curve), so that only the geometry and the local
// content count.
double WsPsnr(const Picture& mosaic, const Picture& reference, const std::vector<double>& rowWeight, bool toneFit) {
  double map[3][256];
  for (int c = 0; c < 3; ++c)
    for (int v = 0; v < 256; ++v) map[c][v] = v;
  if (toneFit) {
    double sum[3][256] = {}, weight[3][256] = {};
    for (int y = 0; y < mosaic.height; ++y)
      for (int x = 0; x < mosaic.width; ++x)
        for (int c = 0; c < 3; ++c) {
          const int v = mosaic.At(x, y)[c];
          sum[c][v] += rowWeight[y] * reference.At(x, y)[c];
          weight[c][v] += rowWeight[y];
        }
    for (int c = 0; c < 3; ++c)
      for (int v = 0; v < 256; ++v)
        if (weight[c][v] > 0) map[c][v] = sum[c][v] / weight[c][v];
  }
  double error = 0, total = 0;
  for (int y = 0; y < mosaic.height; ++y)
    for (int x = 0; x < mosaic.width; ++x)
      for (int c = 0; c < 3; ++c) {
        const double d = map[c][mosaic.At(x, y)[c]] - reference.At(x, y)[c];
        error += rowWeight[y] * d * d;
        total += rowWeight[y];
      }
  return 10 * std::log10(255.0 * 255.0 / std::max(error / total, 1e-12));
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
  {
    FILE* f = std::fopen((folder.path() + name + ".ori").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    std::fclose(f);
  }

  // The colour stage's chroma maps and local tone curves are taken as the
  // identity here, so that the picture shows the render alone.
  Levelling levelling;
  std::mutex eventsLock;
  std::vector<StatusEvent> events;
  TestHooks().colourCorrected = [&](StitchEngine&) {
    StitchContext& context = *StitchContext::Instance();
    StitchTables::Instance()->ApplyStoredChroma(nullptr, nullptr, 0, 0);
    for (auto& curve : context.colorModel)
      for (int i = 0; i < kColorModelCurveValues; ++i) curve[i] = static_cast<uint16_t>(std::min(65535, 256 * i));
    levelling.set = context.levelAnglesSet != 0;
    levelling.sinA = context.levelSinA, levelling.cosA = context.levelCosA;
    levelling.sinB = context.levelSinB, levelling.cosB = context.levelCosB;
    levelling.compass = context.compassAngle;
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
  std::string pnoName;
  for (const std::string& entry : folder.Entries())
    if (entry.size() > 4 && entry.compare(entry.size() - 4, 4, ".pno") == 0) pnoName = entry;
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
    DecodeLevel(*pano, pno, zoom, scale, &bad);
  }
  EXPECT_EQ(bad, 0);

  // Each level is the 2:1 reduction of the level two above it in zoom.
  for (int zoom = L; zoom - 2 >= 0; zoom -= 2) {
    // Large levels are compared through the decoder's scaling, small ones
    // reduced here.
    const int s = std::max(1, std::min(4, info.level_width[zoom - 2] / 2048));
    const Picture fine = s > 1 ? DecodeLevel(*pano, pno, zoom, 2 * s, &bad) : Reduce2(DecodeLevel(*pano, pno, zoom, 1, &bad));
    const Picture coarse = DecodeLevel(*pano, pno, zoom - 2, s, &bad);
    const double d = MeanDifference(fine, coarse, true);
    std::printf("zoom %d against %d: mean luma difference %.2f\n", zoom, zoom - 2, d);
    EXPECT_LT(d, 4.0) << "zoom " << zoom;
  }

  // The full-size mosaic at a quarter of its size against the scene.
  const Picture mosaic = DecodeLevel(*pano, pno, L, 4, &bad);
  Truth truth;
  {
    testsupport::SyntheticScene scene = testsupport::SyntheticScene::Procedural(truthInfo.seed, 8192);
    scene.SetKind(truthInfo.scene);
    scene.SetRoom(truthInfo.room);
    truth.width = 4096;
    truth.height = 2048;
    truth.rgb = scene.EquirectRadiance(truth.width);
    const double scale = truthInfo.exposureScale[truthInfo.middleExposure];
    for (float& v : truth.rgb) v = static_cast<float>(testsupport::LinearToSrgb(v * scale) * 255.0);
  }
  std::unique_ptr<StitchContext> level(new StitchContext);
  level->levelAnglesSet = levelling.set ? 1 : 0;
  level->levelSinA = levelling.sinA, level->levelCosA = levelling.cosA;
  level->levelSinB = levelling.sinB, level->levelCosB = levelling.cosB;
  level->compassAngle = levelling.compass;
  const double delta = info.pixel_scale;
  Picture reference = mosaic;
  std::vector<double> rowWeight(static_cast<size_t>(mosaic.height));
  for (int y = 0; y < mosaic.height; ++y) {
    const double colat = info.output_min_y + (4 * y + 1.5) * delta;
    rowWeight[y] = std::max(0.0, std::sin(colat));
    for (int x = 0; x < mosaic.width; ++x) {
      const double in[2] = {info.output_min_x + (16384 - 1 - (4 * x + 1.5)) * delta, colat};
      double out[2], v[3];
      ApplyRendererLevelRotation(out, level.get(), in);
      truth.Sample(out[0], out[1], v);
      for (int c = 0; c < 3; ++c) reference.At(x, y)[c] = static_cast<uint8_t>(std::min(255.0, v[c] + 0.5));
    }
  }
  Picture mirrored = mosaic, shifted = mosaic;
  for (int y = 0; y < mosaic.height; ++y)
    for (int x = 0; x < mosaic.width; ++x) {
      std::copy_n(mosaic.At(mosaic.width - 1 - x, y), 3, mirrored.At(x, y));
      std::copy_n(mosaic.At((x + 64) % mosaic.width, y), 3, shifted.At(x, y));
    }
  const double raw = WsPsnr(mosaic, reference, rowWeight, false);
  const double fitted = WsPsnr(mosaic, reference, rowWeight, true);
  const double mirroredScore = WsPsnr(mirrored, reference, rowWeight, true);
  const double shiftedScore = WsPsnr(shifted, reference, rowWeight, true);
  std::printf("WS-PSNR against the scene: %.2f dB as rendered, %.2f dB after a global tone fit; "
              "mirrored %.2f dB, shifted one tile %.2f dB\n",
              raw, fitted, mirroredScore, shiftedScore);
  EXPECT_GT(fitted, minScore);
  EXPECT_GT(fitted, mirroredScore + margin);
  EXPECT_GT(fitted, shiftedScore + margin);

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
// camera centre: a measurement to run by hand (one stitch per test program
// runs by default).
TEST(RenderedPanorama, DISABLED_RoomCaptureScore) {
  StitchAndScore(testsupport::SyntheticSceneKind::kRoom, 18.0, 5.0);
}

}  // namespace
