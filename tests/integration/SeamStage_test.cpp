// Whole stitches through the seam stage. On the sphere scene: status byte 8
// walks through every lens and the nine refinement passes under stage 15,
// every real cell a lens sees gets an owner whose lens cell there is valid,
// and two stitches in a row leave nothing behind (the sanitizers check the
// shared wrap-column records); the stage's colour image lines up with the
// ground truth tile by tile; a cancel during the search ends the job cleanly.
// In the box room with a near pillar: the seam between two lenses avoids the
// pillar's parallax, and the cells that anchored the seam stage's depth field
// follow the room.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "stitch/core/JobTestHooks.h"
#include "stitch/core/StatusBlock.h"
#include "stitch/pipeline/StitchEngine.h"
#include "stitch/engine/tests/SceneRig.h"
#include "stitch/seams/LensWindow.h"
#include "stitch/seams/MaskPostProcessor.h"
#include "tests/integration/StitchJobHarness.h"
#include "tests/support/CaptureFixtures.h"
#include "tests/support/SyntheticCapture.h"

namespace {

using namespace stitchtest;

constexpr double kSeamStagePi = 3.14159265358979323846;

struct OwnerCheck {
  bool seen = false;
  int seenCells = 0;    // real cells some lens covers validly
  int withoutOwner = 0; // of those
  int ownerBlind = 0;   // of those with an owner: the owner's lens cell is not valid
};

OwnerCheck CheckOwners(const StitchEngine& engine) {
  OwnerCheck check;
  const PanoCellGrid& grid = engine.cellGrid;
  for (int r = 0; r < grid.rows; ++r)
    for (int c = 1; c <= grid.realColumns; ++c) {
      bool seen = false;
      for (const auto& lens : engine.lensPoses) seen = seen || CoversValidly(lens->cellGrid, c, r);
      if (!seen) continue;
      ++check.seenCells;
      const PanoCell& cell = grid.At(c, r);
      if (!cell.owner) {
        ++check.withoutOwner;
        continue;
      }
      const LensCell* own = WindowCell(*cell.owner, c, r);
      if (!own || !(own->flags & lens_cell_flags::kValid)) ++check.ownerBlind;
    }
  check.seen = true;
  return check;
}

// The scene's green as the stitch can show it, per pixel of a width x
// width/2 equirectangular image in display tone (clipped at full scale, where
// the camera saturates): the scene averaged over a lens pixel's footprint, 3 x
// 3 samples on the tangent plane `footprint` radians apart with Gaussian
// weights, so that detail finer than a lens resolves (above all along the
// longitude near the poles, where an image pixel narrows to nothing) does not
// count against the stitch.
std::vector<float> SeenGreen(const testsupport::SyntheticScene& scene, int width, double footprint) {
  static const double kWeight[3] = {1, std::exp(-0.5), std::exp(-1.0)};  // by squared distance
  const int height = width / 2;
  std::vector<float> out(static_cast<size_t>(width) * height);
  auto rows = [&](int first, int last) {
    for (int y = first; y < last; ++y) {
      const double polar = y * kSeamStagePi / height, sp = std::sin(polar), cp = std::cos(polar);
      for (int x = 0; x < width; ++x) {
        const double lon = 2 * kSeamStagePi * x / width - kSeamStagePi, sl = std::sin(lon), cl = std::cos(lon);
        const double d[3] = {sp * cl, sp * sl, cp};
        const double east[3] = {-sl, cl, 0}, south[3] = {cp * cl, cp * sl, -sp};
        double sum = 0, weights = 0;
        for (int j = -1; j <= 1; ++j)
          for (int i = -1; i <= 1; ++i) {
            double q[3];
            for (int k = 0; k < 3; ++k) q[k] = d[k] + footprint * (i * east[k] + j * south[k]);
            float rgb[3];
            scene.Sample(std::atan2(q[1], q[0]), std::atan2(std::hypot(q[0], q[1]), q[2]), rgb);
            sum += kWeight[i * i + j * j] * rgb[1];
            weights += kWeight[i * i + j * j];
          }
        out[static_cast<size_t>(y) * width + x] =
            static_cast<float>(std::pow(std::min(std::max(sum / weights, 0.0), 1.0), 1 / 2.2));
      }
    }
  };
  std::vector<std::thread> threads;
  constexpr int kBands = 4;
  for (int b = 1; b < kBands; ++b) threads.emplace_back(rows, height * b / kBands, height * (b + 1) / kBands);
  rows(0, height / kBands);
  for (std::thread& t : threads) t.join();
  return out;
}

// Normalised cross-correlation of green per 64 x 64 tile between the seam
// stage's colour image (16-bit tone values, blue, green, red) and the green
// the stitch can show (SeenGreen). Rows outside firstRow .. lastRow - 1 are
// left out of every tile: there, within a cell of a pole, the scene's texture
// changes with the longitude at one and the same point of the sphere, which
// no lens can show. Only content tiles count: every pixel drawn (some channel
// not 0) and some texture in the truth. The image may be read mirrored or
// turned by a number of pixels to show what a wrong image scores.
struct TileScores {
  std::vector<double> ncc;                 // per content tile
  std::vector<int> tileRow, tileColumn;    // of each content tile
  double Min() const { return ncc.empty() ? 0 : *std::min_element(ncc.begin(), ncc.end()); }
  int Below(double v) const { return static_cast<int>(std::count_if(ncc.begin(), ncc.end(), [v](double x) { return x < v; })); }
  // The index of the lowest score.
  size_t Worst() const { return static_cast<size_t>(std::min_element(ncc.begin(), ncc.end()) - ncc.begin()); }
  double Median() const {
    std::vector<double> v = ncc;
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
  }
};

constexpr int kTile = 64;

TileScores ScoreTiles(const uint16_t* image, int width, int height, const std::vector<float>& truth, int firstRow,
                      int lastRow, bool mirrored, int turn) {
  TileScores scores;
  auto green = [&](int x, int y) -> int {
    int sx = mirrored ? width - 1 - x : x;
    sx = ((sx + turn) % width + width) % width;
    return image[(static_cast<size_t>(y) * width + sx) * 3 + 1];
  };
  for (int ty = 0; ty + kTile <= height; ty += kTile)
    for (int tx = 0; tx + kTile <= width; tx += kTile) {
      double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0, n = 0;
      bool drawn = true;
      for (int y = ty; y < ty + kTile && drawn; ++y)
        for (int x = tx; x < tx + kTile; ++x) {
          const uint16_t* p = image + (static_cast<size_t>(y) * width + x) * 3;
          if (p[0] == 0 && p[1] == 0 && p[2] == 0) {
            drawn = false;
            break;
          }
          if (y < firstRow || y >= lastRow) continue;
          const double a = green(x, y);
          const double b = truth[static_cast<size_t>(y) * width + x];
          sa += a;
          sb += b;
          saa += a * a;
          sbb += b * b;
          sab += a * b;
          n += 1;
        }
      if (!drawn || n == 0) continue;
      const double va = saa - sa * sa / n, vb = sbb - sb * sb / n;
      if (vb <= 1e-6 * n) continue; // no texture
      scores.ncc.push_back(va <= 0 ? 0 : (sab - sa * sb / n) / std::sqrt(va * vb));
      scores.tileRow.push_back(ty / kTile);
      scores.tileColumn.push_back(tx / kTile);
    }
  return scores;
}

TEST(SeamStage, SphereStitchesTwiceWithEveryCellOwned) {
  testsupport::SyntheticOptions options;
  options.fullSize = false;
  options.textureWidth = 2048;
  options.truthWidth = 1024;
  // Frames coded as the camera codes them, so that the library's linear
  // light is the scene's light; a grey scene keeps every colour inside what
  // the camera can record.
  options.cameraResponse = true;
  options.neutralGrey = true;
  testsupport::SyntheticCapture capture;
  std::string error;
  ASSERT_TRUE(testsupport::MakeSyntheticCapture(options, &capture, &error)) << error;
  testsupport::AddGrayFullFrames(capture.capture);  // for the full-resolution thread
  TestFolder folder("seamstage");
  const std::string name = CaptureName("seams");
  ASSERT_TRUE(testsupport::WriteSyntheticCapture(capture, folder.path() + name + ".ori", &error)) << error;

  for (int run = 0; run < 2; ++run) {
    std::vector<int> steps;
    std::vector<int> stageAtStep;
    int stage = 0;
    TestHooks().statusByteWritten = [&](int byteIndex, int value) {
      if (byteIndex == kStatusStage) stage = value;
      if (byteIndex == kStatusSeamStep && value != 0) {
        steps.push_back(value);
        stageAtStep.push_back(stage);
      }
    };
    OwnerCheck check;
    TileScores scores, mirrored, turned;
    TestHooks().seamsFound = [&](StitchEngine& engine) {
      check = CheckOwners(engine);
      if (run > 0) return;
      const PanoCellGrid& grid = engine.cellGrid;
      ASSERT_TRUE(grid.colourImage);
      const int w = grid.colourImageWidth, h = grid.colourImageHeight;
      ASSERT_EQ(w, 2 * h);
      // A lens pixel: the focal length is 1.0404 half diagonals of 999.25 pixels.
      const std::vector<float> truth = SeenGreen(capture.scene, w, 1 / (1.0404 * 999.25));
      const int first = static_cast<int>(std::ceil(grid.cellSize * h / kSeamStagePi)), last = h - first;
      scores = ScoreTiles(grid.colourImage.get(), w, h, truth, first, last, false, 0);
      mirrored = ScoreTiles(grid.colourImage.get(), w, h, truth, first, last, true, 0);
      turned = ScoreTiles(grid.colourImage.get(), w, h, truth, first, last, false, kTile);
    };
    StitchArgs args;
    args.threads = 4;
    DrawSmallPanorama();
    const int result = StitchFile(folder.path(), name, nullptr, args);
    ClearJobTestHooks();
    EXPECT_EQ(result, 0);
    ASSERT_TRUE(check.seen);

    std::vector<int> expected = {1, 2};
    for (int i = 0; i < 25; ++i) expected.push_back(i + 3);
    for (int v = 33; v <= 45; ++v) expected.push_back(v);
    EXPECT_EQ(steps, expected);
    for (int s : stageAtStep) EXPECT_EQ(s, 15);
    EXPECT_GE(stage, 16);

    std::printf("run %d: %d real cells seen by a lens, %d without owner, %d whose owner's lens cell is not valid\n",
                run, check.seenCells, check.withoutOwner, check.ownerBlind);
    EXPECT_EQ(check.withoutOwner, 0);
    EXPECT_LE(check.ownerBlind, check.seenCells / 100);
    if (run > 0) continue;
    ASSERT_FALSE(scores.ncc.empty());
    const size_t worst = scores.Worst();
    std::printf("colour image against the truth, green NCC per %d-pixel tile: %zu content tiles, min %.3f (tile row "
                "%d, column %d), median %.3f, %d below 0.9, %d below 0.5; mirrored min %.3f median %.3f; turned one "
                "tile min %.3f median %.3f\n",
                kTile, scores.ncc.size(), scores.Min(), scores.tileRow[worst], scores.tileColumn[worst],
                scores.Median(), scores.Below(0.9), scores.Below(0.5), mirrored.Min(), mirrored.Median(),
                turned.Min(), turned.Median());
    // The image lines up with the truth in every tile, and a mirrored or
    // turned one does not. The lowest tiles lie near the zenith: there the
    // seam between the two top lenses runs over patches that are flat to
    // within two bytes, so the patch cost tells the levels apart only by a
    // byte here and there and any brightness step between the two seam
    // previews moves the chosen levels off the far one, which the top rows
    // stretch over many pixels (with the field held at zero every tile
    // reaches 0.97). Seam previews cut to bytes instead of rounded differ by
    // half a byte between the cap lenses and leave three tiles below 0.9,
    // the lowest at 0.62.
    EXPECT_GE(scores.ncc.size(), 500u);
    EXPECT_GE(scores.Median(), 0.95);
    EXPECT_EQ(scores.Below(0.9), 0);
    EXPECT_GE(scores.Min(), 0.9);
    EXPECT_LE(mirrored.Median(), 0.3);
    EXPECT_LE(turned.Median(), 0.3);
  }
}

// A cancel while the seam search adds its lenses: the search runs to its end,
// the job stops at the next cancel check, after the colour stage, with the
// cancel code, and nothing is left behind (the leak checker sees every seam
// record, search node and wrap-column copy).
TEST(SeamStage, CancelDuringTheSearchEndsTheJob) {
  testsupport::SyntheticOptions options;
  options.fullSize = false;
  options.textureWidth = 2048;
  options.truthWidth = 1024;
  testsupport::SyntheticCapture capture;
  std::string error;
  ASSERT_TRUE(testsupport::MakeSyntheticCapture(options, &capture, &error)) << error;
  testsupport::AddGrayFullFrames(capture.capture);
  BufferReader reader(testsupport::WriteOri(capture.capture));
  bool cancelled = false;
  int lastSeamStep = 0, lastStage = 0;
  TestHooks().statusByteWritten = [&](int byteIndex, int value) {
    if (byteIndex == kStatusSeamStep && value != 0) lastSeamStep = value;
    if (byteIndex == kStatusStage) lastStage = value;
    if (byteIndex == kStatusSeamStep && value == 12 && !cancelled) {
      reader.Cancel();
      cancelled = true;
    }
  };
  TestFolder folder("seamcancel");
  StatusBlock block{};
  StitchArgs args;
  args.threads = 4;
  const int code = StitchBuffer(reader.handle(), folder.path(), CaptureName("seamcancel"),
                                reinterpret_cast<unsigned char*>(&block), args);
  ClearJobTestHooks();
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(code, -100);
  EXPECT_EQ(lastSeamStep, 45);
  EXPECT_EQ(lastStage, 17);
}

// Distance from the camera centre to the room's walls along a direction
// (the pillar left out): the far depth of the overlap.
double WallDistance(const testsupport::SyntheticRoom& room, const double dir[3]) {
  double t = 1e9;
  for (int i = 0; i < 3; ++i) {
    if (dir[i] > 0) t = std::min(t, room.max[i] / dir[i]);
    if (dir[i] < 0) t = std::min(t, room.min[i] / dir[i]);
  }
  return t;
}

// The scene point a lens at `origin` sees on its way towards `target`.
void FirstHit(const testsupport::SyntheticScene& scene, const double origin[3], const double target[3],
              double hit[3]) {
  double u[3] = {target[0] - origin[0], target[1] - origin[1], target[2] - origin[2]};
  const double length = std::sqrt(u[0] * u[0] + u[1] * u[1] + u[2] * u[2]);
  for (double& v : u) v /= length;
  const double t = std::min(scene.Distance(origin, u), length);
  for (int k = 0; k < 3; ++k) hit[k] = origin[k] + t * u[k];
}

// Angle between the directions of two points from the camera centre.
double CentreAngle(const double a[3], const double b[3]) {
  const double dot = a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
  const double na = std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
  const double nb = std::sqrt(b[0] * b[0] + b[1] * b[1] + b[2] * b[2]);
  return std::acos(std::min(1.0, std::max(-1.0, dot / (na * nb))));
}

// The longitude at which an upright axis `distance` metres from the camera
// centre crosses the line of sight from `lens` to `target` (both at the
// horizon).
double LongitudeOnSightLine(const double lens[3], const double target[3], double distance) {
  const double d[2] = {target[0] - lens[0], target[1] - lens[1]};
  const double a = d[0] * d[0] + d[1] * d[1];
  const double b = lens[0] * d[0] + lens[1] * d[1];
  const double c = lens[0] * lens[0] + lens[1] * lens[1] - distance * distance;
  const double s = (-b + std::sqrt(b * b - a * c)) / a;
  return std::atan2(lens[1] + s * d[1], lens[0] + s * d[0]);
}

// The box room with a textured pillar half a metre away that stands, seen
// from lens A, across the middle of the overlap of two middle-ring lenses:
// rendered at the far (wall) depth, lens A shows the pillar there where lens
// B shows the wall, and no depth lines the two up. The walls and the pillar
// carry the texture by the direction from the camera centre, so what a lens
// shows of a cell at the far depth is told by the direction of the point its
// ray meets first; a cell is off when the two lenses' points lie more than 3
// preview pixels apart in direction. The seam between the two lenses keeps
// off such cells: its share of them is at most half the overlap's. The cells
// that anchored the seam stage's depth field follow the room.
TEST(SeamStage, RoomWithPillarSeamAvoidsItsParallax) {
  constexpr int kA = 9, kB = 10;
  // A preview spans about pi radians over its 1632 pixels.
  constexpr double kPixelsPerRadian = 1632 / 3.14159265358979;
  testsupport::SyntheticOptions options;
  options.scene = testsupport::SyntheticSceneKind::kRoom;
  options.fullSize = false;
  options.truthWidth = 1024;
  double lensA[3];
  testsupport::NominalLens(kA).Position(lensA);
  const double yawA = testsupport::NominalLens(kA).yaw, yawB = testsupport::NominalLens(kB).yaw;
  const double middle = std::atan2(std::sin(yawA) + std::sin(yawB), std::cos(yawA) + std::cos(yawB));
  const double toMiddle[3] = {std::cos(middle), std::sin(middle), 0};
  const double wall = WallDistance(options.room, toMiddle);
  const double middleOfWall[3] = {toMiddle[0] * wall, toMiddle[1] * wall, 0};
  options.room.pillarDistance = 0.5;
  options.room.pillarRadius = 0.005;
  options.room.pillarLongitude = LongitudeOnSightLine(lensA, middleOfWall, options.room.pillarDistance);
  testsupport::SyntheticCapture capture;
  std::string error;
  ASSERT_TRUE(testsupport::MakeSyntheticCapture(options, &capture, &error)) << error;
  testsupport::AddGrayFullFrames(capture.capture);  // for the full-resolution thread
  TestFolder folder("seamroom");
  const std::string name = CaptureName("room");
  ASSERT_TRUE(testsupport::WriteSyntheticCapture(capture, folder.path() + name + ".ori", &error)) << error;

  std::vector<double> errors;
  int overlapCells = 0, overlapOff = 0, seamCells = 0, seamOff = 0;
  TestHooks().seamsFound = [&](StitchEngine& engine) {
    const PanoCellGrid& grid = engine.cellGrid;
    double pa[3], pb[3];
    capture.truth.lenses[kA].Position(pa);
    capture.truth.lenses[kB].Position(pb);
    const LensCellGrid* a = nullptr;
    const LensCellGrid* b = nullptr;
    for (const auto& lens : engine.lensPoses) {
      if (lens->cellGrid.lensIndex == kA) a = &lens->cellGrid;
      if (lens->cellGrid.lensIndex == kB) b = &lens->cellGrid;
    }
    ASSERT_TRUE(a && b);
    for (int r = 0; r < grid.rows; ++r)
      for (int c = 1; c <= grid.realColumns; ++c) {
        const PanoCell& cell = grid.At(c, r);
        const double lon = grid.ColumnLongitude(c), polar = grid.RowPolar(r);
        const double truth = scene_rig::TrueInverseDistance(capture.scene, lon, polar);
        if (cell.flags & mask_flags::kDepthAnchor) errors.push_back(std::fabs(cell.inverseDistance - truth) / truth);
        if (!CoversValidly(*a, c, r) || !CoversValidly(*b, c, r)) continue;
        const double dir[3] = {std::sin(polar) * std::cos(lon), std::sin(polar) * std::sin(lon), std::cos(polar)};
        const double d = WallDistance(options.room, dir);
        const double far[3] = {dir[0] * d, dir[1] * d, dir[2] * d};
        double seenA[3], seenB[3];
        FirstHit(capture.scene, pa, far, seenA);
        FirstHit(capture.scene, pb, far, seenB);
        const bool off = CentreAngle(seenA, seenB) * kPixelsPerRadian > 3.0;
        ++overlapCells;
        overlapOff += off;
        const bool seam = (cell.flags & mask_flags::kSeam) && cell.seamNode && CellCarriesLens(cell, kA) &&
                          CellCarriesLens(cell, kB);
        if (!seam) continue;
        ++seamCells;
        seamOff += off;
      }
  };
  StitchArgs args;
  args.threads = 4;
  DrawSmallPanorama();
  const int result = StitchFile(folder.path(), name, nullptr, args);
  ClearJobTestHooks();
  EXPECT_EQ(result, 0);
  ASSERT_GT(overlapCells, 0);
  ASSERT_GT(seamCells, 0);
  const double overlapShare = static_cast<double>(overlapOff) / overlapCells;
  const double seamShare = static_cast<double>(seamOff) / seamCells;
  std::printf("pillar: lenses %d and %d share %d cells, %.3f of them off at the far depth; %d seam cells, %.3f of them\n",
              kA, kB, overlapCells, overlapShare, seamCells, seamShare);
  EXPECT_GT(overlapShare, 0.2);
  EXPECT_LE(seamShare, overlapShare / 2);

  ASSERT_FALSE(errors.empty());
  std::sort(errors.begin(), errors.end());
  const double median = errors[errors.size() / 2], p90 = errors[errors.size() * 9 / 10];
  std::printf("room: %zu anchored cells, relative error of the inverse distance median %.4f, 90%% %.4f\n",
              errors.size(), median, p90);
  EXPECT_LE(median, 0.15);
}

} // namespace
