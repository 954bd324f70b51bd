/*
 * Redraws the nadir image as lens A would see it, taking the pixels from lens B's image through
 * the ground-plane transform of the pose. Both entry points copy their input, trace a coarse grid
 * of nodes, interpolate source positions inside each cell, sample four neighbours and correct the
 * shading by the source's radius in lens B. One handles a planar 8-bit image of the padded model
 * size, the other 16-bit luma and half-size chroma at twice that size. The latter ends by covering
 * the markers with nearby ground texture.
 */
#include "stitch/core/NadirReprojection.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "stitch/core/LensModel.h"
#include "stitch/core/LensPose.h"
#include "stitch/core/LensProjection.h"
#include "stitch/core/SphereProjection.h"
#include "stitch/core/TrigTables.h"

namespace {

// Equals kViewFocal / 600: one unit on the ground plane is 600 pixels of the view, the factor used
// in Trace and CoverNadirMarkers. The two constants have to change together.
constexpr double kGroundScale = 2.3136533880423835;
constexpr double kViewFocal = 1388.19203282543;
constexpr double kInverseViewFocal = 0.0007203614315266376;
// Equals 600 * kInverseViewFocal, so a length on the ground plane times this is the tangent of its
// angle from straight down.
constexpr double kMarkerAngle = 0.4322168589159826;
// The largest tone whose high byte is 254, which leaves index + 1 at 255 or less when
// CorrectShading interpolates.
constexpr int kToneMax = 65279;
constexpr int kLinearMax = 1048575;
constexpr double kFixedLimit = 1e7;  // positions beyond any image, kept in int range

const double kFullRange[4] = {-trig::kPi, 0, trig::kPi, trig::kPi};

// A node of the grid: source position in 1/32 pixel, inside flag, radius code.
struct Node {
  int32_t x = 0, y = 0;
  int32_t radius = 0;
  bool inside = false;
};

// The limit times 32 is 3.2e8 and fits int32_t. A non-finite position becomes a far negative one,
// so it falls off the image instead of reaching the integer cast.
int32_t Fixed(double v) {
  if (!std::isfinite(v)) v = -kFixedLimit;
  return static_cast<int32_t>(32 * std::min(std::max(v, -kFixedLimit), kFixedLimit) + 0.5);
}

// Radius 1 is code 32768. The cap of 1.99 gives 65208, which keeps the code below 65536 as an
// index into the radial tables.
int32_t RadiusCode(double r) {
  if (!std::isfinite(r)) r = 1.99;
  return static_cast<int32_t>(std::min(std::max(r, 0.0), 1.99) * 32768);
}

// The input order is longitude, polar angle, distance: (0, pi / 2, 2) gives (2, 0, 0) up to
// rounding.
void CartesianOf(const double spherical[3], double out[3]) {
  const double s = std::sin(spherical[1]);
  out[0] = spherical[2] * s * std::cos(spherical[0]);
  out[1] = spherical[2] * s * std::sin(spherical[0]);
  out[2] = spherical[2] * std::cos(spherical[1]);
}

// The two lenses of a kernel with the lens model's 1600 x 1200 projections.
class NadirGeometry {
public:
  NadirGeometry(const NadirLens& a, const NadirLens& b, const double positionA[3], const double positionB[3]) {
    const LensModel& model = *LensModel::Instance();
    projectionA_.Init(model.width, model.height, a.principal[0], a.principal[1], a.focal);
    projectionB_.Init(model.width, model.height, b.principal[0], b.principal[1], b.focal);
    poseA_.reset(new LensPose(&projectionA_, positionA, a.orientation[0], a.orientation[1], a.orientation[2],
                              kFullRange));
    poseB_.reset(new LensPose(&projectionB_, positionB, b.orientation[0], b.orientation[1], b.orientation[2],
                              kFullRange));
    // Both projections take the model's size, so this holds for lens B too. For 1600 x 1200 it is
    // half of sqrt(1599^2 + 1199^2), about 999.3 pixels.
    halfDiagonal = projectionA_.halfDiagonal;
    // The view's x offset: the middle of lens B's right image edge.
    const double w = model.width - 1, h = model.height - 1;
    double ray[3];
    // The edge is w / 2 pixels from the centre and one unit is half the diagonal, so its
    // normalised x is w / diagonal, about 0.80 for the default size.
    LensPointToRay(*poseB_, w / std::sqrt(w * w + h * h), 0, ray);
    offset_ = 1120 - kViewFocal * (ray[0] / ray[2]);
  }

