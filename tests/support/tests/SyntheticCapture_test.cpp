// The synthetic capture generator against the lens model it renders through:
// neighbouring lenses must agree on where the scene is, the room must show
// the parallax its geometry explains, the pixels must follow the exposures
// and the vignetting records, and the full capture must be a valid .ori.
#include "tests/support/SyntheticCapture.h"

#include <gtest/gtest.h>
#include <png.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "stitch/core/RawFileReader.h"
#include "stitch/core/SphereProjection.h"
#include "stitch/output/DepthModule.h"
#include "stitch/engine/StitchTables.h"
#include "tests/support/PatchCompare.h"
#include "tests/support/TestJpeg.h"

using namespace testsupport;
namespace fs = std::filesystem;

namespace {

constexpr double kD = 999.25;  // half-size pixels per normalized unit

// A lens of the recorded (or true) geometry, for projecting.
struct Lens {
  LensProjection projection;
  std::unique_ptr<LensPose> pose;
  explicit Lens(const SyntheticLensGeometry& g) {
    projection.Init(1600, 1200, g.centreX, g.centreY, g.focal);
    double position[3];
    g.Position(position);
    const double range[4] = {-M_PI, 0, M_PI, M_PI};
    pose = std::make_unique<LensPose>(&projection, position, g.yaw, g.polar, g.tilt, range);
  }
  // Half-size pixel (JPEG rows top-down) to the viewing ray, and back.
  void Ray(double x, double y, double ray[3]) const { LensPointToRay(*pose, (x - 815.5) / kD, (611.5 - y) / kD, ray); }
  // False when the direction is behind the lens.
  bool Pixel(const double direction[3], double* x, double* y) const {
    const double n = std::sqrt(direction[0] * direction[0] + direction[1] * direction[1] + direction[2] * direction[2]);
    const LensOrientation& o = pose->orientation;
    const double axis[3] = {o.sinPolar * o.cosYaw, o.sinPolar * o.sinYaw, o.cosPolar};
    if ((direction[0] * axis[0] + direction[1] * axis[1] + direction[2] * axis[2]) / n < 0.3) return false;
    double phi, theta, px, py, r;
    DirectionToSphere(pose->secondRef, direction[0], direction[1], direction[2], &phi, &theta);
    ProjectSphereToLens(*pose, phi, theta, &px, &py, &r);
    *x = px * kD + 815.5;
    *y = 611.5 - py * kD;
    return true;
  }
};

struct Gray {
  int w = 0, h = 0;
  std::vector<uint8_t> v;
  double At(double x, double y) const {
    const int x0 = static_cast<int>(std::floor(x)), y0 = static_cast<int>(std::floor(y));
    const double fx = x - x0, fy = y - y0;
    auto p = [&](int xx, int yy) { return static_cast<double>(v[static_cast<size_t>(yy) * w + xx]); };
    return (p(x0, y0) * (1 - fx) + p(x0 + 1, y0) * fx) * (1 - fy) +
           (p(x0, y0 + 1) * (1 - fx) + p(x0 + 1, y0 + 1) * fx) * fy;
  }
  bool Inside(double x, double y, double margin) const {
    return x >= margin && y >= margin && x < w - 1 - margin && y < h - 1 - margin;
  }
};

Gray Decode(const Bytes& jpeg) {
  Gray g;
  EXPECT_TRUE(DecodeJpeg(jpeg.data(), jpeg.size(), &g.w, &g.h, &g.v, true));
  return g;
}

struct Residual {
  double dx = 0, dy = 0, score = 0, contrast = 0;
};

// Resamples lens B into lens A's pixel grid around (x, y) through `toB`
// (A pixel -> B pixel) and finds the shift of A's patch that matches it
// best: whole pixels within +-2, then quarter pixels around the best.
template <class Map>
bool MatchPatch(const Gray& a, const Gray& b, double x, double y, Map toB, Residual* out) {
  constexpr int r = 8;
  std::vector<double> pb, pa;
  for (int v = -r; v <= r; ++v) {
    for (int u = -r; u <= r; ++u) {
      double bx, by;
      if (!toB(x + u, y + v, &bx, &by) || !b.Inside(bx, by, 1)) return false;
      pb.push_back(b.At(bx, by));
    }
  }
  const auto range = std::minmax_element(pb.begin(), pb.end());
  out->contrast = *range.second - *range.first;
  // Only patches with structure in both directions can be placed: a straight
  // edge or stripes leave the shift along them open.
  double xx = 0, yy = 0, xy = 0;
  constexpr int n = 2 * r + 1;
  for (int v = 1; v < n - 1; ++v) {
    for (int u = 1; u < n - 1; ++u) {
      const double gx = pb[v * n + u + 1] - pb[v * n + u - 1], gy = pb[(v + 1) * n + u] - pb[(v - 1) * n + u];
      xx += gx * gx, yy += gy * gy, xy += gx * gy;
    }
  }
  const double root = std::sqrt((xx - yy) * (xx - yy) + 4 * xy * xy);
  const double weak = (xx + yy - root) / 2, strong = (xx + yy + root) / 2;
  if (out->contrast < 40 || weak < 0.25 * strong) return false;
  out->score = -2;
  auto tryShift = [&](double sx, double sy) {
    pa.clear();
    for (int v = -r; v <= r; ++v)
      for (int u = -r; u <= r; ++u) pa.push_back(a.At(x + u + sx, y + v + sy));
    const double s = Ncc(pa, pb);
    if (s > out->score) out->dx = sx, out->dy = sy, out->score = s;
  };
  for (int sy = -2; sy <= 2; ++sy)
    for (int sx = -2; sx <= 2; ++sx) tryShift(sx, sy);
  const double cx = out->dx, cy = out->dy;
  for (double sy = cy - 0.75; sy <= cy + 0.75; sy += 0.25)
    for (double sx = cx - 0.75; sx <= cx + 0.75; sx += 0.25) tryShift(sx, sy);
  return true;
}

// Walks a grid over lens A and matches every textured patch that lens B also
// sees; returns the shifts found.
template <class Map>
std::vector<Residual> Residuals(const Gray& a, const Gray& b, Map toB) {
  std::vector<Residual> found;
  for (double y = 24; y < a.h - 24; y += 37) {
    for (double x = 24; x < a.w - 24; x += 37) {
      Residual r;
      if (MatchPatch(a, b, x, y, toB, &r) && r.score > 0.9) found.push_back(r);
    }
  }
  return found;
}

std::string TempPath(const std::string& name) {
  return (fs::temp_directory_path() / ("synthetic_" + std::to_string(::getpid()) + "_" + name)).string();
}

TEST(SyntheticCapture, BracketExposuresFollowTheHandHeldRule) {
  struct Case {
    int value, lines, gain;
  } cases[] = {{1000, 62, 16}, {6000, 375, 16}, {24000, 1200, 20}, {100000, 2272, 44}};
  for (const Case& c : cases) {
    const OriExposure x = BracketExposure(c.value);
    EXPECT_EQ(x.shutterLines, c.lines) << c.value;
    EXPECT_EQ(x.gain, c.gain) << c.value;
    EXPECT_EQ(x.totalLines, 2470) << c.value;
    EXPECT_EQ(x.totalRows, 3888) << c.value;
  }
}

TEST(SyntheticCapture, LensRecordsChainTheAimsAndDecodeBack) {
  SyntheticPerturbation p;
  p.aim = 0.02, p.tilt = 0.01, p.centre = 0.01, p.focal = 0.01, p.seed = 9;
  SyntheticOptions options;
  options.perturbation = p;
  options.recordsFromTruth = true;
  options.lenses = {0};
  options.fullSize = false;
  options.textureWidth = 256;
  SyntheticCapture capture;
  std::string error;
  ASSERT_TRUE(MakeSyntheticCapture(options, &capture, &error)) << error;
  const std::vector<SyntheticLensGeometry> decoded = DecodeLensRecords(capture.capture.lenses);
  for (int k = 0; k < kOriLensCount; ++k) {
    const SyntheticLensGeometry& t = capture.truth.lenses[k];
    const SyntheticLensGeometry& n = NominalLens(k);
    // The truth is perturbed, and the records carry it.
    EXPECT_GT(std::fabs(t.focal - n.focal) + std::fabs(t.tilt - n.tilt), 0.0) << k;
    EXPECT_NEAR(WrapAngle(decoded[k].yaw - t.yaw) * std::sin(t.polar), 0, 2e-7) << k;
    EXPECT_NEAR(decoded[k].polar, t.polar, 2e-7) << k;
    EXPECT_NEAR(decoded[k].tilt, t.tilt, 1e-8) << k;
    EXPECT_NEAR(decoded[k].centreX, t.centreX, 2e-8) << k;
    EXPECT_NEAR(decoded[k].focal, t.focal, 2e-8) << k;
    EXPECT_EQ(capture.capture.lenses[k].imgIdx, k);
  }
  // Only the first lens of the chain holds an absolute aim.
  const int first = AimChainOrder()[0];
  EXPECT_EQ(capture.capture.lenses[first].aimInfoDirY,
            static_cast<int32_t>(std::round(capture.truth.lenses[first].polar * 1e8)));

  // A focal the records cannot hold is refused, not written.
  std::vector<SyntheticLensGeometry> lenses(kOriLensCount);
  for (int k = 0; k < kOriLensCount; ++k) lenses[k] = NominalLens(k);
  lenses[7].focal = 1.7;
  std::vector<TagCameraConfInfo> records;
  EXPECT_FALSE(EncodeLensRecords(lenses, 10, &records, &error));
  EXPECT_NE(error.find("focal of lens 7"), std::string::npos) << error;
}

TEST(SyntheticCapture, NominalLayoutCoversTheSphere) {
  std::vector<std::unique_ptr<Lens>> lenses;
  for (int k = 0; k < kOriLensCount; ++k) lenses.push_back(std::make_unique<Lens>(NominalLens(k)));
  int seenTwice = 0, total = 0;
  for (int i = 0; i < 60; ++i) {
    for (int j = 0; j < 120; ++j) {
      const double polar = std::acos(1 - 2 * (i + 0.5) / 60), lon = 2 * M_PI * j / 120 - M_PI;
      const double d[3] = {std::sin(polar) * std::cos(lon), std::sin(polar) * std::sin(lon), std::cos(polar)};
      int seen = 0;
      for (const auto& lens : lenses) {
        double x, y;
        if (lens->Pixel(d, &x, &y) && x >= 16 && x < 1616 && y >= 12 && y < 1212) ++seen;
      }
      ASSERT_GE(seen, 1) << "direction " << lon << ", " << polar << " is not covered";
      seenTwice += seen >= 2;
      ++total;
    }
  }
  EXPECT_GT(seenTwice, total * 7 / 10);
}

// Renders lenses 2, 9 and 10 (an upper-ring lens above a middle-ring lens and
// its neighbour in the ring) at half size.
SyntheticCapture MakeThreeLenses(SyntheticSceneKind scene) {
  SyntheticOptions options;
  options.scene = scene;
  options.seed = 3;
  options.lenses = {2, 9, 10};
  options.fullSize = false;
  options.textureWidth = 4096;
  SyntheticCapture capture;
  std::string error;
  EXPECT_TRUE(MakeSyntheticCapture(options, &capture, &error)) << error;
  return capture;
}

TEST(SyntheticCapture, NeighbouringLensesAgreeOnSceneDirections) {
  const SyntheticCapture capture = MakeThreeLenses(SyntheticSceneKind::kSphere);
  const OriCapture& cap = capture.capture;
  const int mid = capture.truth.middleExposure;
  // The geometry a reader recovers from the lens records.
  const std::vector<SyntheticLensGeometry> recorded = DecodeLensRecords(cap.lenses);
  for (const auto& pair : {std::make_pair(9, 2), std::make_pair(9, 10)}) {
    const Lens a(recorded[pair.first]), b(recorded[pair.second]);
    const Gray ia = Decode(cap.frames[cap.Entry(1, pair.first, mid)]);
    const Gray ib = Decode(cap.frames[cap.Entry(1, pair.second, mid)]);
    auto toB = [&](double x, double y, double* bx, double* by) {
      double ray[3];
      a.Ray(x, y, ray);
      return b.Pixel(ray, bx, by);
    };
    const std::vector<Residual> found = Residuals(ia, ib, toB);
    ASSERT_GT(found.size(), 20u) << pair.first << "-" << pair.second;
    std::vector<double> lengths;
    for (const Residual& r : found) {
      EXPECT_LE(std::hypot(r.dx, r.dy), 1.0) << pair.first << "-" << pair.second;
      lengths.push_back(std::hypot(r.dx, r.dy));
    }
    EXPECT_LE(Median(lengths), 0.26) << pair.first << "-" << pair.second;
  }
  // Rendering is seeded: the same options give the same frames.
  const SyntheticCapture again = MakeThreeLenses(SyntheticSceneKind::kSphere);
  EXPECT_EQ(again.capture.frames, cap.frames);
}

TEST(SyntheticCapture, RoomParallaxIsExplainedByItsGeometry) {
  const SyntheticCapture capture = MakeThreeLenses(SyntheticSceneKind::kRoom);
  const OriCapture& cap = capture.capture;
  const int mid = capture.truth.middleExposure;
  const std::vector<SyntheticLensGeometry> recorded = DecodeLensRecords(cap.lenses);
  const Lens a(recorded[9]), b(recorded[2]);
  const Gray ia = Decode(cap.frames[cap.Entry(1, 9, mid)]);
  const Gray ib = Decode(cap.frames[cap.Entry(1, 2, mid)]);
  // Through the known walls: the scene point along A's ray, seen from B.
  auto toB = [&](double x, double y, double* bx, double* by) {
    double ray[3];
    a.Ray(x, y, ray);
    const double t =
        capture.scene.Distance(a.pose->position, ray) / std::sqrt(ray[0] * ray[0] + ray[1] * ray[1] + ray[2] * ray[2]);
    double seen[3];
    for (int i = 0; i < 3; ++i) seen[i] = a.pose->position[i] + t * ray[i] - b.pose->position[i];
    return b.Pixel(seen, bx, by);
  };
  const std::vector<Residual> found = Residuals(ia, ib, toB);
  ASSERT_GT(found.size(), 20u);
  std::vector<double> lengths;
  for (const Residual& r : found) lengths.push_back(std::hypot(r.dx, r.dy));
  EXPECT_LE(Median(lengths), 0.26);
  EXPECT_LE(*std::max_element(lengths.begin(), lengths.end()), 1.0);
  // Taking the walls as infinitely far misplaces the same points by pixels.
  std::vector<double> parallax;
  for (double y = 100; y < ia.h - 100; y += 50) {
    for (double x = 100; x < ia.w - 100; x += 50) {
      double near[2], far[2], ray[3];
      a.Ray(x, y, ray);
      if (toB(x, y, &near[0], &near[1]) && b.Pixel(ray, &far[0], &far[1]) && ib.Inside(near[0], near[1], 0))
        parallax.push_back(std::hypot(near[0] - far[0], near[1] - far[1]));
    }
  }
  ASSERT_FALSE(parallax.empty());
  EXPECT_GT(Median(parallax), 5.0);
}

TEST(SyntheticCapture, PixelsFollowTheExposuresAndTheVignettingRecords) {
  // A flat grey texture: every pixel is its radiance times the exposure,
  // divided by the lens's vignetting curve at the pixel's radius.
  const std::string texture = TempPath("grey.png");
  std::vector<uint8_t> grey(64 * 32 * 3, 128);
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = 64, image.height = 32, image.format = PNG_FORMAT_RGB;
  ASSERT_TRUE(png_image_write_to_file(&image, texture.c_str(), 0, grey.data(), 0, nullptr));
  SyntheticOptions options;
  options.texturePath = texture;
  options.lenses = {12};
  options.fullSize = false;
  options.exposures = 6;
  SyntheticCapture capture;
  std::string error;
  ASSERT_TRUE(MakeSyntheticCapture(options, &capture, &error)) << error;
  fs::remove(texture);
  const OriCapture& cap = capture.capture;
  ASSERT_EQ(cap.header.hdrMode, 4);
  const double radiance = SrgbToLinear(128 / 255.0);
  const OriExposure middle = GetExposure(cap.header, 3);
  for (int e = 0; e < 6; ++e) {
    const OriExposure x = GetExposure(cap.header, e);
    const double scale = 0.8 * x.shutterLines * x.gain / (static_cast<double>(middle.shutterLines) * middle.gain);
    EXPECT_NEAR(capture.truth.exposureScale[e], scale, 1e-12) << e;
    int w, h;
    std::vector<uint8_t> rgb;
    ASSERT_TRUE(
        DecodeJpeg(cap.frames[cap.Entry(1, 12, e)].data(), cap.frames[cap.Entry(1, 12, e)].size(), &w, &h, &rgb));
    for (const auto& at :
         {std::make_pair(816, 612), std::make_pair(400, 300), std::make_pair(40, 30), std::make_pair(1590, 1190)}) {
      const double rho = std::hypot(at.first - 815.5, at.second - 611.5) / std::hypot(815.5, 611.5);
      for (int c = 0; c < 3; ++c) {
        double sum = 0;
        for (int j = -4; j < 4; ++j)
          for (int i = -4; i < 4; ++i) sum += rgb[(static_cast<size_t>(at.second + j) * w + at.first + i) * 3 + c];
        // Pixel channels are red, green, blue; the records' curves blue, green, red.
        const double expected = std::min(1.0, radiance * scale / VignetCurve(cap.vignets[12], 2 - c, rho));
        EXPECT_NEAR(SrgbToLinear(sum / 64 / 255), expected, 0.012 * expected + 0.002)
            << "exposure " << e << " channel " << c << " at " << at.first << "," << at.second;
      }
    }
  }
  // The shading is real: the corner is darker than the centre by the curve.
  EXPECT_GT(VignetCurve(cap.vignets[12], 1, 1.0), 1.25);

  // The library's colour tables read the records back as the gain that
  // undoes this shading, with a flat grid and a neutral white balance.
  auto tables = std::make_unique<StitchTables>();
  std::vector<TagCameraVignetInfo> records = cap.vignets;
  tables->BuildColourCurves(25, 2, 1, records.data(), 10, 1.0);
  for (int c = 0; c < 3; ++c) {
    EXPECT_EQ(tables->whiteBalance[c], 1.0);
    EXPECT_EQ(tables->vignetGrid[c][12][110], 65536);
    for (const auto& at : {std::make_pair(816, 612), std::make_pair(400, 300), std::make_pair(0, 0)}) {
      const int qx = at.first < 816 ? 815 - at.first : at.first - 816;
      const int qy = at.second < 612 ? 611 - at.second : at.second - 612;
      const double gain = tables->vignetCurve[c][12][tables->radiusMapPreview[qy * 816 + qx]] / 1048576.0;
      const double rho = std::hypot(at.first - 815.5, at.second - 611.5) / std::hypot(815.5, 611.5);
      EXPECT_NEAR(gain, VignetCurve(cap.vignets[12], c, rho), 2e-4) << c << " at " << at.first << "," << at.second;
    }
  }
}

TEST(SyntheticCapture, FullCaptureIsAValidContainerWithItsTruth) {
  SyntheticOptions options;
  options.textureWidth = 4096;
  options.truthWidth = 512;
  SyntheticCapture capture;
  std::string error;
  ASSERT_TRUE(MakeSyntheticCapture(options, &capture, &error)) << error;
  const std::string path = TempPath("full.ori");
  ASSERT_TRUE(WriteSyntheticCapture(capture, path, &error)) << error;

  RawFileReader reader;
  reader.SetFileSource(path.c_str());
  ASSERT_EQ(reader.ReadRawFile(), 0);
  const OriCapture& cap = capture.capture;
  for (int kind = 1; kind <= 2; ++kind) {
    for (int lens = 0; lens < kOriLensCount; ++lens) {
      for (int e = 0; e < 3; ++e) {
        const Bytes& expected = cap.frames[cap.Entry(kind, lens, e)];
        ASSERT_EQ(reader.GetJpgFileSize(kind, lens, e), static_cast<int>(expected.size()));
        if (lens % 8 != 0 || e == 2) continue;  // a sample of the frames is decoded
        Bytes frame(expected.size());
        ASSERT_TRUE(reader.GetJpgFile(frame.data(), kind, lens, e));
        ASSERT_EQ(frame, expected);
        int w, h, sampling;
        std::vector<uint8_t> pixels;
        ASSERT_TRUE(DecodeJpeg(frame.data(), frame.size(), &w, &h, &pixels, true, &sampling));
        EXPECT_EQ(w, kind == 1 ? 1632 : 3264);
        EXPECT_EQ(h, kind == 1 ? 1224 : 2448);
        EXPECT_EQ(sampling, TJSAMP_420);
      }
    }
  }
  // Brighter exposures give brighter images.
  auto mean = [&](int e) {
    const Gray g = Decode(cap.frames[cap.Entry(1, 12, e)]);
    double s = 0;
    for (uint8_t v : g.v) s += v;
    return s / g.v.size();
  };
  EXPECT_LT(mean(0), mean(1));
  EXPECT_LT(mean(1), mean(2));
  int tw, th;
  std::vector<uint8_t> thumb;
  ASSERT_TRUE(DecodeJpeg(cap.thumbnail.data(), cap.thumbnail.size(), &tw, &th, &thumb));
  EXPECT_EQ(tw, 408);
  EXPECT_EQ(th, 306);

  // The truth file reads back as written, with its image beside it.
  SyntheticTruth truth;
  ASSERT_TRUE(ReadSyntheticTruth(TruthPathFor(path), &truth, &error)) << error;
  EXPECT_EQ(truth.exposures, 3);
  EXPECT_EQ(truth.middleExposure, 1);
  EXPECT_EQ(truth.texture, "procedural");
  for (int e = 0; e < 6; ++e) EXPECT_EQ(truth.exposureScale[e], capture.truth.exposureScale[e]);
  for (int k = 0; k < kOriLensCount; ++k) {
    EXPECT_EQ(truth.lenses[k].yaw, capture.truth.lenses[k].yaw);
    EXPECT_EQ(truth.lenses[k].focal, capture.truth.lenses[k].focal);
    EXPECT_EQ(truth.recorded[k].polar, capture.truth.recorded[k].polar);
    EXPECT_EQ(truth.lenses[k].positionRadius, capture.truth.lenses[k].positionRadius);
  }
  const std::string image = (fs::path(path).parent_path() / truth.truthImage).string();
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_file(&png, image.c_str()));
  EXPECT_EQ(png.width, 512u);
  EXPECT_EQ(png.height, 256u);
  png_image_free(&png);
  fs::remove(path);
  fs::remove(TruthPathFor(path));
  fs::remove(image);
}

