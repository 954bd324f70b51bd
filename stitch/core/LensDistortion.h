// Radial distortion of a lens: the forward polynomial (ideal radius to image
// radius, read through a 1,102-entry table) and the inverse polynomial
// (image radius to ideal radius), both chosen by lens type. Radii are in
// normalized image units (one unit = the half diagonal of the preview).
#pragma once

class TrigTables;

class LensDistortion {
public:
  static constexpr int kCoefficients = 8;
  static constexpr int kRadialEntries = 1102; // radius i * 0.001, i = 0 .. 1101
  static constexpr double kRadialStep = 0.001;

  // Binds the tables, strength 1.0, table not built, and the coefficient set
  // of the process-wide LensModel's lens type.
  void Init();
  // Stores the coefficient set of a lens type; does not rebuild the table.
  void SetLensType(int lensType);
  // Fills the radial table from the forward coefficients.
  void BuildRadialLut();

  // Forward mapping of an ideal radius r (builds the table when needed). The
  // result belongs to r + 1e-9: callers scale a vector of length r by
  // result / (r + 1e-9).
  double ImageRadius(double r) {
    if (!tableBuilt) BuildRadialLut();
    return ImageRadiusBuilt(r);
  }
  // The same on a built table (shared objects across threads).
  double ImageRadiusBuilt(double r) const {
    const double j = r + 1e-9;
    if (!(j <= 1.1)) return radialTable[1100] + (r - 1.099999999);  // also not a number: NaN
    if (j < 0) return r;  // no radius: nothing to distort
    const double k = 1000.0 * j;
    const int n = static_cast<int>(k);
    return radialTable[n] + (radialTable[n + 1] - radialTable[n]) * (k - n);
  }
  // Inverse mapping of an image radius m (already including its 1e-9); the
  // caller scales the image vector by result / m.
  double IdealRadius(double m) const;

  // Forward and inverse polynomials themselves: map(r) = r + s (P(r) - r).
  double ForwardPolynomial(double r) const { return Map(forward, r); }

  const TrigTables* tables = nullptr;
  double inverse[kCoefficients] = {};  // a8 .. a1
  double forward[kCoefficients] = {};  // a8 .. a1
  double radialTable[kRadialEntries] = {};
  double strength = 1.0;
  bool tableBuilt = false;

private:
  double Map(const double* coefficients, double r) const;
};