  // Source of the normalised point (nx, ny) of the new image: normalised
  // position in lens B and its distorted radius.
  void Trace(double nx, double ny, const NadirPose& pose, double* px, double* py, double* radius) const {
    double phi, theta;
    ProjectLensToSphere(*poseA_, nx, ny, &phi, &theta);
    // pi - theta is the angle from straight down, so the nadir itself gives t = 0 and t grows
    // without bound toward the horizon.
    const double t = kGroundScale * std::tan(trig::kPi - theta);
    const double gx = t * std::cos(phi), gy = t * std::sin(phi);
    double s, c;
    TrigTables::Instance()->SinCos(pose.rotation, &s, &c);
    // The order is rotation, scale, perspective, shear, shift, and each step uses the result
    // before it. The scales are stored as differences from 1, so an all-zero pose leaves the point
    // unchanged. With perspective 0.1 and x2 = 2, k is 1.2 and x2 contributes 2.4.
    const double x1 = gx * c - gy * s, y1 = gx * s + gy * c;
    const double x2 = (1 + pose.scaleX) * x1, y2 = (1 + pose.scaleY) * y1;
    const double k = 1 + pose.perspective * x2;
    const double x3 = k * x2 + pose.shear * k * y2 + pose.shiftX, y3 = k * y2 + pose.shiftY;
    const double vx = 600 * x3 + offset_, vy = 600 * y3;
    // Undoes the downward view: a point kViewFocal pixels from its centre lies 45 degrees from the
    // nadir, so theta is 3 pi / 4.
    ProjectSphereToLens(*poseB_, std::atan2(vy, vx), trig::kPi - std::atan(std::sqrt(vx * vx + vy * vy) * kInverseViewFocal),
                        px, py, radius);
  }

  LensPose& PoseA() { return *poseA_; }
  double halfDiagonal = 0;

private:
  // The poses point at these members, so the object has to stay where it was constructed; a moved
  // one would still refer to the old projections.
  LensProjection projectionA_, projectionB_;
  std::unique_ptr<LensPose> poseA_, poseB_;
  double offset_ = 0;
};

// Linear-light shading correction of one sample: tones t (16-bit) of blue,
// green and red, tone luma T, radius code; returns the corrected tones.
void CorrectShading(const NadirShadingTables& tables, const int32_t tone[3], int32_t T, int32_t radiusCode,
                    int32_t out[3]) {
  int64_t L[3];
  for (int c = 0; c < 3; ++c) L[c] = tables.toneToLinear[std::min(std::max(tone[c], 0), 65535)];
  const int32_t q = NadirChromaRatio(L[0], L[1], L[2]);
  T = std::min(std::max(T, 0), kToneMax);
  // The high bytes select the table cell and the low bytes are the weights within it. Both values
  // are at most kToneMax, so qi + 1 and ti + 1 stay within 255.
  const int qi = q >> 8, ti = T >> 8, qf = q & 255, tf = T & 255;
  const int64_t e00 = tables.strength[qi][ti], e01 = tables.strength[qi][ti + 1];
  const int64_t e10 = tables.strength[qi + 1][ti], e11 = tables.strength[qi + 1][ti + 1];
  // Each of the two interpolations multiplies by 256, and the shift by 16 removes both with
  // rounding: four entries of 100 give 100.
  const int64_t h = (((256 - tf) * e00 + tf * e01) * (256 - qf) + ((256 - tf) * e10 + tf * e11) * qf + 32768) >> 16;
  for (int c = 0; c < 3; ++c) {
    const int64_t g = tables.radial[c][radiusCode];
    // 16384 stands for a gain of 1. If (g * h) >> 16 is 8192, the factor is 24576 and a linear
    // value of 1000 becomes 1500. The 64-bit types leave room for the products.
    const int64_t corrected = (L[c] * (((g * h) >> 16) + 16384)) >> 14;
    out[c] = tables.linearToTone[std::min<int64_t>(std::max<int64_t>(corrected, 0), kLinearMax)];
  }
}

// Interpolated node value with corner weights in 1/64 (sum 4096).
int64_t Blend(int64_t v00, int64_t v01, int64_t v10, int64_t v11, int wx, int wy) {
  // The weights sum to 64 * 64 = 4096, hence the shift by 12 with 2048 for rounding. Halfway
  // between 320 and 640 (wx = 32, wy = 0) the result is 480.
  return ((64 - wy) * (64 - wx) * v00 + (64 - wy) * wx * v01 + wy * (64 - wx) * v10 + wy * wx * v11 + 2048) >> 12;
}

// The four corner nodes of a cell and the sampling position of one of its
// pixels (weights wx, wy in 1/64).
class CellCorners {
public:
  // cr and cc have to stay below the last node row and column, since the other corners are reached
  // by offset from the first. The references need the node vector to outlive this object.
  CellCorners(const std::vector<Node>& nodes, int columns, int cr, int cc)
      : n00_(nodes[static_cast<size_t>(cr) * columns + cc]),
        n01_((&n00_)[1]),
        n10_((&n00_)[columns]),
        n11_((&n00_)[columns + 1]) {}

