/*
 * Chooses a lens type's coefficient set and evaluates its radial polynomials. The set is split
 * into an inverse and a forward half; the forward half is sampled into the table that ImageRadius
 * interpolates, while IdealRadius evaluates the inverse half directly on each call. Since
 * tableBuilt stays true, a new lens type or strength reaches a built table only through another
 * BuildRadialLut.
 */
#include "stitch/core/LensDistortion.h"

#include <cstring>

#include "stitch/core/LensModel.h"
#include "stitch/core/TrigTables.h"

namespace {

// Stored order: inverse a8 .. a1, then forward a8 .. a1.
const double kWideTypeSet[16] = {
    -0.26989802114628,   1.05973123144033,  -1.48158450660276,  0.657377610775832,
    0.319300550987978,   -0.361910224907403, 0.0738880080687098, 1.00313856516867,
    0.263639120608136,   -1.05632334050581, 1.5170669286194,    -0.724025382793725,
    -0.273156007317266,  0.348514868343355, -0.0726527183377768, 0.996894687062608};
const double kStandardSet[16] = {
    -3.22271847611688, 12.7516530539908, -20.2847686614166, 16.4200711111234,
    -6.96691605819808, 1.41671816825604, -0.136270325868157, 1.0224337663498,
    3.30742050370475,  -13.1252892762964, 20.971691393531,  -17.0909390418246,
    7.3316971091358,   -1.52070179322922, 0.1484777008564,  0.977452853598925};

} // namespace

void LensDistortion::Init() {
  tables = TrigTables::Instance();
  strength = 1.0;
  tableBuilt = false;
  SetLensType(LensModel::Instance()->lensType);
}

void LensDistortion::SetLensType(int lensType) {
  const double* set = LensModel::IsWideType(lensType) ? kWideTypeSet : kStandardSet;
  std::memcpy(inverse, set, sizeof inverse);
  std::memcpy(forward, set + kCoefficients, sizeof forward);
}

double LensDistortion::Map(const double* c, double r) const {
  // Horner form, highest power first: P(r) = ((a8 r + a7) r + ... + a1) r.
  double p = c[0];
  for (int i = 1; i < kCoefficients; ++i) p = p * r + c[i];
  // The polynomial has no constant term, so radius 0 stays 0. The standard forward set gives P(1)
  // of about 0.9998.
  p *= r;
  // Strength blends linearly between the identity (0) and the full polynomial (1).
  return r + strength * (p - r);
}

void LensDistortion::BuildRadialLut() {
  for (int i = 0; i < kRadialEntries; ++i) radialTable[i] = Map(forward, i * kRadialStep);
  tableBuilt = true;
}

double LensDistortion::IdealRadius(double m) const { return Map(inverse, m); }
