/*
 * Computes one tone curve per tile of a full-sphere panorama and publishes them all in the stitch
 * context. Run colours the shared preview image in place, picks a target level, bends each tile's
 * curve towards it, applies the curves to the image, and then measures the result to fold contrast
 * into the same curves. Neighbourhoods are rings on the sphere, turned into row and column offsets
 * that all tiles of a row share. The steps depend on their order, because each reads the image or
 * curves left by the one before. Without an image of the expected size the curves stay at
 * identity.
 */
#include "stitch/seams/LocalToneCurves.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "stitch/core/LensPose.h"
#include "stitch/core/StitchContext.h"
#include "stitch/core/TrigTables.h"
#include "stitch/core/WorkerTeam.h"
#include "stitch/engine/PanoCellGrid.h"
#include "stitch/seams/ColourArithmetic.h"
#include "stitch/engine/StitchTables.h"

namespace tone_curves {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int kTileSize = 32;
constexpr double kPixelsPerRadian = kImageHeight / kPi;
constexpr double kTilesPerRadian = kTileSize / kPi;
constexpr double kArcScale = 0.13176156917368248;

uint16_t CurveValue(double y) {
  const double v = std::trunc(y * 65536 + 0.5);
  // The negated test also catches a value that is not a number. At the other end, 1.0 scales to
  // 65536 and is capped to 65535.
  if (!(v > 0)) return 0;
  return v >= 65535 ? 65535 : static_cast<uint16_t>(v);
}

void IdentityCurve(uint16_t* curve) {
  // Entry i is the output for input i * 256. Entry 256 would be 65536, which does not fit 16 bits.
  for (int i = 0; i < kCurveValues; ++i) curve[i] = static_cast<uint16_t>(std::min(i * 256, 65535));
}

int Modulo(int a, int n) {
  const int m = a % n;
  return m < 0 ? m + n : m;
}

// Weights of the rings: the knees' rings, the statistics' rings and the
// smoothing rings of the means (a = 4) and of the black and white points
// (a = 4 / 9).
double KneeRingWeight(int k, int count) {
  // Falls from 255 at the centre to 93 at the last ring, so BuildRings keeps all of these rings.
  const double r = static_cast<double>(k) / count;
  return std::trunc(255 * std::exp(-r * r));
}
double StatisticsRingWeight(int k, int) { return std::trunc(255 * std::exp(-k * k / 4096.0)); }
// With a = 4, rings 1 and 2 weigh 4435 and 11 and ring 3 rounds to 0. With a = 4 / 9 the weight
// reaches 1 at ring 7 and 0 at ring 8. BuildRings leaves out the zero rings.
double SmoothingWeight(int q, double a) { return std::trunc(32767 * std::exp(-q * q * a / 2) + 0.5); }
double MeanRingWeight(int q, int) { return SmoothingWeight(q, 4.0); }
double PointRingWeight(int q, int) { return SmoothingWeight(q, 4.0 / 9.0); }

// The smoothing rings of one tile row, the centre included with half its
// weight (it is counted on both sides).
std::vector<RingSample> SmoothingRings(const TrigTables& trig, const TrigTableRef* ref, int row, int rings,
                                       double (*weight)(int, int)) {
  // Rings are one tile apart. The factor 10 places points far denser than the tiles, 31 on the
  // first half ring, so rounding to whole tiles still approximates a round neighbourhood.
  const RingSet set{rings, kPi / kTileSize, 10, weight};
  std::vector<RingSample> samples = BuildRings(trig, ref, row * kPi / kTileSize, set, kTilesPerRadian, kTileRows - 1);
  RingSample centre;
  centre.row = row;
  centre.weight = weight(0, rings) / 2;
  samples.push_back(centre);
  return samples;
}

void Smooth(const TrigTables& trig, const TrigTableRef* ref, int rings, double (*weight)(int, int),
            std::vector<double>& values) {
  // Results go to a separate array, since tiles smoothed later still need the original values of
  // their neighbours.
  std::vector<double> smoothed(values.size());
  for (int r = 0; r < kTileRows; ++r) {
    // The offsets depend on the row alone, so one set of samples serves all its columns, shifted
    // by c.
    const std::vector<RingSample> samples = SmoothingRings(trig, ref, r, rings, weight);
    for (int c = 0; c < kTileColumns; ++c) {
      double sum = 0, weights = 0;
      for (const RingSample& s : samples) {
        const double* row = &values[static_cast<size_t>(s.row) * kTileColumns];
        sum += s.weight * (row[Modulo(c - s.offset, kTileColumns)] + row[Modulo(c + s.offset, kTileColumns)]);
        weights += 2 * s.weight;
      }
      smoothed[static_cast<size_t>(r) * kTileColumns + c] = weights > 0 ? sum / weights : values[r * kTileColumns + c];
    }
  }
  values.swap(smoothed);
}

}  // namespace

