// The colour table: how strongly the per-channel radial shading of the lenses
// has to be undone for each scene colour. The dominant colours of a capture
// are found as clusters of a (chroma ratio, luma) histogram over lattice
// blocks of every lens preview; for each cluster the correction strength that
// makes its chroma the same at every distance from the image centre is
// searched, and the strengths are spread over the whole (chroma ratio, luma)
// plane with the grid solver. Entries are Q14 strengths (16384 = 1.0).
#pragma once

#include <cstdint>
#include <vector>

class WorkerTeam;

struct StitchTables;

// One lattice block of a lens preview.
struct ColourSample {
  int32_t radius;   // radial weight of the block's position, Q15
  int32_t luma;     // 16-bit luma of the block, 0 .. 65280
  int32_t cbRatio;  // Cb / Y and Cr / Y in Q14, 32768 neutral, 0 .. 65535
  int32_t crRatio;
  int32_t selected; // 1 while it belongs to the cluster being fitted
};

struct ColourCluster {
  int cbBin;
  int lumaBin;
  double strength;
};

class ColourClusters {
public:
  static constexpr int kRadialBins = 257;
  static constexpr int kPeakThreshold = 7000;
  // Preview layout: 1600 x 1200 inside margins of 16 columns and 12 rows.
  static constexpr int kWidth = 1600, kHeight = 1200, kMarginX = 16, kMarginY = 12;
  static constexpr int kRowLength = kWidth + 2 * kMarginX;
  static constexpr int kPlaneSize = kRowLength * (kHeight + 2 * kMarginY);
  static constexpr int kLatticeColumns = 101;                    // m = 0 .. 100
  static constexpr int kStep = kWidth / 100;                     // 16 pixels
  static constexpr int kLatticeRows = kHeight / kStep + 1;       // r = 0 .. 75

  // Reads the job's tone tables, shading tables and colour table.
  explicit ColourClusters(StitchTables& tables);

  // The whole stage: samples lenses 0 .. min(lensCount, 30) - 1 of the job's
  // LensImageStore and fills the colour table. With a team the lenses are
  // sampled side by side, their samples then joined in lens order.
  void SampleColourClusters(int lensCount, WorkerTeam* team = nullptr);

  // Steps of the stage, in order.
  // Appends the usable lattice blocks of one lens preview (three planes,
  // blue, green, red, of kPlaneSize bytes with margins).
  void AppendLensSamples(const uint8_t* planes, std::vector<ColourSample>& samples) const;
  // The clusters of the samples, each with its fitted strength, in the order
  // found (highest smoothed peak first).
  std::vector<ColourCluster> FindClusters(std::vector<ColourSample>& samples) const;
  // Writes the colour table from the clusters: neutral (16384) with fewer than
  // two clusters, else the strengths joined along the luma axis and solved
  // over the whole plane. The clusters are sorted by luma bin first.
  void SpreadClusters(std::vector<ColourCluster> clusters);

  // The correction strength for the selected samples.
  double FitClusterShading(const std::vector<ColourSample>& samples) const;
  // Chroma spread over the radial bins (colour over luma per channel in Q16,
  // sample count per bin) after correcting with strength s.
  double ShadingChromaError(const int32_t* blue, const int32_t* green, const int32_t* red, const int32_t* counts,
                            double s) const;

  // Radial weight of lattice position (m, r), Q15.
  static int32_t RadialWeight(int m, int r);
  // Histogram bin of a 16-bit value.
  static int Bin(int32_t v) { return (v + 128) >> 8 < 255 ? (v + 128) >> 8 : 255; }
  // Chroma ratios of linear blue, green, red: Q14 Cb / Y and Cr / Y with
  // 32768 for neutral, not clamped.
  static void ChromaRatios(int64_t b, int64_t g, int64_t r, int64_t* cb, int64_t* cr);
  // The Cb / Y ratio alone.
  static int64_t CbRatio(int64_t b, int64_t g, int64_t r);

private:
  StitchTables& tables_;
};
