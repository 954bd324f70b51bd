// The per-lens parts of the colour-cast model: the chroma map applied to the
// lens cells, and the region and neutral-colour sums of the white balance.
#include <algorithm>
#include <cmath>

#include "stitch/core/LensModel.h"
#include "stitch/engine/LensCellGrid.h"
#include "stitch/seams/ColourArithmetic.h"
#include "stitch/engine/StitchTables.h"

namespace {

namespace flag = lens_cell_flags;
using colour_math::CodeToLinear;
using colour_math::ToYcc;
using colour_math::Ycc;

constexpr int kRegions = 4;
constexpr int64_t kExposedLow = 128, kExposedHigh = 524287;
// Largest accepted distance between a cell's channel-to-luma ratio and the mean it is compared
// with; the limit itself still passes.
constexpr double kNeutralReach = 0.1;

// A valid cell's linear colour and its luma and chroma; well exposed when all
// three linear values lie above 128 and at most at half of full scale.
struct CellColour {
  int64_t rgb[3];
  Ycc ycc;
  bool wellExposed;
};

// The colour is filled in for invalid cells too, only with wellExposed false. Callers must test
// wellExposed before forming ratios: it is what guarantees a luma above zero for the divisions
// below.
CellColour ColourOf(const StitchTables& tables, const LensCell& cell) {
  CellColour c;
  c.wellExposed = (cell.flags & flag::kValid) != 0;
  for (int k = 0; k < 3; ++k) {
    c.rgb[k] = CodeToLinear(tables, cell.colour[k]);
    c.wellExposed = c.wellExposed && c.rgb[k] > kExposedLow && c.rgb[k] <= kExposedHigh;
  }
  c.ycc = ToYcc(c.rgb[0], c.rgb[1], c.rgb[2]);
  c.wellExposed = c.wellExposed && c.ycc.y > 0;
  return c;
}

// Luma bin of a colour: its 16-bit tone code / 16 (0 .. 4080).
int LumaBin(const StitchTables& tables, const CellColour& c) {
  return tables.toneEncode[colour_math::ClampLinear(c.ycc.y)] / 16;
}

// Chroma is divided by luma first, so a dark and a bright cell of the same tint get the same
// answer. Both limits are strict, so a half width of zero admits no cell.
bool InBox(const CellColour& c, const LensCellGrid::ChromaBox& box) {
  const double y = static_cast<double>(c.ycc.y);
  return std::fabs(c.ycc.cb / y - box.cb) < box.halfCb && std::fabs(c.ycc.cr / y - box.cr) < box.halfCr;
}

// B/Y, G/Y, R/Y of a colour.
void Ratios(const CellColour& c, double out[3]) {
  const double y = static_cast<double>(c.ycc.y);
  for (int k = 0; k < 3; ++k) out[k] = c.rgb[k] / y;
}

// All three ratios have to lie within reach of their means, which use the channel order of Ratios.
// The test is written as a negated <= so that a NaN ratio or mean rejects the cell.
bool NearMeans(const CellColour& c, const double means[3]) {
  double ratio[3];
  Ratios(c, ratio);
  for (int k = 0; k < 3; ++k)
    if (!(std::fabs(ratio[k] - means[k]) <= kNeutralReach)) return false;
  return true;
}

// Region index along one axis: min(3, trunc(position / 8 / size)), a
// negative index counting as 0 (positions in 1/32 pixel).
int RegionIndex(int32_t position, int size) {
  // Dividing by 8 instead of 32 scales the result to quarters of the image: for a size of 4000,
  // pixel 2500 is position 80000, and 80000 / 8 / 4000 = 2.5 gives region 2.
  const double t = std::trunc(position / 8.0 / size);
  if (!(t > 0)) return 0;
  return t >= kRegions - 1 ? kRegions - 1 : static_cast<int>(t);
}

}  // namespace

void LensCellGrid::ApplyChromaMap() {
  const StitchTables& tables = *StitchTables::Instance();
  for (LensCell& cell : cells) {
    if (!(cell.flags & flag::kValid)) continue;
    int64_t rgb[3];
    for (int k = 0; k < 3; ++k) rgb[k] = CodeToLinear(tables, cell.colour[k]);
    // When the map reports no change the cell keeps its stored codes, which spares it a rounding
    // trip through the decode and encode tables.
    if (!colour_math::RemapChroma(tables, rgb)) continue;
    for (int k = 0; k < 3; ++k) cell.colour[k] = colour_math::LinearToCode(tables, rgb[k]);
  }
}