SphereOffset OffsetOnSphere(const TrigTables& trig, const TrigTableRef* ref, double theta0, double sinTheta0,
                            double cosTheta0, double rho, double sinRho, double cosRho, double cotRho, double phi) {
  double sinPhi, cosPhi;
  trig.SinCos(phi, &sinPhi, &cosPhi);
  SphereOffset out;
  // The spherical law of cosines. At phi 0 it reduces to cos(theta0 - rho), a point straight
  // towards the zenith.
  out.polar = trig.Acos(cosTheta0 * cosRho + sinTheta0 * sinRho * cosPhi);
  const double s = std::fabs(sinPhi);
  const double e = sinTheta0 * cotRho - cosPhi * cosTheta0;
  // The ratio e / s loses accuracy as sin phi nears 0, so the arctangent is used only well away
  // from the meridian.
  if (s >= std::fabs(e) * 1e-10 + 5e-4) {
    // This is the arc cotangent of e / s, between 0 and pi. On the equator with phi pi / 2, e is
    // cot rho and s is 1, so the longitude offset equals rho.
    const double offset = kPi / 2 - trig.AtanRatio(e / s);
    out.longitude = WrapAngle(sinPhi > 0 ? offset : -offset);
    return out;
  }
  // Near the centre's meridian: the point's direction itself, from the centre
  // (sin theta0, 0, cos theta0) toward the zenith (phi 0) and toward
  // increasing longitude (phi pi / 2).
  (void)theta0;
  (void)rho;
  const double x = cosRho * sinTheta0 - sinRho * cosPhi * cosTheta0;
  const double y = sinRho * sinPhi;
  const double z = cosRho * cosTheta0 + sinRho * cosPhi * sinTheta0;
  DirectionToSphere(ref, x, y, z, &out.longitude, &out.polar);
  return out;
}

std::vector<RingSample> BuildRings(const TrigTables& trig, const TrigTableRef* ref, double theta0,
                                   const RingSet& rings, double unitsPerRadian, int maxRow) {
  std::vector<RingSample> samples;
  double sinTheta0, cosTheta0;
  trig.SinCos(theta0, &sinTheta0, &cosTheta0);
  // Starts at 1 because a ring of radius 0 has sine 0 and the cotangent below would divide by it.
  // For the same reason the largest radius has to stay below pi.
  for (int k = 1; k <= rings.count; ++k) {
    const double weight = rings.weight(k, rings.count);
    if (weight < 1) continue;
    const double rho = k * rings.radiusStep;
    double sinRho, cosRho;
    trig.SinCos(rho, &sinRho, &cosRho);
    const double cotRho = cosRho / sinRho;
    // The number of points grows with the radius, keeping their spacing even: with factor 1, ring
    // 1 gets 3 points and ring 10 gets 31.
    const int points = static_cast<int>(std::round(rings.pointFactor * k * kPi));
    for (int j = 0; j < points; ++j) {
      // Half steps cover the open half circle from 0 to pi. Callers add the other half by using
      // both +offset and -offset, so no point falls on the meridian and gets counted twice.
      const double phi = (j + 0.5) * kPi / points;
      const SphereOffset at = OffsetOnSphere(trig, ref, theta0, sinTheta0, cosTheta0, rho, sinRho, cosRho, cotRho, phi);
      RingSample s;
      s.offset = static_cast<int>(std::round(at.longitude * unitsPerRadian));
      // Near the lower pole the rounded row can reach one past the last, which the clamp prevents.
      s.row = std::min(std::max(static_cast<int>(std::round(at.polar * unitsPerRadian)), 0), maxRow);
      s.weight = weight;
      samples.push_back(s);
    }
  }
  return samples;
}