// A truth without an image of its own (the kept rendered captures) reads
// back, so that the kept capture is used instead of rendered again.
TEST(SyntheticCapture, TruthWithoutImageReadsBack) {
  SyntheticTruth truth;
  truth.scene = SyntheticSceneKind::kRoom;
  truth.lenses.assign(kOriLensCount, NominalLens(0));
  truth.recorded = truth.lenses;
  truth.truthWidth = 4096;
  truth.truthHeight = 2048;
  truth.neutralGrey = true;
  truth.brightArea = {0.25, 0.5, 1.0, 1.5, 6.0};
  const std::string path = (fs::temp_directory_path() / ("truth-" + std::to_string(getpid()) + ".txt")).string();
  std::string error;
  ASSERT_TRUE(WriteSyntheticTruth(truth, path, &error)) << error;
  SyntheticTruth back;
  EXPECT_TRUE(ReadSyntheticTruth(path, &back, &error)) << error;
  EXPECT_EQ(back.truthImage, "");
  EXPECT_EQ(back.truthWidth, 4096);
  EXPECT_EQ(back.truthHeight, 2048);
  EXPECT_EQ(back.scene, SyntheticSceneKind::kRoom);
  // The scene's own bright area and greyness, which a scorer rebuilds the
  // scene with.
  EXPECT_TRUE(back.neutralGrey);
  EXPECT_EQ(back.brightArea.lonMin, 0.25);
  EXPECT_EQ(back.brightArea.lonMax, 0.5);
  EXPECT_EQ(back.brightArea.polarMin, 1.0);
  EXPECT_EQ(back.brightArea.polarMax, 1.5);
  EXPECT_EQ(back.brightArea.gain, 6.0);
  fs::remove(path);
}

