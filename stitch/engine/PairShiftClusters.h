// Shift clusters of an image pair: the residual shifts measured on tracks
// seen in several views are grouped by position, each group gives a robust
// shift (the confidence-weighted middle third of its sorted x and y shifts),
// and a track seen in one neighbour only borrows the distance-weighted shift
// of the groups around it.
#pragma once

#include <cstdint>

namespace pairshift {

constexpr double kLinkReach = 0.2;       // entries closer than this on both axes are linked
constexpr double kMinConfidence = 0.4;   // entries at or below this confidence make no cluster
constexpr double kInfluenceRadius = 0.5; // clusters farther than this do not act
constexpr int kMaxClusters = 256;

struct ShiftCluster {
  double position[2];
  double shift[2];
  double weight;
};

// Labels the connected groups of entries chained by steps of less than
// kLinkReach on both axes, numbering them as entries are met in order (a new
// label for an entry with no earlier linked entry; when an entry joins
// several groups, the group of its last linked earlier entry names the
// merged group). `scratch` holds `count` ints. Returns the number of labels
// issued, merged ones included.
int LabelEntries(const double (*positions)[2], int count, int32_t* labels, int32_t* scratch);

// One cluster per label below min(labelCount, kMaxClusters) with at least two
// entries above kMinConfidence, in label order. Returns the cluster count.
int BuildClusters(const double (*positions)[2], const double (*shifts)[2], const double* confidences,
                  const int32_t* labels, int count, int labelCount, ShiftCluster* clusters);

// Distance-weighted shift of the clusters at position p; zero with no
// cluster nearer than kInfluenceRadius.
void ShiftAt(const ShiftCluster* clusters, int count, const double p[2], double shift[2]);

}  // namespace pairshift