// Works in two passes, because the mean absolute deviation of a region needs that region's
// finished mean. Regions are numbered row by row, and a region without well-exposed cells reports
// zero in all four outputs. The cells' source positions must already be projected, since they
// choose the region.
void LensCellGrid::SumCellColours(double meanCb[16], double meanCr[16], double devCb[16], double devCr[16]) const {
  const StitchTables& tables = *StitchTables::Instance();
  const LensModel& model = *LensModel::Instance();
  int64_t counts[16] = {};
  double sumCb[16] = {}, sumCr[16] = {}, absCb[16] = {}, absCr[16] = {};
  auto regionOf = [&](const LensCell& cell) {
    // Vertical region 1 and horizontal region 2 give 1 * 4 + 2 = 6.
    return RegionIndex(cell.srcY, model.height) * kRegions + RegionIndex(cell.srcX, model.width);
  };
  for (const LensCell& cell : cells) {
    const CellColour c = ColourOf(tables, cell);
    if (!c.wellExposed) continue;
    const int region = regionOf(cell);
    const double y = static_cast<double>(c.ycc.y);
    // Summing ratios rather than raw chroma gives every cell the same weight, however bright it
    // is.
    sumCb[region] += c.ycc.cb / y;
    sumCr[region] += c.ycc.cr / y;
    ++counts[region];
  }
  for (int i = 0; i < 16; ++i) {
    meanCb[i] = counts[i] > 0 ? sumCb[i] / counts[i] : 0.0;
    meanCr[i] = counts[i] > 0 ? sumCr[i] / counts[i] : 0.0;
  }
  // The same exposure test and region choice as in the first pass, so counts is also the right
  // divisor for the deviations.
  for (const LensCell& cell : cells) {
    const CellColour c = ColourOf(tables, cell);
    if (!c.wellExposed) continue;
    const int region = regionOf(cell);
    const double y = static_cast<double>(c.ycc.y);
    absCb[region] += std::fabs(c.ycc.cb / y - meanCb[region]);
    absCr[region] += std::fabs(c.ycc.cr / y - meanCr[region]);
  }
  for (int i = 0; i < 16; ++i) {
    devCb[i] = counts[i] > 0 ? absCb[i] / counts[i] : 0.0;
    devCr[i] = counts[i] > 0 ? absCr[i] / counts[i] : 0.0;
  }
}

// Adds to the caller's histogram without clearing it, so several lenses can be gathered into one.
void LensCellGrid::HistogramNeutralLumaYcc(const ChromaBox& box, int64_t histogram[4096]) const {
  const StitchTables& tables = *StitchTables::Instance();
  for (const LensCell& cell : cells) {
    const CellColour c = ColourOf(tables, cell);
    if (c.wellExposed && InBox(c, box)) ++histogram[LumaBin(tables, c)];
  }
}

// Adds to sums and count, which the caller must have initialised. A cell in floorBin itself is
// left out; only brighter bins count.
void LensCellGrid::SumNeutralColoursYcc(const ChromaBox& box, int floorBin, double sums[3], int64_t* count) const {
  const StitchTables& tables = *StitchTables::Instance();
  for (const LensCell& cell : cells) {
    const CellColour c = ColourOf(tables, cell);
    if (!c.wellExposed || !InBox(c, box) || LumaBin(tables, c) <= floorBin) continue;
    double ratio[3];
    Ratios(c, ratio);
    for (int k = 0; k < 3; ++k) sums[k] += ratio[k];
    ++*count;
  }
}

// Counterpart of HistogramNeutralLumaYcc that selects cells by closeness to the mean ratios
// instead of a chroma box; it likewise accumulates.
void LensCellGrid::HistogramNeutralLumaRgb(const double means[3], int64_t histogram[4096]) const {
  const StitchTables& tables = *StitchTables::Instance();
  for (const LensCell& cell : cells) {
    const CellColour c = ColourOf(tables, cell);
    if (c.wellExposed && NearMeans(c, means)) ++histogram[LumaBin(tables, c)];
  }
}

// Accumulates like SumNeutralColoursYcc, but here both bin limits are inclusive, so lowBin equal
// to highBin selects a single bin.
void LensCellGrid::SumNeutralColoursRgb(const double means[3], int lowBin, int highBin, double sums[3],
                                        int64_t* count) const {
  const StitchTables& tables = *StitchTables::Instance();
  for (const LensCell& cell : cells) {
    const CellColour c = ColourOf(tables, cell);
    if (!c.wellExposed || !NearMeans(c, means)) continue;
    const int bin = LumaBin(tables, c);
    if (bin < lowBin || bin > highBin) continue;
    double ratio[3];
    Ratios(c, ratio);
    for (int k = 0; k < 3; ++k) sums[k] += ratio[k];
    ++*count;
  }
}