// Bisects for the knee p, in 1/1024, at which the two-segment curve brings the histogram's mean
// closest to the target. Bin 0 is left out.
double KneePoint(const int64_t histogram[256], double target) {
  int64_t total = 0;
  for (int bin = 1; bin < 256; ++bin) total += histogram[bin];
  // The goal is multiplied by the total, so the sums below need no division.
  const double goal = static_cast<double>(total) * std::round(target * 65535);
  // The steps 256 down to 1 add up to 511, so b stays within 1 to 1023 and neither p nor 1 - p
  // becomes zero.
  int b = 512;
  for (int step = 256; step >= 1; step /= 2) {
    const double p = b / 1024.0;
    double sum = 0;
    for (int bin = 1; bin < 256; ++bin) {
      if (histogram[bin] == 0) continue;
      const int x = bin * 256;
      const double xn = x / 65536.0;
      // 64 * b is p on the 16-bit scale. The segments run from (0, 0) to (p, 1 - p) and on to (1,
      // 1): with p = 0.25 an input of 0.25 becomes 0.75.
      const double y = x <= 64 * b ? xn * (1 - p) / p : 1 - (1 - xn) * p / (1 - p);
      sum += static_cast<double>(histogram[bin]) * y * 65535;
    }
    // A larger p darkens, so a sum below the goal moves the knee down.
    b += sum < goal ? -step : step;
  }
  // Limits p to 0.15625 to 0.625. KneeCurve raises the lower limit to 0.25, so brightening can go
  // further than darkening.
  return std::min(std::max(b, 160), 640) / 1024.0;
}

void KneeCurve(double p, uint16_t curve[kCurveValues]) {
  // At p = 0.5 both segments lie on the diagonal, and the arc's radius would divide by zero.
  if (std::fabs(p - 0.5) < 1e-4) {
    IdentityCurve(curve);
    return;
  }
  p = std::min(std::max(p, 0.25), 0.75);
  // The two segments meet at K = (p, 1 - p) on the line x + y = 1, about
  // which they are mirror images; the arc's centre lies on that line, on the
  // curve's inner side, and touches both segments at distance t from K.
  const double length = std::sqrt(p * p + (1 - p) * (1 - p));
  const double cosAngle = -2 * p * (1 - p) / (length * length);  // cosine of the angle at K
  const double sinHalf = std::sqrt((1 - cosAngle) / 2), cosHalf = std::sqrt((1 + cosAngle) / 2);
  // The radius grows as p nears 0.5, so a slight knee is rounded widely. For p = 0.25 it is about
  // 0.527, and the arc spans x from 1/6 to 0.5.
  const double radius = kArcScale / std::fabs(0.5 - p);
  const double toCentre = radius / sinHalf, toTouch = radius * cosHalf / sinHalf;
  const double side = p < 0.5 ? 1.0 : -1.0;  // the centre lies below the corner for p < 0.5
  const double cx = p + side * toCentre / std::sqrt(2.0), cy = 1 - p - side * toCentre / std::sqrt(2.0);
  const double x1 = p - toTouch * p / length, x2 = p + toTouch * (1 - p) / length;
  for (int i = 0; i < kCurveValues; ++i) {
    const double x = i / 256.0;
    double y;
    if (x <= x1)
      y = x * (1 - p) / p;
    else if (x >= x2)
      y = 1 - (1 - x) * p / (1 - p);
    else
      y = cy + side * std::sqrt(std::max(radius * radius - (x - cx) * (x - cx), 0.0));
    curve[i] = CurveValue(y);
  }
}