TEST(SyntheticScene, BrightAreaScalesOnlyItsRectangle) {
  SyntheticScene scene = SyntheticScene::Procedural(3, 512);
  const double points[2][2] = {{0.3, 1.2}, {-0.3, 1.2}};  // inside, outside
  for (const auto& p : points)
    for (const SyntheticLight& light : scene.Lights())
      ASSERT_FALSE(p[0] >= light.lonMin && p[0] <= light.lonMax && p[1] >= light.polarMin && p[1] <= light.polarMax);
  float before[2][3], after[2][3];
  for (int i = 0; i < 2; ++i) scene.Sample(points[i][0], points[i][1], before[i]);
  scene.SetBrightArea(SyntheticLight{0.2, 0.4, 1.1, 1.3, {}}, 5.0);
  for (int i = 0; i < 2; ++i) scene.Sample(points[i][0], points[i][1], after[i]);
  for (int c = 0; c < 3; ++c) {
    EXPECT_FLOAT_EQ(after[0][c], 5 * before[0][c]) << c;
    EXPECT_EQ(after[1][c], before[1][c]) << c;
  }
}

// The procedural pattern is one and the same scene whichever compiler builds
// the tests: every stitch test's figures were measured on it (gcc's build),
// and a draw of the seeded generator taken in an order left to the compiler
// (a call's arguments) gave clang's build other shapes' colours. The digest
// is of the radiance in steps of 1/4096 at 512 x 256 pixels; it changes only
// when the pattern is changed on purpose.
TEST(SyntheticScene, ProceduralPatternIsTheSameOnEveryCompiler) {
  const std::vector<float> radiance = SyntheticScene::Procedural(1, 1024).EquirectRadiance(512);
  ASSERT_EQ(radiance.size(), 512u * 256 * 3);
  uint64_t digest = 1469598103934665603ull;
  for (float v : radiance) {
    const int64_t step = std::llround(v * 4096.0);
    for (int b = 0; b < 8; ++b) digest = (digest ^ ((static_cast<uint64_t>(step) >> (8 * b)) & 0xff)) * 1099511628211ull;
  }
  EXPECT_EQ(digest, 0x15dce0600f3dccdull) << std::hex << digest;
}

