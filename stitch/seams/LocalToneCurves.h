// The local tone curves of the colour-correction stage. The preview panorama
// (the cell grid's colour image, 2048 x 1024 pixels of 16-bit tones, blue,
// green, red; column 0 at longitude -pi, row r at polar angle r pi / 1024) is
// brought to its final colour (chroma map, white-balance gains, colour
// matrix, output tone table); a grid of 64 x 33 knee curves is computed from
// ring-shaped neighbourhoods on the sphere and applied to it; the tiles'
// levels, black and white points of the re-toned preview are measured,
// smoothed on the sphere and folded with the contrast into the curves, which
// become the context's tone-curve block. Tile (r, c) is centred on pixel
// column 32c and row 32r (the last tile row on the lower pole).
//
// Run performs every step and frees the colour image; the steps are public
// so that each can be looked at on its own.
#pragma once

#include <cstdint>
#include <vector>

class PanoCellGrid;
class TrigTables;
class WorkerTeam;
struct TrigTableRef;

namespace tone_curves {

constexpr int kTileColumns = 64, kTileRows = 33, kTiles = kTileColumns * kTileRows;
constexpr int kCurveValues = 257;
constexpr int kImageWidth = 2048, kImageHeight = 1024;

// Longitude offset and polar angle of the point at angular distance rho and
// azimuth phi (0 toward the zenith, positive toward increasing longitude)
// from a centre at polar angle theta0 and longitude 0.
struct SphereOffset {
  double longitude = 0, polar = 0;
};
SphereOffset OffsetOnSphere(const TrigTables& trig, const TrigTableRef* ref, double theta0, double sinTheta0,
                            double cosTheta0, double rho, double sinRho, double cosRho, double cotRho, double phi);

// One point of a ring around a centre: its column offset (taken on both
// sides), row and weight.
struct RingSample {
  int offset = 0, row = 0;
  double weight = 0;
};

// Rings k = 1 .. count of radius k x radiusStep, each with round(pointFactor
// x k pi) points at azimuths (j + 0.5) pi / points over the half turn; rings
// whose weight is below 1 are left out. Offsets and rows are given in units
// of `unitsPerRadian` (rows clamped to 0 .. maxRow).
struct RingSet {
  int count = 0;
  double radiusStep = 0;  // radians
  double pointFactor = 1;
  double (*weight)(int k, int count) = nullptr;
};
std::vector<RingSample> BuildRings(const TrigTables& trig, const TrigTableRef* ref, double theta0,
                                   const RingSet& rings, double unitsPerRadian, int maxRow);

// The knee of a tile: the bisection of b = 512 by 256, 128, ..., 1 over the
// 256-bin weighted histogram (bin 0 not counted) so that the knee curve's
// mean meets the target level, then clamp(b, 160, 640) / 1024.
double KneePoint(const int64_t histogram[256], double target);
// The knee curve of knee p: the identity within 1e-4 of 0.5, else two
// straight segments through (p, 1 - p) (p clamped to 0.25 .. 0.75) joined
// by a circular arc of radius 0.13176156917368248 / |0.5 - p|.
void KneeCurve(double p, uint16_t curve[kCurveValues]);
// Folds a tile's black point, white point and mean level with the contrast
// into its curve.
void FoldContrast(double black, double white, double mean, double contrast, uint16_t curve[kCurveValues]);
// The exposure count of a merge mode: 1 for an even mode, 3 for an odd mode
// of 1 or less, 6 otherwise.
int ExposureCount(int mergeMode);

class LocalToneCurves {
public:
  // With a team, the rows of the preview and of the tile grid run on its
  // threads: each row writes only its own pixels or tiles, and the tone sum
  // is an integer sum, so the results are those of one thread.
  explicit LocalToneCurves(PanoCellGrid& grid, WorkerTeam* team = nullptr);

  // Every step below, then the block stored in the context
  // (SetColorModelBlock) and the colour image freed. Without a colour image
  // of 2048 x 1024 the curves are the identity.
  void Run();

  // Step 1: final colour of every pixel; the sum of all output tones.
  int64_t ColourPreview();
  // Step 2: target level (clamped to 0 .. 1) and the ring set of the knees.
  void ChooseTarget(int64_t toneSum);
  // Step 3: one knee curve per tile.
  void BuildKneeCurves();
  // Step 4: the curves applied to the preview, blended between the four
  // surrounding tiles.
  void ApplyKneeCurves();
  // Step 5: mean level, black and white point of every tile.
  void MeasureTiles();
  // Step 6: the three tile statistics smoothed on the sphere.
  void SmoothTiles();
  // Step 7: the contrast folded into every tile's curve.
  void FoldTiles();

  // The knees' ring samples around the tiles of one tile row.
  std::vector<RingSample> KneeSamples(int tileRow) const;
  // Weighted 256-bin histograms of the preview's tones around every tile of
  // a row with the samples of that row: kTileColumns x 256 bins, tile by tile.
  void TileHistograms(const std::vector<RingSample>& samples, int64_t* histograms) const;

  std::vector<uint16_t> curves;  // kTiles x kCurveValues, row by row
  std::vector<double> mean, black, white;  // per tile
  double target = 0;
  int ringCount = 0, ringStep = 0;  // the knees' ring set (K / s rings of radius k s pixels)

private:
  uint16_t* Image() const;
  // body(row) for every row of count, on the team when there is one.
  template <typename Body>
  void ForRows(int count, Body body) const;

  PanoCellGrid& grid_;
  WorkerTeam* team_;
  const TrigTables& trig_;
  const TrigTableRef* ref_;
};

}  // namespace tone_curves