// Stretches the curve by slope s about a pivot between black point b and white point w, and joins
// straight pieces to 0 and 1 outside them. A contrast of 1 leaves the curve unchanged.
void FoldContrast(double b, double w, double m, double c, uint16_t curve[kCurveValues]) {
  const double d = w - b;
  double range = d * c;
  // Above 0.75 the stretched range grows slowly and reaches 0.95 at d = 1. With c = 1.5 and d =
  // 0.75, the product 1.125 becomes 0.75 + 0.25 * 0.2 / 0.5 = 0.85. As d is at most 1, c exceeds
  // 0.75 here and the divisor is positive.
  if (d * c > 0.75) range = 0.75 + (d - 0.75 / c) * 0.2 / (1 - 0.75 / c);
  // Black 0 and white 1 leave no room below or above the range: the pivot
  // is the black point then.
  const double q0 = 1 - d > 0 ? d * b / (1 - d) + b : b;
  // Blends the pivot towards the mean as room is left at both ends. It reaches the mean when b and
  // 1 - w are both at least 0.2; with either at 0 it stays at q0.
  const double t = std::min(5 * std::min(b, 1 - w), 1.0);
  const double q = q0 + (m - q0) * t;
  double s = c;
  // The slope is cut to fit the range but not below 1. Contrasts below 1 pass unchanged.
  if (s * d > range && s > 1.000000001) s = std::max(range / d - 0.001, 1.0);
  const double u = s * (w - q), a = s * (b - q);
  double v;
  // If the stretched white ends above 1 the pivot moves up, and if the stretched black ends below
  // 0 it moves down. With a slope above 1, a higher pivot lowers the output and a lower one raises
  // it.
  if (a + q >= 0)
    v = u + q > 1 ? q + (u + q - 1) / s : q;
  else
    v = q + (a + q) / s;
  for (int i = 0; i < kCurveValues; ++i) {
    const double y = curve[i] / 65536.0;
    double out;
    // The outer pieces meet the middle line at b and w, so the curve has no jumps. Neither divisor
    // can be zero: y < b needs b above 0, and y > w needs w below 1 because y is below 1.
    if (y < b)
      out = y * ((b - v) * s + v) / b;
    else if (y > w)
      out = (y - 1) * (1 - v + (v - w) * s) / (1 - w) + 1;
    else
      out = (y - v) * s + v;
    curve[i] = CurveValue(out);
  }
}

int ExposureCount(int mergeMode) {
  // Even modes count as one exposure, mode 1 as three and higher odd modes as six. ChooseTarget
  // turns this into the source of the target and the ring radius.
  if (mergeMode % 2 == 0) return 1;
  return mergeMode <= 1 ? 3 : 6;
}

LocalToneCurves::LocalToneCurves(PanoCellGrid& grid, WorkerTeam* team)
    : curves(static_cast<size_t>(kTiles) * kCurveValues),
      mean(kTiles),
      black(kTiles),
      white(kTiles, 1.0),
      grid_(grid),
      team_(team),
      trig_(*TrigTables::Instance()),
      ref_(TrigTableRef::First()) {
  for (int t = 0; t < kTiles; ++t) IdentityCurve(&curves[static_cast<size_t>(t) * kCurveValues]);
}

template <typename Body>
void LocalToneCurves::ForRows(int count, Body body) const {
  // The bodies passed here write only to entries of their own row, so the result does not depend
  // on the order in which rows run.
  ForOnTeam(team_, count, body);
}

