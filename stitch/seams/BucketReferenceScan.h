// The first pass of a region table bucket's fill: which of the seam
// references weigh on the bucket's levels. A reference passes when it lies
// less than the reach from the bucket's centre cell in both columns and
// rows, its band does not hold the whole level range, and its upper slope
// class C0(T3(dy, dx), e) is above 1, e the levels by which the range passes
// the band (clamped to 0 .. 255). A plain build and, on x86-64, an AVX2
// build chosen at start-up; both list the same references.
#pragma once

#include "stitch/seams/SeamCosts.h"

struct SeamDistanceTable;

namespace bucketscan {

// The bucket's centre cell and level range; reach at most 128.
struct BucketWindow {
  int column, row, low, high, reach;
};

// Writes the indices of the passing references among refs[0 .. count), in
// order, to out (room for count); returns how many pass.
using ScanReferences = int (*)(const RegionTable::Reference* refs, int count, const BucketWindow& window,
                               const SeamDistanceTable& table, int* out);

ScanReferences PortableScan();
ScanReferences FastScan();
bool HaveFastScan();

} // namespace bucketscan
