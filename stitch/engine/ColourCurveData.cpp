/*
 * Expands short tables of measured points into full curves. The tone and shading functions each
 * assemble a list of knots and hand it to MonotoneInterpolate, which fills every integer position
 * between the first and last knot without overshooting the data. Knee offsets are looked up
 * directly. Nothing is kept between calls, and the caller supplies the output arrays.
 */
#include "stitch/engine/ColourCurveData.h"

#include <cmath>
#include <vector>

namespace {

// Knee offsets, seven decimals.
constexpr double kKneeOffset[kKneeSteps] = {
    0.4360582, 0.2115616, 0.1370197, 0.0999396, 0.0778266, 0.0631853, 0.0528048, 0.0450809, 0.0391232, 0.0343981,
    0.0305663, 0.0274021, 0.0247495, 0.0224971, 0.0205635, 0.0188879, 0.0174236, 0.0161347, 0.0149927, 0.0139750,
    0.0130632, 0.0122424, 0.0115003, 0.0108268, 0.0102132, 0.0096524, 0.0091382, 0.0086653, 0.0082294, 0.0078264,
    0.0074532, 0.0071066, 0.0067841, 0.0064835, 0.0062028, 0.0059402, 0.0056942, 0.0054633, 0.0052463, 0.0050421,
    0.0048496, 0.0046680, 0.0044964, 0.0043342, 0.0041805, 0.0040349, 0.0038968, 0.0037655, 0.0036408, 0.0035221};

// Measured points of the camera tone curve beyond its linear foot (points 0 .. 11
// rise by kToneFootStep each); the points between them follow the same smooth curve.
constexpr double kToneFootStep = 0.006693;
constexpr int kToneFootLast = 11;
// Paired by position with the values below, so both arrays must stay the same length. Indices must
// keep rising from above kToneFootLast, because the interpolation divides by their differences.
constexpr int kToneKnotIndex[] = {12, 16, 24, 32, 40, 48, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 383, 384};
constexpr double kToneKnotValue[] = {0.080252, 0.107087, 0.156554, 0.201121, 0.241525, 0.278397,
                                     0.343579, 0.449715, 0.534702, 0.604666, 0.662029, 0.708386,
                                     0.745626, 0.775989, 0.801672, 0.824385, 0.844488, 0.84511};

// Radial gains of the two lens families every fifth point (radius 0, 0.1, .. 1.0);
// the last three points of every curve are equal.
constexpr int kShadingKnots = 11;
constexpr double kShadingKnotValue[kLensTypeShadingCurves][kShadingKnots] = {
    {1.0000, 1.0031, 1.0123, 1.0317, 1.0552, 1.0737, 1.0836, 1.0889, 1.0931, 1.0970, 1.0998},
    {1.0000, 1.0058, 1.0129, 1.0293, 1.0467, 1.0567, 1.0625, 1.0711, 1.0793, 1.0819, 1.0843},
    {1.0000, 1.0096, 1.0293, 1.0638, 1.1106, 1.1619, 1.2075, 1.2400, 1.2550, 1.2593, 1.2658},
    {1.0000, 1.0039, 1.0100, 1.0211, 1.0277, 1.0334, 1.0413, 1.0472, 1.0498, 1.0640, 1.0749},
    {1.0000, 1.0068, 1.0118, 1.0164, 1.0216, 1.0286, 1.0356, 1.0407, 1.0452, 1.0518, 1.0530},
    {1.0000, 1.0075, 1.0236, 1.0447, 1.0739, 1.1097, 1.1411, 1.1614, 1.1796, 1.1964, 1.1986}};

int Sign(double v) { return (v > 0) - (v < 0); }

// End slope of the shape-preserving cubic (three-point formula, kept within
// the data's shape).
double EndSlope(double h0, double h1, double d0, double d1) {
  // With unit spacing, slopes 1 then 4 give (3 - 4) / 2 = -0.5, which opposes the data and becomes
  // 0. Slopes 1 then -6 give 4.5, which is cut to 3.
  double m = ((2 * h0 + h1) * d0 - h0 * d1) / (h0 + h1);
  if (Sign(m) != Sign(d0)) return 0.0;
  if (Sign(d0) != Sign(d1) && std::fabs(m) > std::fabs(3 * d0)) return 3 * d0;
  return m;
}

}  // namespace

