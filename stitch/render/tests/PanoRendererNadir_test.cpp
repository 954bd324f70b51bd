// The renderer's nadir corrections of the 31-lens layouts on hand-built
// full-resolution planes: lens 30 re-rendered through the ground with the
// job's nadir pose and its markers covered (PlaceNadirLens), and the markers
// that a bottom-row lens sees covered by the best-matching nearby ring
// (PatchBottomLens). The job's tone tables are simple closed forms (tone
// code c is linear light 16 c) and there is no lens shading, so that the
// corrections only move pixels.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "stitch/core/LensModel.h"
#include "stitch/core/LensProjection.h"
#include "stitch/core/SphereProjection.h"
#include "stitch/core/StitchContext.h"
#include "stitch/engine/LensPoseRecord.h"
#include "stitch/engine/PanoCellGrid.h"
#include "stitch/render/PanoRenderer.h"
#include "stitch/engine/StitchTables.h"
#include "tests/support/SyntheticCapture.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kDeg = kPi / 180;
constexpr int kW = PanoRenderer::kPlaneWidth, kH = PanoRenderer::kPlaneHeight;
constexpr int kCW = kW / 2, kCH = kH / 2;
constexpr double kViewFocal = 1388.19203282543;
constexpr double kMarkerAngle = 0.4322168589159826;
constexpr double kNearRing = 0.22475276663631094;

// Aim, intrinsics and Cartesian position of one lens of the rig.
struct RigLens {
  double yaw = 0, polar = 150 * kDeg, roll = 0;
  double focal = 1.39;
  double principal[2] = {0, 0};
  double position[3] = {0.015, 0, -0.026};
};

// Image 30 looks straight down.
RigLens NadirLens30() {
  RigLens lens;
  lens.polar = 0.99999444444444441 * kPi;
  lens.roll = -kPi / 2;
  lens.position[0] = 0, lens.position[2] = -0.03;
  return lens;
}

// Bottom-row lens of column c: 30 degrees off the nadir, 36 degrees per
// column, the image's +x towards the nadir; lens 2 (column 0) has an
// off-centre principal point.
RigLens BottomLens(int column) {
  RigLens lens;
  lens.yaw = -36 * kDeg * column;
  lens.roll = -kPi / 2;
  if (column == 0) lens.principal[0] = 0.01;
  lens.position[0] = 0.015 * std::cos(lens.yaw);
  lens.position[1] = 0.015 * std::sin(lens.yaw);
  return lens;
}

// Twelve-bit planes of one lens as the render pass holds them.
struct Planes {
  std::vector<uint16_t> y = std::vector<uint16_t>(static_cast<size_t>(kW) * kH);
  std::vector<uint16_t> uv = std::vector<uint16_t>(static_cast<size_t>(kW) * kH / 2);
  uint16_t& Y(int x, int r) { return y[static_cast<size_t>(r) * kW + x]; }
  uint16_t& U(int x, int r) { return uv[static_cast<size_t>(r) * kCW + x]; }
  uint16_t& V(int x, int r) { return uv[static_cast<size_t>(kCW) * kCH + static_cast<size_t>(r) * kCW + x]; }
  bool operator==(const Planes& o) const { return y == o.y && uv == o.uv; }
};

uint32_t Hash(uint32_t x, uint32_t y, uint32_t salt) {
  uint32_t h = x * 0x9E3779B1u ^ (y + 0x7F4A7C15u) * 0x85EBCA77u ^ salt * 0xC2B2AE3Du;
  h ^= h >> 15;
  h *= 0x2C1B3C6Du;
  h ^= h >> 12;
  return h;
}