  bool AnyInside() const { return n00_.inside || n01_.inside || n10_.inside || n11_.inside; }
  bool AllInside() const { return n00_.inside && n01_.inside && n10_.inside && n11_.inside; }

  // Source position (1/32 pixel) and radius code; false when the pixel is
  // not written (a corner outside and the position off the image).
  bool Sample(int wx, int wy, int64_t xLimit, int64_t yLimit, int64_t* X, int64_t* Y, int32_t* radius) const {
    *X = Blend(n00_.x, n01_.x, n10_.x, n11_.x, wx, wy);
    *Y = Blend(n00_.y, n01_.y, n10_.y, n11_.y, wx, wy);
    *radius = static_cast<int32_t>(
        std::min<int64_t>(Blend(n00_.radius, n01_.radius, n10_.radius, n11_.radius, wx, wy), 65535));
    // A blend of four inside corners lies between them, so the limits are tested only where a
    // corner is outside.
    return AllInside() || (*X >= 0 && *X < xLimit && *Y >= 0 && *Y < yLimit);
  }

private:
  // Declared first because the other three are initialised from its address.
  const Node& n00_;
  const Node& n01_;
  const Node& n10_;
  const Node& n11_;
};

// Node grid of `columns` x `rows` nodes `step` pixels apart.
std::vector<Node> BuildNodes(const NadirGeometry& geometry, const NadirPose& pose, int columns, int rows, int step,
                             double centreX, double centreY, double unit, double width, double height) {
  std::vector<Node> nodes(static_cast<size_t>(columns) * rows);
  const double d = geometry.halfDiagonal;
  for (int j = 0; j < rows; ++j)
    for (int i = 0; i < columns; ++i) {
      double px, py, radius;
      // `unit` is the size of an image pixel in model pixels: 1 for the padded image and 0.5 for
      // the doubled one. Dividing by the half diagonal gives normalised units, and the next step
      // reverses this for the source.
      geometry.Trace((step * i - centreX) * unit / d, (step * j - centreY) * unit / d, pose, &px, &py, &radius);
      const double x = d / unit * px + centreX, y = d / unit * py + centreY;
      Node& n = nodes[static_cast<size_t>(j) * columns + i];
      n.x = Fixed(x);
      n.y = Fixed(y);
      // The bounds end one pixel early because sampling also reads the right and lower neighbours.
      // A NaN fails the comparisons and counts as outside.
      n.inside = x >= 0 && x < width - 1 && y >= 0 && y < height - 1;
      n.radius = RadiusCode(radius);
    }
  return nodes;
}

}  // namespace

int32_t NadirChromaRatio(int64_t blue, int64_t green, int64_t red) {
  // These weights sum to 16384, so Y keeps the scale of the inputs.
  const int64_t weighted = 1868 * blue + 9617 * green + 4899 * red;
  const int64_t Y = (weighted + 8192) >> 14;
  // Black has no chroma; the neutral ratio is returned and the division by zero avoided.
  if (Y <= 0) return 32768;
  const int64_t chroma = 8192 * blue - 5427 * green - 2765 * red;
  // Integer division truncates toward zero, so the negative branch rounds away from it to get a
  // true floor: -1 becomes -16384.
  const int64_t floored = chroma >= 0 ? chroma / 16384 * 16384 : -((-chroma + 16383) / 16384) * 16384;
  // The chroma weights sum to zero, so grey gives 32768. A pure blue of 1000 has Y = 114 and
  // reaches 104628, which the clamp cuts to 65279.
  const int64_t q = (floored + ((weighted + 8192) >> 15) + 32768 * Y) / Y;
  return static_cast<int32_t>(std::min<int64_t>(std::max<int64_t>(q, 0), kToneMax));
}