// The scene mover's disc at each exposure: its centre steps on, and the
// radius is an angle on the sphere (a longitude step counts by the sine of
// the polar angle).
TEST(SyntheticSceneMover, CoversItsDiscAtEachExposure) {
  SyntheticSceneMover m;
  m.lon = 0.5;
  m.polar = 1.4;
  m.stepLon = 0.1;
  m.radius = 0.05;
  EXPECT_TRUE(m.Covers(0, 0.5, 1.4));
  EXPECT_TRUE(m.Covers(0, 0.5, 1.44));
  EXPECT_FALSE(m.Covers(0, 0.5, 1.46));
  EXPECT_TRUE(m.Covers(0, 0.549, 1.4));
  EXPECT_FALSE(m.Covers(0, 0.56, 1.4));
  EXPECT_TRUE(m.Covers(1, 0.6, 1.4));
  EXPECT_FALSE(m.Covers(1, 0.5, 1.4));
  m.polar = 0.3;  // near the pole a longitude step is short
  EXPECT_TRUE(m.Covers(0, 0.62, 0.3));
}

TEST(SyntheticScene, TiltedCameraAndRoomEdges) {
  SyntheticScene scene = SyntheticScene::Procedural(3, 1024);
  scene.SetKind(SyntheticSceneKind::kRoom);
  SyntheticRoom room;
  room.edges = true;
  scene.SetRoom(room);
  const double a = 0.06, b = -0.04, origin[3] = {0, 0, 0};
  scene.SetTilt(a, b);
  // The camera sees the scene's up direction where level angles (a, b) put it.
  const double up[3] = {-std::sin(a), std::cos(a) * std::sin(b), std::cos(a) * std::cos(b)};
  double lon, polar;
  int face;
  scene.Locate(origin, up, &lon, &polar, &face);
  EXPECT_LT(polar, 1e-6);
  EXPECT_EQ(face, 6);  // the ceiling
  scene.SetTilt(0, 0);
  // A door darkens its wall: the same texture direction, on the wall and in the door.
  const double wall[3] = {3.0, -0.3, 0.9}, door[3] = {3.0, -0.3, -0.3};  // above the door, in it
  float rgbWall[3], rgbDoor[3], plainWall[3], plainDoor[3];
  scene.Radiance(origin, wall, rgbWall);
  scene.Radiance(origin, door, rgbDoor);
  scene.Locate(origin, wall, &lon, &polar, &face);
  scene.Sample(lon, polar, plainWall);
  EXPECT_EQ(face, 2);
  scene.Locate(origin, door, &lon, &polar, &face);
  scene.Sample(lon, polar, plainDoor);
  for (int c = 0; c < 3; ++c) {
    EXPECT_NEAR(rgbWall[c], plainWall[c] * 0.95f, 1e-5f);
    EXPECT_NEAR(rgbDoor[c], plainDoor[c] * 0.25f, 1e-5f);
  }
}