// Luma 800 .. 1999 and chroma 1900 .. 2199 of no visible pattern.
Planes NoisePlanes() {
  Planes p;
  for (int r = 0; r < kH; ++r)
    for (int x = 0; x < kW; ++x) p.Y(x, r) = static_cast<uint16_t>(800 + Hash(x, r, 1) % 1200);
  for (int r = 0; r < kCH; ++r)
    for (int x = 0; x < kCW; ++x) {
      p.U(x, r) = static_cast<uint16_t>(1900 + Hash(x, r, 2) % 300);
      p.V(x, r) = static_cast<uint16_t>(1900 + Hash(x, r, 3) % 300);
    }
  return p;
}

void DrawDisc(Planes* p, double cx, double cy, double radius, uint16_t value) {
  for (int r = static_cast<int>(cy - radius) - 1; r <= cy + radius + 1; ++r)
    for (int x = static_cast<int>(cx - radius) - 1; x <= cx + radius + 1; ++x)
      if (x >= 0 && r >= 0 && x < kW && r < kH && std::hypot(x - cx, r - cy) <= radius) p->Y(x, r) = value;
}

class PanoRendererNadirTest : public ::testing::Test {
protected:
  void SetUp() override {
    LensModel::Instance();
    StitchTables& tables = *StitchTables::Instance();
    for (int c = 0; c < 65536; ++c) tables.toneDecode[c] = std::max(1, 16 * c);
    for (int l = 0; l < StitchTables::kLinearSize; ++l)
      tables.toneEncode[l] = static_cast<uint16_t>(std::min(l / 16, StitchTables::kToneCodeMax));
    std::memset(tables.lensTypeShading, 0, sizeof tables.lensTypeShading);
    std::memset(tables.colourTable, 0, sizeof tables.colourTable);
    SetPose(Pose());
    for (int k = 0; k < 31; ++k) SetLens(k, k == 30 ? NadirLens30() : BottomLens(k / 3));
    renderer_.reset(new PanoRenderer(&grid_, &poses_, nullptr, nullptr));
  }
  void TearDown() override {
    renderer_.reset();
    poses_.clear();
    StitchTables::Free();
    StitchContext::Free();
  }

  void SetLens(int k, const RigLens& lens) {
    if (poses_.size() < 31) {
      poses_.resize(31);
      projections_.resize(31);
    }
    projections_[k].reset(new LensProjection());
    projections_[k]->Init(1600, 1200, lens.principal[0], lens.principal[1], lens.focal);
    const double footprint[4] = {-kPi, 0, kPi, kPi};
    poses_[k].reset(new LensPoseRecord(projections_[k].get(), lens.position,
                                       LensOrientation(lens.yaw, lens.polar, lens.roll), footprint, k, &grid_));
  }
  const LensPose& Lens(int k) const { return *poses_[k]; }

  static NadirPose Pose() {
    NadirPose pose;
    std::memset(static_cast<void*>(&pose), 0, sizeof pose);
    return pose;
  }
  static void SetPose(const NadirPose& pose) { StitchContext::Instance()->nadirPose = pose; }

  PanoCellGrid grid_;
  std::vector<std::unique_ptr<LensProjection>> projections_;
  std::vector<std::unique_ptr<LensPoseRecord>> poses_;
  std::unique_ptr<PanoRenderer> renderer_;
};

// ---------------------------------------------------------------------------
// Lens 30.

// Where the ground point g (nadir view units) shows: in the new image 30
// (the pixel of lens 30's geometry that looks at it) and in the incoming
// image 30 (through lens 2's geometry, the view offset of lens 2's right
// edge and the plane transform of the pose).
void GroundSites(const LensPose& lens30, const LensPose& lens2, const double pose[7], double gx, double gy,
                 double* outX, double* outY, double* inX, double* inY) {
  const double d = lens30.projection->halfDiagonal;
  double px, py, radius;
  const double t = std::hypot(gx, gy) * 600 / kViewFocal;
  ProjectSphereToLens(lens30, std::atan2(gy, gx), kPi - std::atan(t), &px, &py, &radius);
  *outX = 2 * d * px + 1631.5;
  *outY = 2 * d * py + 1223.5;
  double edge[3];
  const double w = 1599, h = 1199;
  LensPointToRay(lens2, w / std::sqrt(w * w + h * h), 0, edge);
  const double offset = 1120 - kViewFocal * edge[0] / edge[2];
  double x, y;
  testsupport::ApplyNadirTransform(pose, gx, gy, &x, &y);
  const double vx = 600 * x + offset, vy = 600 * y;
  ProjectSphereToLens(lens2, std::atan2(vy, vx), kPi - std::atan(std::hypot(vx, vy) / kViewFocal), &px, &py, &radius);
  *inX = 2 * d * px + 1631.5;
  *inY = 2 * d * py + 1223.5;
}