void ReprojectNadirImage(uint8_t* pixels, const NadirLens& a, const NadirLens& b, const NadirPose& pose,
                         const NadirShadingTables& tables) {
  const LensModel& model = *LensModel::Instance();
  const int W = model.PaddedWidth(), H = model.PaddedHeight();
  const size_t plane = static_cast<size_t>(W) * H;
  // Sampling jumps around the image while the output goes into the same buffer, so it reads from a
  // copy.
  std::vector<uint8_t> work(pixels, pixels + 3 * plane);
  std::memset(pixels, 0, 3 * plane);

  double positionA[3], positionB[3];
  CartesianOf(a.position, positionA);
  CartesianOf(b.position, positionB);
  const NadirGeometry geometry(a, b, positionA, positionB);
  // Rounded up, plus one closing node: a width of 1632 makes 102 cells and 103 nodes. A height of
  // 1224 makes 77 cells that reach 1232, and the pixel loops stop at H.
  const int columns = (W + 15) / 16 + 1, rows = (H + 15) / 16 + 1;
  const std::vector<Node> nodes =
      BuildNodes(geometry, pose, columns, rows, 16, W / 2.0 - 0.5, H / 2.0 - 0.5, 1.0, W, H);

  // Positions below this limit have ix at most W - 2 and iy at most H - 2, so the neighbours at +
  // 1 and + W exist.
  const int64_t xLimit = 32LL * W - 32, yLimit = 32LL * H - 32;
  for (int cr = 0; cr + 1 < rows; ++cr)
    for (int cc = 0; cc + 1 < columns; ++cc) {
      const CellCorners corners(nodes, columns, cr, cc);
      if (!corners.AnyInside()) continue;
      for (int r = 0; r < 16 && 16 * cr + r < H; ++r)
        for (int c = 0; c < 16 && 16 * cc + c < W; ++c) {
          int64_t X, Y;
          int32_t radius;
          // A cell is 16 pixels wide, so one pixel is 4 of the 64 weight steps.
          if (!corners.Sample(4 * c, 4 * r, xLimit, yLimit, &X, &Y, &radius)) continue;
          const int64_t ix = X >> 5, iy = Y >> 5, fx = X - 32 * ix, fy = Y - 32 * iy;
          int64_t sum[3];
          int32_t tone[3];
          for (int ch = 0; ch < 3; ++ch) {
            const uint8_t* p = work.data() + ch * plane + iy * W + ix;
            // The weights sum to 1024, and dropping two bits leaves 256 times the pixel: a flat
            // 200 gives 204800 and a tone of 51200. T below comes out on the same scale.
            sum[ch] = (32 - fy) * (32 - fx) * p[0] + (32 - fy) * fx * p[1] + fy * (32 - fx) * p[W] + fy * fx * p[W + 1];
            tone[ch] = static_cast<int32_t>((sum[ch] + 2) >> 2);
          }
          const int32_t T = static_cast<int32_t>(
              std::min<int64_t>((1868 * sum[0] + 9617 * sum[1] + 4899 * sum[2] + 32768) >> 16, kToneMax));
          int32_t out[3];
          CorrectShading(tables, tone, T, radius, out);
          const size_t at = static_cast<size_t>(16 * cr + r) * W + 16 * cc + c;
          // Tones below 128 would round to 0, the value of the cleared pixels that were not
          // written, so they are stored as 1.
          for (int ch = 0; ch < 3; ++ch)
            pixels[ch * plane + at] = out[ch] < 128 ? 1 : static_cast<uint8_t>((out[ch] + 128) >> 8);
        }
    }
}

