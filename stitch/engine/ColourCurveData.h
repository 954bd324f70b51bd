// Fixed colour data of the camera: its tone curve, the radial shading curves
// of the two lens families and the offsets of the brightness knee.
#pragma once

constexpr int kCameraToneCurvePoints = 385;  // linear 0 .. 0.75 of full scale at steps of 1/512
constexpr int kLensTypeShadingPoints = 51;   // radius 0 .. 1 at steps of 0.02
constexpr int kLensTypeShadingCurves = 6;    // blue, green, red of lens types below 11, then of 11 and above
constexpr int kKneeSteps = 50;

// The camera's tone curve: output (0 .. 1) at linear input i / 512.
void CameraToneCurve(double out[kCameraToneCurvePoints]);

// Radial gain curve 0 .. 5 (see kLensTypeShadingCurves): gain at radius i / 50.
void LensTypeShadingCurve(int curve, double out[kLensTypeShadingPoints]);

// Offset v of knee step S (0 .. 49): the two branches of the brightness knee
// with gain M = 1 + (S + 1) / 100 meet with equal slope at y = 0.85 / M.
double KneeOffset(int step);

// Shape-preserving piecewise cubic (Fritsch-Carlson) through the n knots
// (xs[i], ys[i]), xs rising integers; writes the values at xs[0] .. xs[n-1]
// into out[0 .. xs[n-1] - xs[0]]. Monotone knots give a monotone curve.
void MonotoneInterpolate(const int* xs, const double* ys, int n, double* out);