TEST_F(PanoRendererNadirTest, Lens30KeepsNeutralValuesWhereNothingIsWritten) {
  // A flat coloured image: what is written keeps its luma and colour, what
  // is not is black with neutral chroma. The pose carries part of the new
  // image beyond what the incoming one shows.
  NadirPose shifted = Pose();
  shifted.shiftX = -0.5;
  SetPose(shifted);
  Planes p;
  std::fill(p.y.begin(), p.y.end(), 1000);
  std::fill(p.uv.begin(), p.uv.begin() + kCW * kCH, 2300);
  std::fill(p.uv.begin() + kCW * kCH, p.uv.end(), 1850);
  renderer_->PlaceNadirLens(p.y.data(), p.uv.data());
  int written = 0, blank = 0, blankBlocks = 0, fullBlocks = 0;
  for (int r = 0; r < kH; ++r)
    for (int x = 0; x < kW; ++x) {
      if (p.Y(x, r) == 0) {
        ++blank;
        continue;
      }
      ++written;
      ASSERT_NEAR(p.Y(x, r), 1000, 2) << x << " " << r;
    }
  for (int r = 0; r < kCH; ++r)
    for (int x = 0; x < kCW; ++x) {
      int lit = 0;
      for (int k = 0; k < 4; ++k) lit += p.Y(2 * x + k % 2, 2 * r + k / 2) != 0;
      if (lit == 0) {
        ++blankBlocks;
        ASSERT_EQ(p.U(x, r), 2048) << x << " " << r;
        ASSERT_EQ(p.V(x, r), 2048) << x << " " << r;
      } else if (lit == 4) {
        ++fullBlocks;
        ASSERT_NEAR(p.U(x, r), 2300, 3) << x << " " << r;
        ASSERT_NEAR(p.V(x, r), 1850, 3) << x << " " << r;
      }
    }
  EXPECT_GT(written, kW * kH / 10);
  EXPECT_GT(blank, kW * kH / 100);
  EXPECT_GT(blankBlocks, 0);
  EXPECT_GT(fullBlocks, 0);
}