TEST(SyntheticCapture, DepthCaptureSweepsTheRoomItsImagesShow) {
  SyntheticOptions options;
  options.scene = SyntheticSceneKind::kRoom;
  options.columnImages = 30;
  options.depthCapture = true;
  options.lenses = {0};
  options.fullSize = false;
  options.truthWidth = 64;
  options.textureWidth = 512;
  options.room.max[0] = 2.0;
  options.lidar.room.max[0] = 4.0;  // replaced by the scene's room
  options.lidar.stand = false;
  options.lidar.revolutions = 24;
  options.lidar.packetsPerRevolution = 60;
  SyntheticCapture capture;
  std::string error;
  ASSERT_TRUE(MakeSyntheticCapture(options, &capture, &error)) << error;
  Bytes bytes = WriteOri(capture.capture);
  RawFileReader reader;
  reader.SetBufferSource(bytes.data(), static_cast<int>(bytes.size()));
  reader.SetValidLength(static_cast<int>(bytes.size()));
  ASSERT_EQ(reader.ReadRawFile(), 0);
  EXPECT_EQ(reader.lensCount, 3);
  EXPECT_EQ(reader.rawImageInfo.deviceId, 11);
  EXPECT_EQ(reader.rawImageInfo.multiShootMode, 2);

  // Every decoded sample lies on the scene's walls in its direction.
  DepthModule module;
  ASSERT_TRUE(module.LoadLidarData(&reader, 0));
  ASSERT_TRUE(module.BuildPoints());
  const double origin[3] = {0, 0, 0};
  size_t checked = 0;
  double worst = 0;
  for (const DepthPoint& p : module.Points()) {
    if (!IsSelectedPoint(p, 2)) continue;
    const double d[3] = {std::sin(p.polar) * std::cos(p.longitude), std::sin(p.polar) * std::sin(p.longitude),
                         std::cos(p.polar)};
    worst = std::max(worst, std::fabs(p.range - capture.scene.Distance(origin, d)));
    ++checked;
  }
  EXPECT_GT(checked, capture.lidar.truth.size() * 9 / 10);
  EXPECT_LT(worst, 0.01);
  double farthestX = 0;
  for (const LidarSampleTruth& t : capture.lidar.truth) farthestX = std::max(farthestX, t.point[0]);
  EXPECT_NEAR(farthestX, 2.0, 1e-9);
}