uint16_t* LocalToneCurves::Image() const {
  // The loops index with the fixed dimensions, so an image of another size has to be treated as
  // absent.
  if (grid_.colourImageWidth != kImageWidth || grid_.colourImageHeight != kImageHeight) return nullptr;
  return grid_.colourImage.get();
}

void LocalToneCurves::Run() {
  if (Image()) {
    // The preview has to come first: it rewrites the image that later steps read, and its sum sets
    // the target that BuildKneeCurves needs.
    ChooseTarget(ColourPreview());
    BuildKneeCurves();
    ApplyKneeCurves();
    MeasureTiles();
    SmoothTiles();
    FoldTiles();
  }
  StitchContext& context = *StitchContext::Instance();
  // Copies as many bytes as the context's table holds, so curves must be at least that large. This
  // runs without an image too and then publishes identity curves.
  std::memcpy(context.colorModel, curves.data(), sizeof context.colorModel);
  context.SetColorModelBlock(&context.colorModel[0][0]);
  grid_.FreeColourImage();
}

int64_t LocalToneCurves::ColourPreview() {
  uint16_t* image = Image();
  if (!image) return 0;
  const StitchTables& tables = *StitchTables::Instance();
  const StitchContext& context = *StitchContext::Instance();
  const int(&m)[3][3] = context.colorMatrix;
  // Each row adds to its own entry, so rows running side by side need no lock, and integer sums
  // give the same total in any order.
  std::vector<int64_t> rowSums(kImageHeight, 0);
  ForRows(kImageHeight, [&](int y) {
    int64_t sum = 0;
    for (int x = 0; x < kImageWidth; ++x) {
      uint16_t* px = image + 3 * (static_cast<size_t>(y) * kImageWidth + x);
      int64_t rgb[3];
      for (int k = 0; k < 3; ++k) rgb[k] = tables.toneDecode[px[k]];
      colour_math::RemapChroma(tables, rgb);
      // Gains are fixed point with 16384 as 1.0. Clamping comes before the matrix so that its
      // input is within the linear range.
      for (int k = 0; k < 3; ++k) rgb[k] = colour_math::ClampLinear((rgb[k] * context.colorGains[k]) >> 14);
      const int64_t b = rgb[0], g = rgb[1], r = rgb[2];
      for (int k = 0; k < 3; ++k) {
        // Matrix entries are fixed point with 256 as 1.0, and 128 rounds to nearest. The first
        // stored channel is weighted by the last matrix column.
        const int64_t out = colour_math::ClampLinear((m[k][0] * r + m[k][1] * g + m[k][2] * b + 128) >> 8);
        px[k] = tables.toneEncodeBright[out];
        sum += px[k];
      }
    }
    rowSums[static_cast<size_t>(y)] = sum;
  });
  int64_t sum = 0;
  for (int64_t rowSum : rowSums) sum += rowSum;
  return sum;
}

void LocalToneCurves::ChooseTarget(int64_t toneSum) {
  const StitchTables& tables = *StitchTables::Instance();
  const int exposures = ExposureCount(tables.mergeMode);
  static const int kRingSets[8][2] = {{720, 11}, {720, 11}, {720, 11}, {512, 8},
                                      {360, 6},  {256, 4},  {180, 3},  {96, 1}};
  double level;
  if (exposures < 2)
    level = static_cast<double>(toneSum) / 65536 / (3.0 * kImageWidth * kImageHeight);
  else
    level = 0.8 * tables.luminance - 0.49;
  target = level > 0 ? std::min(level, 1.0) : 0.0;  // also when not a number
  const int* set = kRingSets[std::min(std::max(exposures, 0), 7)];
  // ringCount holds a radius in image rows, not a number of rings; KneeSamples divides it by
  // ringStep. One exposure gives 720 / 11 = 65 rings, six give 180 / 3 = 60 over a smaller area.
  ringCount = set[0];
  ringStep = set[1];
}