// A bright disc lying on the ground: lens 30 shows it where its own
// geometry sees that ground point, however the pose carries the ground in
// the incoming image; a marker of the pose there covers it, and only there.
TEST_F(PanoRendererNadirTest, Lens30ShowsTheGroundAtThePoseAndCoversMarkersStrictlyInside) {
  const double transform[7] = {0.3, 0.04, -0.03, 0.01, 0.02, -0.05, 0.03};
  const double gx = -0.25, gy = 0.35;  // the disc's ground point
  double outX, outY, inX, inY;
  GroundSites(Lens(30), Lens(2), transform, gx, gy, &outX, &outY, &inX, &inY);
  ASSERT_TRUE(inX > 200 && inX < kW - 200 && inY > 200 && inY < kH - 200) << inX << " " << inY;
  ASSERT_TRUE(outX > 200 && outX < kW - 200 && outY > 200 && outY < kH - 200) << outX << " " << outY;
  // The same pixels for the identity pose lie far apart: the pose matters.
  const double identity[7] = {};
  double idX, idY, idInX, idInY;
  GroundSites(Lens(30), Lens(2), identity, gx, gy, &idX, &idY, &idInX, &idInY);
  ASSERT_GT(std::hypot(idInX - inX, idInY - inY), 60);

  Planes input;
  for (int r = 0; r < kH; ++r)
    for (int x = 0; x < kW; ++x)
      input.Y(x, r) = static_cast<uint16_t>(1000 + 300 * std::sin(0.07 * x) * std::cos(0.05 * r) + Hash(x, r, 4) % 40);
  std::fill(input.uv.begin(), input.uv.end(), 2048);
  DrawDisc(&input, inX, inY, 6, 3800);

  NadirPose pose = Pose();
  pose.rotation = transform[0], pose.scaleX = transform[1], pose.scaleY = transform[2];
  pose.perspective = transform[3], pose.shear = transform[4], pose.shiftX = transform[5], pose.shiftY = transform[6];
  pose.markerSize = 0.02;
  // Marker radius in image 30 as the cover-up measures it.
  double px, py, radius;
  ProjectSphereToLens(Lens(30), 0, kPi - std::atan(pose.markerSize * kMarkerAngle), &px, &py, &radius);
  const double rm = std::fabs(2 * Lens(30).projection->halfDiagonal * px);
  ASSERT_GT(rm, 15);
  ASSERT_LT(rm, 60);

  auto place = [&](const NadirPose& with) {
    Planes p = input;
    SetPose(with);
    renderer_->PlaceNadirLens(p.y.data(), p.uv.data());
    return p;
  };
  auto brightNear = [](Planes& p, double cx, double cy, double reach) {
    int n = 0;
    for (int r = static_cast<int>(cy - reach); r <= cy + reach; ++r)
      for (int x = static_cast<int>(cx - reach); x <= cx + reach; ++x) n += p.Y(x, r) > 3000;
    return n;
  };

  // No markers: the disc shows at its ground point, nowhere else.
  Planes plain = place(pose);
  const int disc = brightNear(plain, outX, outY, 12);
  EXPECT_GT(disc, 40);
  EXPECT_EQ(disc, brightNear(plain, outX, outY, 200));

  // A marker on the disc: the disc is gone; nothing farther than the
  // patch's outer radius changed.
  pose.markerCount = 1;
  pose.markers[0][0] = gx, pose.markers[0][1] = gy;
  Planes covered = place(pose);
  EXPECT_EQ(brightNear(covered, outX, outY, 200), 0);
  int changed = 0;
  for (int r = 0; r < kH; ++r)
    for (int x = 0; x < kW; ++x) {
      if (covered.Y(x, r) == plain.Y(x, r)) continue;
      ++changed;
      ASSERT_LT(std::hypot(x - outX, r - outY), 1.5 * rm + 2) << x << " " << r;
    }
  EXPECT_GT(changed, rm * rm);

  // A second marker whose patch reaches the image edge though its centre
  // is inside changes nothing more (the image is written and textured
  // there).
  const int F = static_cast<int>(1.5 * rm);
  int edgeX = -1, edgeY = -1;
  for (int r = kH / 4; r < 3 * kH / 4 && edgeX < 0; r += 8) {
    const int x = F - 2;  // the cover-up needs F < L
    bool textured = false, written = true;
    for (int k = -F; k <= F && written; ++k) {
      written = plain.Y(x + 4, r + k) != 0 && plain.Y(x + F, r + k) != 0;
      textured = textured || plain.Y(x + 4, r + k) != plain.Y(x + 4, r);
    }
    if (written && textured) edgeX = x, edgeY = r;
  }
  for (int x = kW / 4; x < 3 * kW / 4 && edgeX < 0; x += 8) {
    const int r = kH - F + 1;  // the cover-up needs M < kH - F - 1
    bool textured = false, written = true;
    for (int k = -F; k <= F && written; ++k) {
      written = plain.Y(x + k, r - 4) != 0 && plain.Y(x + k, r - F) != 0;
      textured = textured || plain.Y(x + k, r - 4) != plain.Y(x, r - 4);
    }
    if (written && textured) edgeX = x, edgeY = r;
  }
  ASSERT_GE(edgeX, 0) << "no written border of image 30";
  // The ground point that lens 30 sees at that pixel's centre.
  double phi, theta;
  const double d = Lens(30).projection->halfDiagonal;
  ProjectLensToSphere(Lens(30), (edgeX + 0.5 - 1632) / (2 * d), (edgeY + 0.5 - 1224) / (2 * d), &phi, &theta);
  const double reach = std::tan(kPi - theta) * kViewFocal / 600;
  pose.markerCount = 2;
  pose.markers[1][0] = reach * std::cos(phi), pose.markers[1][1] = reach * std::sin(phi);
  Planes withEdge = place(pose);
  EXPECT_TRUE(withEdge == covered) << "marker at " << edgeX << " " << edgeY;

  // The same marker moved inside by the patch's size is covered.
  ProjectLensToSphere(Lens(30), (edgeX + 0.5 - 1632 + (edgeX < F ? 2 * F : 0)) / (2 * d),
                      (edgeY + 0.5 - 1224 - (edgeX < F ? 0 : 2 * F)) / (2 * d), &phi, &theta);
  const double inside = std::tan(kPi - theta) * kViewFocal / 600;
  pose.markers[1][0] = inside * std::cos(phi), pose.markers[1][1] = inside * std::sin(phi);
  EXPECT_FALSE(place(pose) == covered);
}