TEST(SyntheticCapture, RefusesBadOptions) {
  SyntheticCapture capture;
  std::string error;
  SyntheticOptions options;
  options.exposures = 4;
  EXPECT_FALSE(MakeSyntheticCapture(options, &capture, &error));
  options = SyntheticOptions();
  options.lenses = {25};
  EXPECT_FALSE(MakeSyntheticCapture(options, &capture, &error));
  options = SyntheticOptions();
  options.room.max[2] = -0.1;  // the camera outside the room
  options.scene = SyntheticSceneKind::kRoom;
  EXPECT_FALSE(MakeSyntheticCapture(options, &capture, &error));
  options = SyntheticOptions();
  options.texturePath = TempPath("missing.png");
  EXPECT_FALSE(MakeSyntheticCapture(options, &capture, &error));
  EXPECT_NE(error.find("missing.png"), std::string::npos);
  // A depth capture: the column camera in a room without pillar.
  options = SyntheticOptions();
  options.depthCapture = true;
  options.columnImages = 30;
  EXPECT_FALSE(MakeSyntheticCapture(options, &capture, &error));  // the sphere
  options.scene = SyntheticSceneKind::kRoom;
  options.room.pillarRadius = 0.1;
  EXPECT_FALSE(MakeSyntheticCapture(options, &capture, &error));
  options.room.pillarRadius = 0;
  options.columnImages = 0;
  EXPECT_FALSE(MakeSyntheticCapture(options, &capture, &error));
}

}  // namespace
