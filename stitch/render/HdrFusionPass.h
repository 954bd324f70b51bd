// Working state of a fusion pass: the working-domain tables and the ratio
// histograms. The record keeps one set across its passes (one record per
// preview worker), so that the 6 MiB of histograms are touched once per
// worker rather than faulted in and zeroed anew by every pass; each pass
// starts with Begin, which clears the counts, and rebuilds the working
// tables only when the tone parameters changed.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>

#include "stitch/render/HdrFusion.h"

// The working domain: an 8-bit display value x has the working value
// (x^P - lo) * S, so the black offset K maps to 0 and 255 to 2040.
struct FusionDomain {
  double P, K, lo, S;

  explicit FusionDomain(const ColorProcessParams& params)
      : P(params.firstFactor), K(params.secondFactor), lo(std::pow(K, P) - 1e-9),
        S(2040.0 / (std::pow(2.0, 7.994353436858858 * P) - lo)) {}

  double Display(double v) const { return std::pow(v / S + lo, 1.0 / P); }
  // Working value of a display value, rounded.
  int Working(double x) const { return int((std::pow(x, P) - lo) * S + 0.5); }
};

struct HdrFusion::PassTables {
  static constexpr int kBins = 64;
  static constexpr int kRatios = 8192;

  explicit PassTables(const ColorProcessParams& params) : domain(params) {}

  // Starts a pass: the domain of the parameters, the counts cleared. The
  // sampling counts only ratios from kRatioLow to kRatioHigh, and only into
  // histograms whose count it raises, so those ranges of the histograms that
  // the last pass counted into are all that can be non-zero.
  void Begin(const ColorProcessParams& params) {
    domain = FusionDomain(params);
    clipLevel = 0;
    fitLength = 0;
    for (int c = 0; c < 3; ++c) {
      for (int k = 0; k < kBins; ++k) {
        if (binCounts[c][k] != 0) std::fill(Histogram(c, k) + kRatioLow, Histogram(c, k) + kRatioHigh + 1, 0u);
      }
      if (totals[c] != 0) std::fill(ChannelHistogram(c) + kRatioLow, ChannelHistogram(c) + kRatioHigh + 1, 0u);
    }
    std::fill(&binCounts[0][0], &binCounts[0][0] + 3 * kBins, 0u);
    std::fill(totals, totals + 3, 0u);
  }
  // True when the working tables hold the current domain's values.
  bool TablesCurrent() const { return builtP == domain.P && builtK == domain.K; }
  void MarkTablesBuilt() {
    builtP = domain.P;
    builtK = domain.K;
  }

  FusionDomain domain;
  // The parameters the working tables were built for (NaN: none yet).
  double builtP = std::nan(""), builtK = std::nan("");
  int clipLevel = 0;
  int fitLength = 0;
  uint16_t display[kTableSize];  // E
  int32_t quarter[kTableSize];   // Q
  int32_t clamp[kTableSize];     // D, centred on 8192
  // Ratio histograms H[c][k][r], bin counts n[c][k], per-channel ratio
  // histograms G[c][r] and totals.
  std::unique_ptr<uint32_t[]> ratios{new uint32_t[3 * kBins * kRatios]()};
  uint32_t binCounts[3][kBins] = {};
  std::unique_ptr<uint32_t[]> channelRatios{new uint32_t[3 * kRatios]()};
  uint32_t totals[3] = {};
  int binRatio[3][kBins];

  uint32_t* Histogram(int c, int k) { return ratios.get() + (size_t(c) * kBins + k) * kRatios; }
  uint32_t* ChannelHistogram(int c) { return channelRatios.get() + size_t(c) * kRatios; }
  static int Index(int v) { return (v + kTableOffset) & 0x3FFF; }
};

// The open set of the seam path search, kept as a three-level minimum over
// the unsettled reached nodes: per row the minimum of each 16-column
// segment, per row the minimum of its segments, per band of 16 rows the
// minimum of its rows. A stored minimum is replaced only by a strictly
// smaller cost, and a rescan keeps the first minimum in ascending order.
class HdrFusion::SeamQueue {
public:
  static constexpr uint32_t kUnreached = 0xFFFFFFFFu;

  SeamQueue(int cols, int rows);

  // A node's cost fell to `cost`.
  void Lower(int col, int row, uint32_t cost);
  // The unsettled reached node of least cost; false when there is none.
  bool Top(const FusionPathNode* nodes, int* col, int* row) const;
  // The node at (col, row) was settled: its segment, row and band are
  // taken again from the nodes.
  void Settled(const FusionPathNode* nodes, int col, int row);
  // Resets the nodes of every segment the search touched to unreached and
  // empties the structure.
  void Reset(FusionPathNode* nodes);

private:
  void RescanRow(int row);
  void RescanBand(int band);

  int cols_, rows_, segments_, bands_;
  std::unique_ptr<uint32_t[]> segmentMin_;
  std::unique_ptr<uint16_t[]> segmentArg_;  // column
  std::unique_ptr<uint32_t[]> rowMin_;
  std::unique_ptr<uint16_t[]> rowArg_;      // segment
  std::unique_ptr<uint32_t[]> bandMin_;
  std::unique_ptr<uint16_t[]> bandArg_;     // row
  std::unique_ptr<uint8_t[]> touched_;
  std::unique_ptr<uint32_t[]> touchedList_;  // row * segments + segment
  int touchedCount_ = 0;
};

// The mapping of one row of one channel of a fusion pass (within the
// mapping phase): count values of a and b rewritten through the channel's
// inverse and forward tone tables with the per-pixel offsets, as the pass's
// direction asks. The fast row uses AVX2 where the processor has it; both
// give the same values.
namespace fusionrows {
using MapRow = void (*)(uint16_t* a, uint16_t* b, int count, const uint16_t* forward, const uint16_t* inverse,
                        const int32_t* offsets);
MapRow PortableRow(int direction);
MapRow FastRow(int direction);

// The ghost test's difference of count half-resolution pixels of a row
// pair's upper row (pixel j at 2j; the rows hold 2 count values):
// out[j] = min(max over the channels c of |Q(a[c][2j]) - Q(b[c][2j])|, 255)
// with Q(v) = quarter[(v + 1024) & 0x3FFF]. The fast row uses AVX2 where the
// processor has it; both give the same values.
using DifferenceRow = void (*)(const uint16_t* const a[3], const uint16_t* const b[3], int count,
                               const int32_t* quarter, uint8_t* out);
DifferenceRow PortableDifferenceRow();
DifferenceRow FastDifferenceRow();
}  // namespace fusionrows

inline void ResetPathNode(FusionPathNode& node) {
  node.cost = 0xFFFFFFFFu;
  node.fromColumn = 0xFFFF;
  node.fromRow = 0xFFFF;
  node.settled = 0;
}