// ---------------------------------------------------------------------------
// Bottom-row lenses.

// Where lens `lens` sees the ground marker (mx, my) (nadir view units) in
// the renderer's planes, and the pixel holding that place.
void MarkerPosition(const LensPose& lens, double mx, double my, double* x, double* y) {
  const double v = 2 * lens.projection->halfDiagonal;
  double px, py, radius;
  ProjectSphereToLens(lens, std::atan2(my, mx), kPi - std::atan(600 * std::hypot(mx, my) / kViewFocal), &px, &py,
                      &radius);
  *x = px * v + kW / 2.0;
  *y = py * v + kH / 2.0;
}

void MarkerPixel(const LensPose& lens, double mx, double my, int* X, int* Y) {
  double x, y;
  MarkerPosition(lens, mx, my, &x, &y);
  *X = static_cast<int>(x);
  *Y = static_cast<int>(y);
}

// The ground marker that lens `lens` sees at the centre of pixel (X, Y)
// (the inverse projection refined until the forward one lands there).
void MarkerAt(const LensPose& lens, int X, int Y, double* mx, double* my) {
  const double v = 2 * lens.projection->halfDiagonal;
  double tx = X + 0.5, ty = Y + 0.5;
  for (int step = 0; step < 4; ++step) {
    double phi, theta;
    ProjectLensToSphere(lens, (tx - kW / 2.0) / v, (ty - kH / 2.0) / v, &phi, &theta);
    const double reach = std::tan(kPi - theta) * kViewFocal / 600;
    *mx = reach * std::cos(phi);
    *my = reach * std::sin(phi);
    double x, y;
    MarkerPosition(lens, *mx, *my, &x, &y);
    tx += X + 0.5 - x;
    ty += Y + 0.5 - y;
  }
}

// The patch radius D of marker size rho: lens 2's image of the marker size
// at the nadir ring, in the planes' pixels.
double PatchRadius(const LensPose& lens2, double rho) {
  double x0, x1, py, radius;
  ProjectSphereToLens(lens2, 0, kPi - std::atan(kNearRing), &x0, &py, &radius);
  ProjectSphereToLens(lens2, 0, kPi - std::atan(rho * kMarkerAngle + kNearRing), &x1, &py, &radius);
  return std::fabs(x1 - x0) * 2 * lens2.projection->halfDiagonal;
}

// Lens 5 (column 1) and one marker straight along its aim, 36 degrees from
// lens 2's: the patch geometry of the tests below.
class BottomPatchTest : public PanoRendererNadirTest {
protected:
  static constexpr int kLens = 5;
  static constexpr double kRho = 0.01;