void ReprojectNadirImageFull(uint16_t* luma, uint16_t* chroma, const NadirLens& a, const NadirLens& b,
                             const NadirPose& pose, const NadirShadingTables& tables) {
  const LensModel& model = *LensModel::Instance();
  const int W = 2 * model.PaddedWidth(), H = 2 * model.PaddedHeight();
  const int CW = W / 2, CH = H / 2;
  const size_t lumaSize = static_cast<size_t>(W) * H, chromaPlane = static_cast<size_t>(CW) * CH;
  std::vector<uint16_t> workY(luma, luma + lumaSize), workC(chroma, chroma + 2 * chromaPlane);
  std::fill(luma, luma + lumaSize, 0);
  // 2048 is neutral chroma, so pixels that are not written stay black without a colour cast.
  std::fill(chroma, chroma + 2 * chromaPlane, 2048);
  const uint16_t* srcU = workC.data();
  const uint16_t* srcV = srcU + chromaPlane;

  const NadirGeometry geometry(a, b, a.position, b.position);
  // The default width of 3264 is exactly 102 cells of 32 pixels; the height of 2448 is not a
  // multiple of 32 and needs the rounding up.
  const int columns = W / 32 + 1, rows = (H + 31) / 32 + 1;
  const std::vector<Node> nodes = BuildNodes(geometry, pose, columns, rows, 32, W / 2.0 - 0.5, H / 2.0 - 0.5, 0.5, W, H);

  const int64_t xLimit = 32LL * W - 32, yLimit = 32LL * H - 32;
  for (int cr = 0; cr + 1 < rows; ++cr)
    for (int cc = 0; cc + 1 < columns; ++cc) {
      const CellCorners corners(nodes, columns, cr, cc);
      if (!corners.AnyInside()) continue;
      // Steps of two follow the half-size chroma. W and H are doubled sizes and therefore even, so
      // a 2 x 2 block does not cross the image border.
      for (int br = 0; br < 32 && 32 * cr + br < H; br += 2)
        for (int bc = 0; bc < 32 && 32 * cc + bc < W; bc += 2) {
          int64_t blockSum[3] = {0, 0, 0};
          for (int r = br; r < br + 2; ++r)
            for (int c = bc; c < bc + 2; ++c) {
              int64_t X, Y;
              int32_t radius;
              if (!corners.Sample(2 * c, 2 * r, xLimit, yLimit, &X, &Y, &radius)) continue;
              const int64_t ix = X >> 5, iy = Y >> 5, fx = X - 32 * ix, fy = Y - 32 * iy;
              const int64_t w00 = (32 - fy) * (32 - fx), w01 = (32 - fy) * fx, w10 = fy * (32 - fx), w11 = fy * fx;
              const uint16_t* p = workY.data() + iy * W + ix;
              const int64_t sumY = w00 * p[0] + w01 * p[1] + w10 * p[W] + w11 * p[W + 1];
              const int64_t cx = ix >> 1, cy = iy >> 1;
              // The neighbouring pixel has another chroma sample only when the index is odd:
              // pixels 6 and 7 share sample 3, while 7 and 8 use 3 and 4. The luma weights then
              // serve for chroma too.
              const int64_t right = (ix & 1) ? 1 : 0, down = (iy & 1) ? CW : 0;
              const size_t ci = static_cast<size_t>(cy * CW + cx);
              const int64_t sumU = w00 * srcU[ci] + w01 * srcU[ci + right] + w10 * srcU[ci + down] +
                                   w11 * srcU[ci + down + right];
              const int64_t sumV = w00 * srcV[ci] + w01 * srcV[ci + right] + w10 * srcV[ci + down] +
                                   w11 * srcV[ci + down + right];
              // Brings luma to the scale of the colour products and rounds it to steps of 4 tones.
              // Luma 1000 with neutral chroma gives 65536000, and the shift by 12 makes all three
              // tones 16000.
              const int64_t y = (64 * sumY + 8192) / 16384 * 16384;
              const int64_t u = ((sumU + 128) >> 8) - 8192, v = ((sumV + 128) >> 8) - 8192;
              int32_t tone[3] = {
                  static_cast<int32_t>(std::min<int64_t>(std::max<int64_t>((y + 29032 * u + 2048) >> 12, 0), 65535)),
                  static_cast<int32_t>(
                      std::min<int64_t>(std::max<int64_t>((y - 5638 * u - 11700 * v + 2048) >> 12, 0), 65535)),
                  static_cast<int32_t>(std::min<int64_t>(std::max<int64_t>((y + 22970 * v + 2048) >> 12, 0), 65535))};
              const int32_t T = static_cast<int32_t>(
                  std::min<int64_t>((1868LL * tone[0] + 9617LL * tone[1] + 4899LL * tone[2] + 8192) >> 14, kToneMax));
              int32_t out[3];
              CorrectShading(tables, tone, T, radius, out);
              // The shift by 18 removes the weight sum of 2^14 and the factor 16 between tone and
              // luma, so a grey tone of 16000 returns to 1000.
              luma[static_cast<size_t>(32 * cr + r) * W + 32 * cc + c] =
                  static_cast<uint16_t>((1868LL * out[0] + 9617LL * out[1] + 4899LL * out[2] + 131072) >> 18);
              for (int ch = 0; ch < 3; ++ch) blockSum[ch] += out[ch];
            }
          // Chroma is computed from the block's mean corrected tones; its weights sum to zero, so
          // grey yields 2048.
          const int64_t B = (blockSum[0] + 2) >> 2, G = (blockSum[1] + 2) >> 2, R = (blockSum[2] + 2) >> 2;
          const size_t ci = static_cast<size_t>((32 * cr + br) / 2) * CW + (32 * cc + bc) / 2;
          chroma[ci] = static_cast<uint16_t>(2048 + ((8192 * B - 5427 * G - 2765 * R + 131072) >> 18));
          chroma[chromaPlane + ci] = static_cast<uint16_t>(2048 + ((8192 * R - 1332 * B - 6860 * G + 131072) >> 18));
        }
    }
  // Runs last because the patches are searched for and copied within the finished,
  // shading-corrected image.
  CoverNadirMarkers(luma, chroma, a, pose);
}

