/*
 * Turns one keypoint into a stored feature. DescribeKeypoint samples a patch from the image plane
 * belonging to the scale, with ShapeOffset placing each sample, and derives both the gradient
 * histogram and the three contrasts from those same samples. In lidar mode the depths at the patch
 * corners also give its physical size. The feature is requested from the store only after all of
 * this is computed, so a rejected keypoint leaves no half-filled entry behind.
 */
#include "libs/tessaro/KeypointDescriber.h"

#include <algorithm>
#include <cmath>

#include "libs/tessaro/FeatureImage.h"
#include "libs/tessaro/FeatureStore.h"
#include "libs/tessaro/LinkTables.h"
#include "libs/tessaro/PanoNode.h"
#include "stitch/seams/LineGeometry.h"

namespace tessaro {

namespace {

constexpr int kSamples = 18;
constexpr double kHalfRoot = 0.707106781186548;
constexpr double kTurnCos = 0.923879532511287;  // cos 22.5 degrees
constexpr double kTurnSin = 0.38268343236509;
constexpr double kInvTwoPiExact = 0.15915494309189526;
constexpr double kFirstCap = 0.2;
constexpr double kSecondCap = 0.25;
constexpr double kMaxSizeUnits = 65535;

// Lower bin and fraction of a bin coordinate (floor as trunc(v + 1) - 1).
int LowerBin(double v, double* fraction) {
  // Equals floor only for v of -1 or more. The smallest row or column coordinate is (0 - 1.5) *
  // 0.25 = -0.375, which gives bin -1 and fraction 0.625.
  const int lower = static_cast<int>(std::trunc(v + 1)) - 1;
  *fraction = v - lower;
  return lower;
}

// Divides by the Euclidean norm and caps every value; a zero histogram stays zero.
void NormaliseAndCap(double* bins, double cap) {
  double sum = 0;
  for (int i = 0; i < kDescriptorLength; ++i) sum += bins[i] * bins[i];
  // Written as a negation so that a NaN sum is turned away as well.
  if (!(sum > 0)) return;
  const double norm = std::sqrt(sum);
  for (int i = 0; i < kDescriptorLength; ++i) bins[i] = std::min(bins[i] / norm, cap);
}

double Bilinear(const uint8_t* plane, int stride, Point2 p) {
  const int x = static_cast<int>(p.x), y = static_cast<int>(p.y);
  const double fx = p.x - x, fy = p.y - y;
  const uint8_t* r0 = plane + static_cast<size_t>(y) * stride + x;
  // The right and lower neighbours are read too, so p must stay clear of the last column and row;
  // DescribeKeypoint's corner test sees to that.
  const uint8_t* r1 = r0 + stride;
  return (1 - fy) * ((1 - fx) * r0[0] + fx * r0[1]) + fy * ((1 - fx) * r1[0] + fx * r1[1]);
}

uint16_t SizeUnits(double metres) {
  const double units = std::round(metres * 5000);
  // 0.1 m becomes 500 units; sizes beyond 13.107 m are held at 65535.
  return static_cast<uint16_t>(std::min(std::max(units, 0.0), kMaxSizeUnits));
}

double Arc(const FeatureImage& image, Point2 a, Point2 b) {
  return GreatCircleDistance(image.distanceHandle, {a.x, a.y}, {b.x, b.y});
}

}  // namespace

Point2 ShapeOffset(Point2 centre, int j, int i, double spacing, int shape) {
  // Indices run from 0 to 17, so 8.5 puts the centre midway between samples 8 and 9.
  const double dx = (j - 8.5) * spacing, dy = (i - 8.5) * spacing;
  // Shape 0 is a square, 1 and 2 shrink one axis, 3 and 4 turn the grid by 22.5 degrees in
  // opposite senses, and 5 and the default shear y by half of dx.
  switch (shape) {
    case 0: return {centre.x + dx, centre.y + dy};
    case 1: return {centre.x + dx, centre.y + dy * kHalfRoot};
    case 2: return {centre.x + dx * kHalfRoot, centre.y + dy};
    case 3: return {centre.x + dx * kTurnCos + dy * kTurnSin, centre.y + dy * kTurnCos - dx * kTurnSin};
    case 4: return {centre.x + dx * kTurnCos - dy * kTurnSin, centre.y + dy * kTurnCos + dx * kTurnSin};
    case 5: return {centre.x + dx, centre.y + dy + dx * 0.5};
    default: return {centre.x + dx, centre.y + dy - dx * 0.5};
  }
}

bool DescribeKeypoint(const FeatureImage& image, const PanoNode& node, double x, double y, int scale, int shape,
                      bool query, bool lidarMode, FeatureStore& store) {
  // Must come first, because scale indexes kScaleBase on the next line.
  if (scale < 0 || scale >= kFeatureScales) return false;
  const double spacing = 0.4 * kScaleBase[scale];
  const Point2 centre{x, y};
  const int stride = image.Stride(), rows = image.Rows();
  // Corners in the order upper-left, upper-right, lower-left, lower-right.
  const Point2 corners[4] = {ShapeOffset(centre, 0, 0, spacing, shape), ShapeOffset(centre, 17, 0, spacing, shape),
                             ShapeOffset(centre, 0, 17, spacing, shape), ShapeOffset(centre, 17, 17, spacing, shape)};
  // Every shape is a linear map of the grid, so all samples lie within the four corners and
  // testing these is enough.
  for (const Point2& c : corners)
    if (!(c.x > 8 && c.x < stride - 9 && c.y > 8 && c.y < rows - 9)) return false;

  double width = 0, height = 0;
  if (lidarMode) {
    Point2 d[4];
    double nearest = 0;
    for (int k = 0; k < 4; ++k) {
      d[k] = node.PixelToDirection(corners[k].x, corners[k].y);
      const double depth = node.DepthAt(d[k].x, d[k].y);
      nearest = k == 0 ? depth : std::min(nearest, depth);
    }
    // The smallest corner depth decides, so a single corner with depth 0 leaves the size at 0.
    if (nearest > 0) {
      // Angle times distance gives a length; the longer of two opposite edges is taken.
      width = nearest * std::max(Arc(image, d[0], d[1]), Arc(image, d[2], d[3]));
      height = nearest * std::max(Arc(image, d[0], d[2]), Arc(image, d[1], d[3]));
    }
  }

  const uint8_t* source = image.Plane(scale == 0 ? kGreyPlane : BlurPlane(scale - 1));
  double S[kSamples][kSamples];
  for (int i = 0; i < kSamples; ++i)
    for (int j = 0; j < kSamples; ++j) S[i][j] = Bilinear(source, stride, ShapeOffset(centre, j, i, spacing, shape));

  // The gradients' magnitudes first, each direction's table entry read
  // ahead: those reads rarely hit the cache, and started together they
  // overlap. The directions follow, then the binning.
  const double* atanTable = LinkTables::Tables()->AtanTable();
  // The outer ring of the 18 x 18 samples serves only the central differences: gradient (i, j)
  // belongs to sample (i + 1, j + 1).
  double magnitude[16][16], angle[16][16];
  for (int i = 0; i < 16; ++i)
    for (int j = 0; j < 16; ++j) {
      const double dx = S[i + 1][j + 2] - S[i + 1][j], dy = S[i + 2][j + 1] - S[i][j + 1];
      const double m = std::sqrt(dx * dx + dy * dy) * image.Weight(i, j);
      magnitude[i][j] = m;
      if (m != 0) PrefetchDirectionAtan(atanTable, dy, dx);
    }
  for (int i = 0; i < 16; ++i)
    for (int j = 0; j < 16; ++j) {
      const double dx = S[i + 1][j + 2] - S[i + 1][j], dy = S[i + 2][j + 1] - S[i][j + 1];
      // The binning skips zero magnitudes, so their angle is only a filler.
      angle[i][j] = magnitude[i][j] == 0 ? 0 : DirectionAtan(dy, dx);
    }
  double bins[kDescriptorLength] = {};
  for (int i = 0; i < 16; ++i)
    for (int j = 0; j < 16; ++j) {
      const double m = magnitude[i][j];
      if (m == 0) continue;
      const double u = angle[i][j];
      double fr, fc, fo;
      // Each gradient is shared between neighbouring bins. Row 6 gives (6 - 1.5) * 0.25 = 1.125,
      // so bin row 1 gets 0.875 of it and bin row 2 gets 0.125.
      const int r0 = LowerBin((i - 1.5) * 0.25, &fr);
      const int c0 = LowerBin((j - 1.5) * 0.25, &fc);
      const int o0 = LowerBin(u * kInvTwoPiExact * 8, &fo);
      for (int a = 0; a < 2; ++a) {
        const int rb = r0 + a;
        // Shares falling outside the 4 x 4 cells are dropped, whereas directions wrap around
        // below.
        if (rb < 0 || rb > 3) continue;
        const double wr = a ? fr : 1 - fr;
        for (int b = 0; b < 2; ++b) {
          const int cb = c0 + b;
          if (cb < 0 || cb > 3) continue;
          const double wc = b ? fc : 1 - fc;
          for (int c = 0; c < 2; ++c) {
            // Bin 8 becomes 0; the second modulo brings negative bins into 0..7.
            const int ob = ((o0 + c) % 8 + 8) % 8;
            bins[(rb * 4 + cb) * 8 + ob] += m * wr * wc * (c ? fo : 1 - fo);
          }
        }
      }
    }
  NormaliseAndCap(bins, kFirstCap);
  // Capping shortens the vector, so dividing by the new norm can lift values above the first cap
  // again; the second cap bounds them at 0.25.
  NormaliseAndCap(bins, kSecondCap);

  double mean = 0;
  for (int i = 1; i <= 16; ++i)
    for (int j = 1; j <= 16; ++j) mean += S[i][j];
  mean /= 256;
  double squares = 0;
  for (int i = 1; i <= 16; ++i)
    for (int j = 1; j <= 16; ++j) squares += (S[i][j] - mean) * (S[i][j] - mean);
  const double sigma = std::sqrt(squares / 256);
  // Quadrant sums: [upper/lower][left/right].
  double quadrant[2][2] = {{0, 0}, {0, 0}};
  // A flat patch has no deviation to divide by; its quadrants and contrasts stay 0.
  if (sigma > 0)
    for (int i = 1; i <= 16; ++i)
      for (int j = 1; j <= 16; ++j) quadrant[i > 8][j > 8] += (S[i][j] - mean) / sigma;

  PanoFeature* f = store.NewFeature();
  if (!f) return false;
  const Point2 direction = node.PixelToDirection(x, y);
  f->longitude = direction.x;
  f->polar = direction.y;
  // The cap of 0.25 makes 8192 the largest value, well inside int16_t.
  for (int k = 0; k < kDescriptorLength; ++k) f->descriptor[k] = static_cast<int16_t>(std::trunc(bins[k] * 32768));
  // Dividing by sigma and by the 256 samples keeps the contrasts within -1..1, whatever the
  // patch's brightness. An evenly dark left half beside an evenly bright right half gives
  // contrast_x = 1 and 0 for the other two.
  f->contrast_x = (quadrant[0][1] + quadrant[1][1] - quadrant[0][0] - quadrant[1][0]) / 256;
  f->contrast_y = (quadrant[1][0] + quadrant[1][1] - quadrant[0][0] - quadrant[0][1]) / 256;
  f->contrast_xy = (quadrant[0][0] + quadrant[1][1] - quadrant[0][1] - quadrant[1][0]) / 256;
  f->scale = scale;
  f->shape = shape;
  f->width = SizeUnits(width);
  f->height = SizeUnits(height);
  f->query = query;
  return true;
}

}  // namespace tessaro