  void SetUp() override {
    PanoRendererNadirTest::SetUp();
    D = PatchRadius(Lens(2), kRho);
    F = static_cast<int>(std::floor(1.5 * D));
    G = 1.25 * D;
    pose = Pose();
    pose.markerCount = 1;
    pose.markerSize = kRho;
    const double yaw = Lens(kLens).orientation.yaw, reach = 1.3;
    pose.markers[0][0] = reach * std::cos(yaw), pose.markers[0][1] = reach * std::sin(yaw);
    MarkerPixel(Lens(kLens), pose.markers[0][0], pose.markers[0][1], &X, &Y);
  }
  void Patch(Planes* p, int lens = kLens) {
    SetPose(pose);
    renderer_->PatchBottomLens(lens, p->y.data(), p->uv.data(), kW, kH);
  }
  // Every pixel that changed lies inside the patch around (X, Y).
  static int ChangesAround(Planes& after, Planes& before, int x0, int y0, double reach) {
    int changed = 0;
    for (int r = 0; r < kH; ++r)
      for (int x = 0; x < kW; ++x)
        if (after.Y(x, r) != before.Y(x, r)) {
          ++changed;
          EXPECT_LT(std::hypot(x - x0, r - y0), reach) << x << " " << r;
        }
    return changed;
  }

  double D = 0, G = 0;
  int F = 0;
  NadirPose pose;
  int X = 0, Y = 0;
};

TEST_F(BottomPatchTest, GeometryOfTheFixture) {
  EXPECT_GT(D, 8);
  EXPECT_LT(D, 30);
  EXPECT_TRUE(X > kW / 4 && X < 3 * kW / 4 && Y > kH / 4 && Y < 3 * kH / 4) << X << " " << Y;
}

// The only candidate whose ring matches the marker's ring is copied inside
// the inner radius (from the image as it was before the patch, also where
// candidate and marker overlap), blended out to 1.5 D, and nothing else
// changes. Candidates on every side of the marker.
TEST_F(BottomPatchTest, CopiesTheOnlyMatchingRing) {
  struct Side {
    const char* name;
    double dx, dy;  // candidate offset in units of D
  };
  const Side sides[] = {{"left", -2.2, 0}, {"above", 0, -2.2}, {"right", 2.2, 0}, {"belowLeft", -1.6, 1.6},
                        {"farAboveRight", 3.0, -2.5}};
  for (const Side& side : sides) {
    SCOPED_TRACE(side.name);
    const int dX = static_cast<int>(std::lround(side.dx * D)), dY = static_cast<int>(std::lround(side.dy * D));
    Planes p = NoisePlanes();
    // The candidate's ring repeats the marker's, in the order that keeps
    // the chains of repeats consistent where the two overlap.
    std::vector<std::pair<int, int>> ring;
    for (int oy = -F - 1; oy <= F + 1; ++oy)
      for (int ox = -F - 1; ox <= F + 1; ++ox) {
        const double r2 = ox * ox + oy * oy;
        if (r2 > G * G && r2 < 2.25 * D * D) ring.emplace_back(ox, oy);
      }
    std::sort(ring.begin(), ring.end(), [&](const std::pair<int, int>& a, const std::pair<int, int>& b) {
      return a.first * dX + a.second * dY < b.first * dX + b.second * dY;
    });
    for (const auto& o : ring) p.Y(X + o.first + dX, Y + o.second + dY) = p.Y(X + o.first, Y + o.second);
    Planes before = p;
    Patch(&p);

    const int cX = X + dX, cY = Y + dY;
    int copied = 0;
    for (int oy = -F - 1; oy <= F + 1; ++oy)
      for (int ox = -F - 1; ox <= F + 1; ++ox) {
        const double r = std::hypot(ox, oy);
        if (r >= 1.5 * D) continue;
        const int own = before.Y(X + ox, Y + oy), winner = before.Y(cX + ox, cY + oy);
        if (r <= G) {
          ASSERT_EQ(p.Y(X + ox, Y + oy), winner) << ox << " " << oy;
          ++copied;
          if (ox % 2 == 0 && oy % 2 == 0) {
            const int sx = X / 2 + ox / 2, sy = Y / 2 + oy / 2, wx = cX / 2 + ox / 2, wy = cY / 2 + oy / 2;
            ASSERT_EQ(p.U(sx, sy), before.U(wx, wy)) << ox << " " << oy;
            ASSERT_EQ(p.V(sx, sy), before.V(wx, wy)) << ox << " " << oy;
          }
        } else {
          ASSERT_GE(p.Y(X + ox, Y + oy), std::min(own, winner)) << ox << " " << oy;
          ASSERT_LE(p.Y(X + ox, Y + oy), std::max(own, winner)) << ox << " " << oy;
        }
      }
    EXPECT_GT(copied, 3 * G * G);
    ChangesAround(p, before, X, Y, 1.5 * D + 1);
  }
}