void LocalToneCurves::TileHistograms(const std::vector<RingSample>& samples, std::vector<int64_t>& histograms) const {
  // The tiles of a row all at once: a sample's pixels at 32c +- offset lie
  // along one image row, read together for every tile, and the additions
  // of different tiles go to different counts, so they run side by side.
  // Integer sums: the counts of tile after tile.
  const uint16_t* image = Image();
  histograms.assign(static_cast<size_t>(kTileColumns) * 256, 0);
  for (const RingSample& s : samples) {
    const int64_t w = static_cast<int64_t>(s.weight);
    const uint16_t* row = image + static_cast<size_t>(s.row) * kImageWidth * 3;
    for (int c = 0; c < kTileColumns; ++c) {
      int64_t* histogram = &histograms[static_cast<size_t>(c) * 256];
      const int centre = kTileSize * c;
      for (int side = -1; side <= 1; side += 2) {
        const uint16_t* px = row + 3 * Modulo(centre + side * s.offset, kImageWidth);
        // The three channels share one histogram, binned by their upper 8 bits.
        for (int k = 0; k < 3; ++k) histogram[px[k] >> 8] += w;
      }
    }
  }
  // Bin 0 is cleared so that empty or nearly black pixels do not count. MeasureTiles relies on
  // this, since its scan for the black point starts at bin 0.
  for (int c = 0; c < kTileColumns; ++c) histograms[static_cast<size_t>(c) * 256] = 0;
}

std::vector<RingSample> LocalToneCurves::KneeSamples(int tileRow) const {
  // The step is a divisor below, and ChooseTarget is what sets it.
  if (ringStep <= 0) return {};
  const RingSet rings{ringCount / ringStep, ringStep * kPi / kImageHeight, 1, KneeRingWeight};
  return BuildRings(trig_, ref_, tileRow * kTileSize * kPi / kImageHeight, rings, kPixelsPerRadian,
                    kImageHeight - 1);
}

void LocalToneCurves::BuildKneeCurves() {
  if (!Image() || ringStep <= 0) return;
  ForRows(kTileRows, [&](int r) {
    std::vector<int64_t> histograms;
    TileHistograms(KneeSamples(r), histograms);
    for (int c = 0; c < kTileColumns; ++c) {
      uint16_t* curve = &curves[(static_cast<size_t>(r) * kTileColumns + c) * kCurveValues];
      const int64_t* histogram = &histograms[static_cast<size_t>(c) * 256];
      int64_t total = 0;
      for (int bin = 1; bin < 256; ++bin) total += histogram[bin];
      // A tile without data keeps the identity.
      if (total <= 0) {
        IdentityCurve(curve);
        continue;
      }
      KneeCurve(KneePoint(histogram, target), curve);
    }
  });
}

void LocalToneCurves::ApplyKneeCurves() {
  uint16_t* image = Image();
  if (!image) return;
  ForRows(kImageHeight, [&](int y) {
    // Curves belong to tile corners at multiples of 32 pixels, and a pixel blends the four around
    // it. The last image rows read row ty + 1, so the tile grid needs one more row than the image
    // has tiles.
    const int ty = y / kTileSize, fy = y % kTileSize;
    for (int x = 0; x < kImageWidth; ++x) {
      const int tx = x / kTileSize, fx = x % kTileSize;
      // Columns wrap around the full turn; rows do not.
      const int tx1 = (tx + 1) % kTileColumns;
      const uint16_t* tiles[4] = {&curves[(static_cast<size_t>(ty) * kTileColumns + tx) * kCurveValues],
                                  &curves[(static_cast<size_t>(ty) * kTileColumns + tx1) * kCurveValues],
                                  &curves[(static_cast<size_t>(ty + 1) * kTileColumns + tx) * kCurveValues],
                                  &curves[(static_cast<size_t>(ty + 1) * kTileColumns + tx1) * kCurveValues]};
      // The weights add up to 1024, which the shift by 10 removes again, with 512 as the rounding
      // half.
      const int weights[4] = {(32 - fx) * (32 - fy), fx * (32 - fy), (32 - fx) * fy, fx * fy};
      uint16_t* px = image + (static_cast<size_t>(y) * kImageWidth + x) * 3;
      for (int k = 0; k < 3; ++k) {
        // The upper byte picks the curve entry and the lower byte interpolates towards the next:
        // 4660 is entry 18 with fraction 52 of 256. Entry e + 1 is read for e = 255 as well.
        const int v = px[k], e = v >> 8, f = v & 255;
        int64_t sum = 512;
        for (int t = 0; t < 4; ++t) {
          if (weights[t] == 0) continue;
          sum += static_cast<int64_t>(weights[t]) * ((tiles[t][e] * (256 - f) + tiles[t][e + 1] * f + 128) >> 8);
        }
        px[k] = static_cast<uint16_t>(sum >> 10);
      }
    }
  });
}

