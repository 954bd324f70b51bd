// Radial shading of the two lens families and the rewrite of the calibrated
// vignetting grids of 25-lens cameras.
#include <cmath>
#include <cstdint>

#include "stitch/core/LensModel.h"
#include "stitch/core/OriRecords.h"
#include "stitch/engine/ColourCurveData.h"
#include "stitch/engine/StitchTables.h"

namespace {

constexpr int kGridRows = 13, kGridColumns = 17, kGridPoints = kGridRows * kGridColumns;
constexpr int kCentreRowFirst = 110;  // point of the centre row at column 8
constexpr int kKnots = 11;            // B0 .. B8 on the centre row, then radius 0.9 and 1.0

// Falloff targets at knots 0 .. 8 (blue, green, red).
constexpr double kKnotTarget[9][3] = {
    {1, 1, 1},
    {0.983201581027668, 0.983201581027668, 0.9831683168316832},
    {0.9895138226882746, 1.001913875598086, 0.9831302717900655},
    {0.9973498233215549, 0.9912357581069238, 0.976627712854758},
    {0.9836734693877551, 0.9856000000000001, 0.9970282317979198},
    {0.9741697416974171, 0.9691977077363897, 0.968629961587708},
    {0.9715796430931923, 0.9635083226632521, 0.9607734806629835},
    {0.9445283833369307, 0.9588658815649942, 0.9455476355437604},
    {0.9278582688987314, 0.9371938075641779, 0.9341361065498994}};
// Factors of the extrapolated knots at radius 0.9 and 1.0.
constexpr double kOuterFactor[2][3] = {{1.0192640913260627, 1.015228426395939, 1.0434056761268782},
                                       {1.0464629552113855, 1.030502885408079, 1.1290504685559444}};

// Lenses whose calibration grid is read rotated by half a turn.
bool GridRotated(int lens) { return lens == 0 || lens == 1 || lens == 23 || lens == 24; }

const int16_t* GridTable(const TagCameraVignetInfo& r, int c) {
  return c == 0 ? r.vignettingTableB : c == 1 ? r.vignettingTableG : r.vignettingTableR;
}

int16_t* GridTable(TagCameraVignetInfo& r, int c) {
  return c == 0 ? r.vignettingTableB : c == 1 ? r.vignettingTableG : r.vignettingTableR;
}

int Clamp(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

// Normalised radius of every grid point on the full-resolution frame.
void GridRadii(double rho[kGridPoints]) {
  const LensModel* model = LensModel::Instance();
  const int w = model->PaddedWidth(), h = model->PaddedHeight();
  const double cx = (2 * w - 1) / 2.0, cy = (2 * h - 1) / 2.0;
  const double diagonal = std::sqrt(double(2 * w - 1) * (2 * w - 1) + double(2 * h - 1) * (2 * h - 1));
  for (int r = 0; r < kGridRows; ++r) {
    const int y = Clamp(r * (h / 6), 14, 2 * h - 15);
    for (int c = 0; c < kGridColumns; ++c) {
      const int x = Clamp(c * (w / 8), 14, 2 * w - 15);
      rho[r * kGridColumns + c] = 2 * std::sqrt((x - cx) * (x - cx) + (y - cy) * (y - cy)) / diagonal;
    }
  }
}

}  // namespace

void StitchTables::BuildLensTypeShading(int lensType) { FillLensTypeShading(lensType, lensTypeShading); }

void StitchTables::FillLensTypeShading(int lensType, uint16_t (*table)[kShadingSize]) {
  for (int c = 0; c < 3; ++c) {
    double curve[kLensTypeShadingPoints];
    LensTypeShadingCurve(lensType < 11 ? c : c + 3, curve);
    uint16_t* out = table[c];
    for (int t = 0; t < kShadingSize; ++t) {
      const double rho = std::fmin(t / 32768.0, 1.0);
      int i = static_cast<int>(50 * rho);
      if (i > 49) i = 49;
      const double f = (rho - 0.02 * i) * 50;
      const double g = curve[i] * (1 - f) + curve[i + 1] * f;
      const int q = Clamp(static_cast<int>(g * 65536 + 0.5), 65536, 131071);
      out[t] = static_cast<uint16_t>(q - 65536);
    }
  }
}

void StitchTables::BuildLensShading(TagCameraVignetInfo* records) {
  double rho[kGridPoints];
  GridRadii(rho);

  // A: mean shading of the middle lenses 2 .. 22 at every point, per colour
  // (radial curve times calibrated grid gain).
  static constexpr int kMeanFirst = 2, kMeanLast = 22;
  double mean[3][kGridPoints] = {};
  for (int lens = kMeanFirst; lens <= kMeanLast; ++lens) {
    const TagCameraVignetInfo& r = records[lens];
    for (int c = 0; c < 3; ++c) {
      const int16_t* table = GridTable(r, c);
      for (int p = 0; p < kGridPoints; ++p) {
        const double m = 50 * rho[p];
        const int j = static_cast<int>(m);
        const double f = m - j;
        const double radial = r.CurveValue(c, j) + f * (r.CurveValue(c, j + 1) - r.CurveValue(c, j));
        mean[c][p] += radial * (1 + table[p] / 65536.0);
      }
    }
  }
  for (auto& colour : mean)
    for (double& a : colour) a *= 1.0 / (kMeanLast - kMeanFirst + 1);

  // Knots: radii of the centre row's right half, then 0.9 and 1.0; their values
  // turn the mean into the target falloff.
  double knot[kKnots];
  for (int k = 0; k < 9; ++k) knot[k] = rho[kCentreRowFirst + k];
  knot[9] = 0.9;
  knot[10] = 1.0;

  double correction[3][kGridPoints];
  for (int c = 0; c < 3; ++c) {
    double v[kKnots];
    for (int k = 0; k < 9; ++k) v[k] = kKnotTarget[k][c] / mean[c][kCentreRowFirst + k];
    const double slope = (v[8] - v[7]) / (knot[8] - knot[7]);
    v[9] = (v[8] + slope * (knot[9] - knot[8])) * kOuterFactor[0][c];
    v[10] = (v[8] + slope * (knot[10] - knot[8])) * kOuterFactor[1][c];

    for (int p = 0; p < kGridPoints; ++p) {
      int u = 0;
      while (u < 8 && !(knot[u] <= rho[p] && rho[p] < knot[u + 1])) ++u;
      if (u == 8 && !(knot[8] <= rho[p] && rho[p] < 0.9)) u = 9;  // 1.0 and beyond extrapolate the last band
      const double target = v[u + 1] + (v[u] - v[u + 1]) * (knot[u + 1] - rho[p]) / (knot[u + 1] - knot[u]);
      correction[c][p] = 1 / (mean[c][p] * target);
    }
  }

  for (int lens = 0; lens < kVignetLenses; ++lens) {
    for (int c = 0; c < 3; ++c) {
      int16_t* table = GridTable(records[lens], c);
      for (int p = 0; p < kGridPoints; ++p) {
        const int source = GridRotated(lens) ? kGridPoints - 1 - p : p;
        double g = (1 + table[p] / 65536.0) * correction[c][source];
        g = g > 1.49 ? 1.49 : g >= 0.51 ? g : 0.51;
        table[p] = static_cast<int16_t>(static_cast<int>(g * 65536 + 0.5) - 65536);
      }
    }
  }
}