// On a flat image every candidate whose ring misses the marker costs 0:
// the first of them in search order (rows first, from the window's top
// left corner) wins.
TEST_F(BottomPatchTest, TiesGoToTheFirstCandidate) {
  Planes p;
  std::fill(p.y.begin(), p.y.end(), 1000);
  std::fill(p.uv.begin(), p.uv.end(), 2048);
  DrawDisc(&p, X, Y, 0.7 * D, 3900);
  const int cX = X - 3 * F - 3, cY = Y - 3 * F - 3;  // the window's first candidate
  for (int oy = -F; oy <= F; ++oy)
    for (int ox = -F; ox <= F; ++ox)
      if (std::hypot(ox, oy) <= G) p.Y(cX + ox, cY + oy) = static_cast<uint16_t>(1100 + (7 * ox + 13 * oy + 400) % 300);
  Planes before = p;
  Patch(&p);
  for (int oy = -F; oy <= F; ++oy)
    for (int ox = -F; ox <= F; ++ox) {
      if (std::hypot(ox, oy) <= G) {
        ASSERT_EQ(p.Y(X + ox, Y + oy), before.Y(cX + ox, cY + oy)) << ox << " " << oy;
      }
    }
  ChangesAround(p, before, X, Y, 1.5 * D + 1);
}

// Pose values out of range or not finite leave the planes as they are; a
// valid pose on the same planes patches them.
TEST_F(BottomPatchTest, UnusablePoseValuesSkipThePatch) {
  const double nan = std::nan(""), inf = INFINITY;
  struct Case {
    const char* name;
    std::function<void(NadirPose&)> change;
    bool patched;
  };
  const Case cases[] = {
      {"valid", [](NadirPose&) {}, true},
      {"noMarkers", [](NadirPose& p) { p.markerCount = 0; }, false},
      {"negativeCount", [](NadirPose& p) { p.markerCount = -1; }, false},
      {"countAboveSixteen", [](NadirPose& p) { p.markerCount = 17; }, false},
      {"sizeNotANumber", [&](NadirPose& p) { p.markerSize = nan; }, false},
      {"sizeInfinite", [&](NadirPose& p) { p.markerSize = inf; }, false},
      {"sizeZero", [](NadirPose& p) { p.markerSize = 0; }, false},
      {"sizeNegative", [](NadirPose& p) { p.markerSize = -0.01; }, false},
      {"sizeWiderThanTheImage", [](NadirPose& p) { p.markerSize = 1e6; }, false},
      {"markerNotANumber", [&](NadirPose& p) { p.markers[0][0] = nan; }, false},
      {"markerInfinite", [&](NadirPose& p) { p.markers[0][1] = -inf; }, false},
      {"markerFarOut", [](NadirPose& p) { p.markers[0][0] = 1e300; }, false},
      {"badMarkerThenAGoodOne",
       [&](NadirPose& p) {
         p.markers[1][0] = p.markers[0][0], p.markers[1][1] = p.markers[0][1];
         p.markers[0][0] = nan;
         p.markerCount = 2;
       },
       true},
      // 36 degrees off lens 5's aim and more than 30 off lens 2's.
      {"markerAlongLens2",
       [](NadirPose& p) {
         p.markers[0][0] = 1.3, p.markers[0][1] = 0;
       },
       false},
  };
  Planes base = NoisePlanes();
  DrawDisc(&base, X, Y, 0.7 * D, 3900);
  const NadirPose valid = pose;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pose = valid;
    c.change(pose);
    Planes p = base;
    Patch(&p);
    if (c.patched) {
      EXPECT_GT(ChangesAround(p, base, X, Y, 1.5 * D + 1), G * G);
    } else {
      EXPECT_TRUE(p == base);
    }
  }
  pose = valid;
}