void CoverNadirMarkers(uint16_t* luma, uint16_t* chroma, const NadirLens& a, const NadirPose& pose) {
  const int count = pose.markerCount;
  // An unusable marker count or size leaves the image as it is.
  if (count < 1 || count > NadirPose::kMaxMarkers || !std::isfinite(pose.markerSize) || pose.markerSize <= 0) return;
  const LensModel& model = *LensModel::Instance();
  const int W = 2 * model.PaddedWidth(), H = 2 * model.PaddedHeight();
  const int CW = W / 2;
  const size_t chromaPlane = static_cast<size_t>(CW) * (H / 2);

  LensProjection projection;
  projection.Init(model.width, model.height, a.principal[0], a.principal[1], a.focal);
  const LensPose poseA(&projection, a.position, a.orientation[0], a.orientation[1], a.orientation[2], kFullRange);
  const double d = projection.halfDiagonal;
  double px, py, radius;
  ProjectSphereToLens(poseA, 0, trig::kPi - std::atan(pose.markerSize * kMarkerAngle), &px, &py, &radius);
  // Projects a point one marker size from the nadir and takes its distance from the image centre
  // as the marker radius in pixels. The factor 2 is for the doubled image.
  const double rm = std::fabs(2 * d * px);
  const double ro = 1.5 * rm, ri = 1.25 * rm;
  // A marker patch wider than the image is not a marker.
  if (!std::isfinite(rm) || rm <= 0 || ro >= std::min(W, H) / 4.0) return;
  // The patch offsets run from -n to n, one pixel beyond the whole part of ro. With rm = 20, ro is
  // 30, ri is 25 and n is 31.
  const int F = static_cast<int>(ro), n = F + 1;

  struct Offset {
    int dx, dy;
  };
  std::vector<Offset> ring;
  // Taking every second pixel in both directions compares about a quarter of the ring, which
  // shortens the search below.
  for (int dy = -n; dy <= n; dy += 2)
    for (int dx = -n; dx <= n; dx += 2) {
      const double r2 = static_cast<double>(dx) * dx + static_cast<double>(dy) * dy;
      if (ri * ri < r2 && r2 < ro * ro) ring.push_back({dx, dy});
    }
  auto Y = [&](int x, int y) -> uint16_t& { return luma[static_cast<size_t>(y) * W + x]; };

  std::vector<int64_t> own(ring.size());
  for (int m = 0; m < count; ++m) {
    const double vx = 600 * pose.markers[m][0], vy = 600 * pose.markers[m][1];
    if (!std::isfinite(vx) || !std::isfinite(vy)) continue;
    // Markers are given on the ground plane and seen here through lens A, the view of the new
    // image, so neither the pose transform nor the view offset applies.
    ProjectSphereToLens(poseA, std::atan2(vy, vx), trig::kPi - std::atan(std::sqrt(vx * vx + vy * vy) * kInverseViewFocal),
                        &px, &py, &radius);
    const double lx = 2 * d * px + 1632, my = 2 * d * py + 1224;
    // Tested before the conversion to int, which is undefined for values out of range; the negated
    // form also rejects NaN.
    if (!(std::fabs(lx) < W && std::fabs(my) < H)) continue;
    const int L = static_cast<int>(lx), M = static_cast<int>(my);
    // The whole patch has to fit: L - n is at least 0 and L + n at most W - 1, and likewise for
    // the rows. Other markers are left uncovered.
    if (!(F < L && L < W - n && F < M && M < H - n)) continue;

    for (size_t i = 0; i < ring.size(); ++i) own[i] = Y(L + ring[i].dx, M + ring[i].dy);
    int64_t bestCost = std::numeric_limits<int64_t>::max();
    int bestL = -1, bestK = -1;
    // The search covers 3n pixels on each side, clipped so that every candidate patch lies inside
    // the image.
    for (int k = std::max(n, M - 3 * n); k <= std::min(M + 3 * n, H - 1 - n); ++k)
      for (int l = std::max(n, L - 3 * n); l <= std::min(L + 3 * n, W - 1 - n); ++l) {
        const double dl = l - L, dk = k - M;
        // Centres within the marker's own radius are skipped, so the marker is not simply replaced
        // by itself.
        if (dl * dl + dk * dk <= rm * rm) continue;
        int64_t cost = 0;
        for (size_t i = 0; i < ring.size(); ++i) {
          // Only the rings around the two centres are compared, so the marker's pattern does not
          // affect the choice. The strict comparison below keeps the first of equal candidates.
          const int64_t diff = static_cast<int64_t>(Y(l + ring[i].dx, k + ring[i].dy)) - own[i];
          cost += diff * diff;
        }
        if (cost < bestCost) bestCost = cost, bestL = l, bestK = k;
      }
    if (bestL < 0) continue;

    // The source patch is read whole before the site is written.
    struct Write {
      int dx, dy;
      double weight;  // 1 inside ri, falling to 0 at ro
      uint16_t y, u, v;
    };
    // Source and site centres may be little more than rm apart while the patches reach 1.5 rm, so
    // the two can overlap.
    std::vector<Write> writes;
    for (int dy = -n; dy <= n; ++dy)
      for (int dx = -n; dx <= n; ++dx) {
        const double r2 = static_cast<double>(dx) * dx + static_cast<double>(dy) * dy;
        if (r2 >= ro * ro) continue;
        // The ramp is rm / 4 wide, hence the slope of 4 / rm. With rm = 20, a pixel at 27.5 gets 1
        // - 0.2 * 2.5 = 0.5.
        Write w{dx, dy, r2 <= ri * ri ? 1.0 : 1.0 - (4 / rm) * (std::sqrt(r2) - ri), Y(bestL + dx, bestK + dy), 0, 0};
        // Even offsets map to one chroma sample each. The write loop uses the same test, so it
        // reads u and v only where they were filled.
        if (dx % 2 == 0 && dy % 2 == 0) {
          const size_t ci = static_cast<size_t>((bestK >> 1) + dy / 2) * CW + (bestL >> 1) + dx / 2;
          w.u = chroma[ci];
          w.v = chroma[chromaPlane + ci];
        }
        writes.push_back(w);
      }
    auto blend = [](uint16_t src, uint16_t dst, double weight) -> uint16_t {
      if (weight >= 1) return src;
      // Mixes with rounding: source 100 over 200 at weight 0.5 gives 150.5, truncated to 150.
      return static_cast<uint16_t>(std::trunc(src + 0.5 + (dst - static_cast<double>(src)) * (1 - weight)));
    };
    // Each offset occurs once, so the site still holds its old value when it is blended. Later
    // markers then search the image with this one already covered.
    for (const Write& w : writes) {
      uint16_t& site = Y(L + w.dx, M + w.dy);
      site = blend(w.y, site, w.weight);
      if (w.dx % 2 == 0 && w.dy % 2 == 0) {
        const size_t ci = static_cast<size_t>((M >> 1) + w.dy / 2) * CW + (L >> 1) + w.dx / 2;
        chroma[ci] = blend(w.u, chroma[ci], w.weight);
        chroma[chromaPlane + ci] = blend(w.v, chroma[chromaPlane + ci], w.weight);
      }
    }
  }
}