// Piecewise cubic Hermite interpolation. xs must rise strictly, and out needs xs[n - 1] - xs[0] +
// 1 entries, the first belonging to xs[0]. With n below 1 nothing is written.
void MonotoneInterpolate(const int* xs, const double* ys, int n, double* out) {
  if (n < 1) return;
  if (n == 1) {
    out[0] = ys[0];
    return;
  }
  std::vector<double> h(n - 1), d(n - 1), m(n);
  for (int i = 0; i + 1 < n; ++i) {
    h[i] = xs[i + 1] - xs[i];
    d[i] = (ys[i + 1] - ys[i]) / h[i];
  }
  // Two knots make a straight line; the end formula used otherwise needs two intervals.
  if (n == 2) {
    m[0] = m[1] = d[0];
  } else {
    for (int i = 1; i + 1 < n; ++i) {
      // A flat slope where the data turns or levels off keeps the curve from passing beyond the
      // knot.
      if (d[i - 1] * d[i] <= 0) {
        m[i] = 0;
      } else {
        const double w1 = 2 * h[i] + h[i - 1], w2 = h[i] + 2 * h[i - 1];
        // The weighted harmonic mean leans towards the gentler side: equal spacing with slopes 1
        // and 3 gives 6 / (3 + 1) = 1.5, not 2.
        m[i] = (w1 + w2) / (w1 / d[i - 1] + w2 / d[i]);
      }
    }
    m[0] = EndSlope(h[0], h[1], d[0], d[1]);
    m[n - 1] = EndSlope(h[n - 2], h[n - 3], d[n - 2], d[n - 3]);
  }
  for (int i = 0; i + 1 < n; ++i) {
    // The right knot is left to the next interval, and the final one is written after the loop. At
    // t = 0 the formula returns ys[i] exactly, so knots are reproduced.
    for (int x = xs[i]; x < xs[i + 1]; ++x) {
      const double t = (x - xs[i]) / h[i], t2 = t * t, t3 = t2 * t;
      out[x - xs[0]] = (2 * t3 - 3 * t2 + 1) * ys[i] + (t3 - 2 * t2 + t) * h[i] * m[i] +
                       (-2 * t3 + 3 * t2) * ys[i + 1] + (t3 - t2) * h[i] * m[i + 1];
    }
  }
  out[xs[n - 1] - xs[0]] = ys[n - 1];
}

void CameraToneCurve(double out[kCameraToneCurvePoints]) {
  constexpr int kExtra = sizeof kToneKnotIndex / sizeof kToneKnotIndex[0];
  int xs[kToneFootLast + 1 + kExtra];
  double ys[kToneFootLast + 1 + kExtra];
  int n = 0;
  // The foot is entered point by point, so these twelve values stay exactly linear. With the 18
  // measured knots that makes 30, ending at index 384.
  for (int i = 0; i <= kToneFootLast; ++i, ++n) {
    xs[n] = i;
    ys[n] = kToneFootStep * i;
  }
  for (int i = 0; i < kExtra; ++i, ++n) {
    xs[n] = kToneKnotIndex[i];
    ys[n] = kToneKnotValue[i];
  }
  MonotoneInterpolate(xs, ys, n, out);
}

void LensTypeShadingCurve(int curve, double out[kLensTypeShadingPoints]) {
  // Knots every fifth point up to point 45, then the common value of points 48 .. 50.
  int xs[kShadingKnots + 1];
  double ys[kShadingKnots + 1];
  const double* v = kShadingKnotValue[curve];
  for (int i = 0; i < kShadingKnots - 1; ++i) {
    xs[i] = 5 * i;
    ys[i] = v[i];
  }
  // The last table value is used at both 48 and 50. The slope between them is zero, so point 49
  // takes the same value.
  xs[kShadingKnots - 1] = 48;
  ys[kShadingKnots - 1] = v[kShadingKnots - 1];
  xs[kShadingKnots] = 50;
  ys[kShadingKnots] = v[kShadingKnots - 1];
  MonotoneInterpolate(xs, ys, kShadingKnots + 1, out);
}

// step must lie in 0 .. kKneeSteps - 1.
double KneeOffset(int step) { return kKneeOffset[step]; }