// A marker within 30 degrees of a lens's aim is patched by that lens only,
// also across the longitude wrap.
TEST_F(BottomPatchTest, OnlyTheLensAimedAtAMarkerPatchesIt) {
  Planes base = NoisePlanes();
  DrawDisc(&base, X, Y, 0.7 * D, 3900);
  for (int lens : {2, 8, kLens}) {
    Planes p = base;
    Patch(&p, lens);
    EXPECT_EQ(p == base, lens != kLens) << lens;
  }
  // Lens 14 (column 4) turned to 175 degrees; a marker at -175 degrees.
  RigLens turned = BottomLens(4);
  turned.yaw = 175 * kDeg;
  SetLens(14, turned);
  const double yaw = -175 * kDeg;
  pose.markers[0][0] = 1.3 * std::cos(yaw), pose.markers[0][1] = 1.3 * std::sin(yaw);
  int x, y;
  MarkerPixel(Lens(14), pose.markers[0][0], pose.markers[0][1], &x, &y);
  Planes p = NoisePlanes();
  DrawDisc(&p, x, y, 0.7 * D, 3900);
  Planes before = p;
  Patch(&p, 14);
  EXPECT_GT(ChangesAround(p, before, x, y, 1.5 * D + 1), G * G);
}

// Markers at the image's borders: patched while the whole template lies
// more than F + 1 pixels inside (the search window clipped to the image),
// skipped one pixel closer. A narrow lens sees only its own sector.
TEST_F(BottomPatchTest, SearchStaysInsideTheImageAtItsBorders) {
  RigLens narrow = BottomLens(1);
  narrow.polar = 130 * kDeg;
  narrow.focal = 3.0;
  SetLens(kLens, narrow);
  const int near = F + 2, far = F + 1;  // first used and first skipped distance
  struct Site {
    const char* name;
    int x, y;
    bool patched;
  };
  const Site sites[] = {
      {"left", near, kH / 2, true},           {"leftSkipped", far, kH / 2, false},
      {"right", kW - 1 - near, kH / 2, true}, {"rightSkipped", kW - 1 - far, kH / 2, false},
      {"top", kW / 2, near, true},            {"topSkipped", kW / 2, far, false},
      {"bottom", kW / 2, kH - 1 - near, true}, {"bottomSkipped", kW / 2, kH - 1 - far, false},
      {"corner", near, near, true},
  };
  for (const Site& s : sites) {
    SCOPED_TRACE(s.name);
    MarkerAt(Lens(kLens), s.x, s.y, &pose.markers[0][0], &pose.markers[0][1]);
    int x, y;
    MarkerPixel(Lens(kLens), pose.markers[0][0], pose.markers[0][1], &x, &y);
    ASSERT_EQ(x, s.x);
    ASSERT_EQ(y, s.y);
    Planes p = NoisePlanes();
    DrawDisc(&p, x, y, 0.7 * D, 3900);
    Planes before = p;
    Patch(&p);
    if (s.patched) {
      EXPECT_GT(ChangesAround(p, before, x, y, 1.5 * D + 1), G * G);
    } else {
      EXPECT_TRUE(p == before);
    }
  }
}

}  // namespace