void LocalToneCurves::MeasureTiles() {
  if (!Image()) return;
  // 64 rings, two image rows apart, cover a radius of 128 rows. The image already carries the knee
  // curves, so the statistics describe the tones that the contrast will act on.
  const RingSet rings{64, 2 * kPi / kImageHeight, 1, StatisticsRingWeight};
  ForRows(kTileRows, [&](int r) {
    std::vector<int64_t> histograms;
    TileHistograms(
        BuildRings(trig_, ref_, r * kTileSize * kPi / kImageHeight, rings, kPixelsPerRadian, kImageHeight - 1),
        histograms);
    for (int c = 0; c < kTileColumns; ++c) {
      const int64_t* histogram = &histograms[static_cast<size_t>(c) * 256];
      int64_t total = 0, weighted = 0;
      for (int bin = 1; bin < 256; ++bin) {
        total += histogram[bin];
        weighted += bin * histogram[bin];
      }
      const size_t t = static_cast<size_t>(r) * kTileColumns + c;
      mean[t] = total > 0 ? static_cast<double>(weighted) / (static_cast<double>(total) * 255) : 0.0;
      // The black and white points are where 1 percent of the weight lies below or above. With a
      // total under 100 the share is 0, both scans stop at once, and the tile gets black 0 and
      // white 1.
      const int64_t share = total / 100;
      int i = 0;
      for (int64_t running = 0; i < 255; ++i) {
        running += histogram[i];
        if (running >= share) break;
      }
      int j = 255;
      for (int64_t running = 0; j > 0; --j) {
        running += histogram[j];
        if (running >= share) break;
      }
      // Both points are moved 5 bins outwards and snap to the ends: a dark bin of 20 gives 15 /
      // 255, a bright bin of 230 gives 235 / 255, and 250 or more gives 1.
      black[t] = i < 6 ? 0.0 : (i - 5) / 255.0;
      white[t] = j >= 250 ? 1.0 : (j + 5) / 255.0;
    }
  });
}

void LocalToneCurves::SmoothTiles() {
  // The means are smoothed over a narrower neighbourhood than the black and white points. This has
  // to precede FoldTiles, as differing values in adjacent tiles would give visibly different
  // curves.
  Smooth(trig_, ref_, 3, MeanRingWeight, mean);
  Smooth(trig_, ref_, 8, PointRingWeight, black);
  Smooth(trig_, ref_, 8, PointRingWeight, white);
}

void LocalToneCurves::FoldTiles() {
  double contrast = StitchContext::Instance()->contrast;
  // A contrast that is not above 0 would flatten (0) or invert the tiles.
  if (!(contrast > 0) || !std::isfinite(contrast)) contrast = 1.0;
  // Folds into the knee curves in place, so a second call without rebuilding them would apply the
  // contrast twice.
  for (int t = 0; t < kTiles; ++t)
    FoldContrast(black[t], white[t], mean[t], contrast, &curves[static_cast<size_t>(t) * kCurveValues]);
}

}  // namespace tone_curves
