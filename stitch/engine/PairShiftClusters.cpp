/*
 * Carries residual shifts from well-observed tracks of an image pair over to tracks with a single
 * observation. CollectPairMatches gathers entries from both images into the shared work tables,
 * LabelEntries groups them by position, BuildClusters condenses the groups, and ShiftAt evaluates
 * the clusters at each remaining point. The steps depend on this order, as each reads what the one
 * before wrote.
 */
#include "stitch/engine/PairShiftClusters.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "stitch/core/KeyValueArray.h"
#include "stitch/engine/FeatureMatcher.h"
#include "stitch/engine/FeatureTrack.h"
#include "stitch/engine/PointBuckets.h"
#include "stitch/engine/TrackObservation.h"

namespace pairshift {

namespace {

// Root label of a group: labels are merged by pointing one root at another.
int32_t Root(int32_t* parent, int32_t label) {
  int32_t root = label;
  while (parent[root] != root) root = parent[root];
  // The second walk points each label passed directly at the root, so later lookups are short:
  // after 5 -> 3 -> 1, label 5 points at 1.
  while (parent[label] != root) {
    const int32_t next = parent[label];
    parent[label] = root;
    label = next;
  }
  return root;
}

}  // namespace

int LabelEntries(const double (*positions)[2], int count, int32_t* labels, int32_t* scratch) {
  // labels[k] holds the label the entry got when it was met; scratch[label]
  // points along merged groups to the label the group carries now.
  PointBuckets buckets;
  buckets.Build(positions, count, kLinkReach);
  int issued = 0;
  std::vector<int32_t> collected;
  for (int k = 0; k < count; ++k) {
    collected.clear();
    int last = -1;
    buckets.ForNear(positions[k], [&](int m) {
      // Only earlier entries have a label yet; a later one links back when its own turn comes.
      if (m >= k) return;
      if (std::fabs(positions[k][0] - positions[m][0]) < kLinkReach &&
          std::fabs(positions[k][1] - positions[m][1]) < kLinkReach) {
        last = m;
        collected.push_back(Root(scratch, labels[m]));
      }
    });
    if (last < 0) {
      scratch[issued] = issued;
      labels[k] = issued++;
      continue;
    }
    const int32_t name = Root(scratch, labels[last]);
    // The root is looked up again because an earlier turn of this loop may have merged it already.
    // Entries at x = 0 and 0.3 start as two groups, and one at 0.15 joins them.
    for (int32_t root : collected) scratch[Root(scratch, root)] = name;
    labels[k] = name;
  }
  // A group can be merged after its entries were labelled, so the labels are brought to their
  // final roots at the end.
  for (int k = 0; k < count; ++k) labels[k] = Root(scratch, labels[k]);
  return issued;
}

int BuildClusters(const double (*positions)[2], const double (*shifts)[2], const double* confidences,
                  const int32_t* labels, int count, int labelCount, ShiftCluster* clusters) {
  const int used = std::min(labelCount, kMaxClusters);
  if (used < 1 || count < 1) return 0;
  // Confident entries of each used label, in entry order.
  std::vector<int> start(used + 1, 0), members;
  // Counting one place up makes the running sum below yield start offsets: the members of label l
  // lie from start[l] to start[l + 1].
  for (int k = 0; k < count; ++k)
    if (labels[k] >= 0 && labels[k] < used && confidences[k] > kMinConfidence) ++start[labels[k] + 1];
  for (int l = 0; l < used; ++l) start[l + 1] += start[l];
  members.resize(start[used]);
  std::vector<int> fill(start.begin(), start.end() - 1);
  for (int k = 0; k < count; ++k)
    if (labels[k] >= 0 && labels[k] < used && confidences[k] > kMinConfidence) members[fill[labels[k]]++] = k;

  KeyValueArray xs, ys;
  const int most = std::max(1, static_cast<int>(members.size()));
  // Sized for all members together, so the same arrays serve each label in turn.
  xs.keys = new double[most];
  xs.values = new int64_t[most];
  ys.keys = new double[most];
  ys.values = new int64_t[most];
  int made = 0;
  for (int l = 0; l < used; ++l) {
    const int m = start[l + 1] - start[l];
    if (m < 2) continue;
    for (int i = 0; i < m; ++i) {
      const int e = members[start[l] + i];
      xs.keys[i] = shifts[e][0];
      ys.keys[i] = shifts[e][1];
      // The entry index travels with the key, as x and y are sorted separately and the same rank
      // can then belong to different entries.
      xs.values[i] = ys.values[i] = e;
    }
    xs.count = ys.count = m;
    xs.SortAscending();
    ys.SortAscending();
    double position[2] = {0, 0}, sum[2] = {0, 0}, wx = 1e-9, wy = 1e-9;
    // The small subtraction keeps exact multiples of three from taking one rank too many: 3
    // entries use rank 1 only and 6 use ranks 2 and 3. Two entries use both.
    const int last = static_cast<int>(std::floor(m * 0.6666666666666666 - 6.666666666666666e-7));
    for (int g = m / 3; g <= last; ++g) {
      const int ex = static_cast<int>(xs.values[g]), ey = static_cast<int>(ys.values[g]);
      const double cx = confidences[ex], cy = confidences[ey];
      position[0] += cx * positions[ex][0] + cy * positions[ey][0];
      position[1] += cx * positions[ex][1] + cy * positions[ey][1];
      sum[0] += shifts[ex][0] * cx;
      sum[1] += shifts[ey][1] * cy;
      wx += cx;
      wy += cy;
    }
    ShiftCluster& c = clusters[made++];
    // The position averages the entries picked by either axis, hence the sum of both weights.
    c.position[0] = position[0] / (wx + wy);
    c.position[1] = position[1] / (wx + wy);
    c.shift[0] = sum[0] / wx;
    c.shift[1] = sum[1] / wy;
    c.weight = std::sqrt(wx + wy);
  }
  return made;
}

void ShiftAt(const ShiftCluster* clusters, int count, const double p[2], double shift[2]) {
  double sum[2] = {0, 0}, weight = 0;
  for (int c = 0; c < count; ++c) {
    const double d = std::hypot(clusters[c].position[0] - p[0], clusters[c].position[1] - p[1]);
    const double w = std::max(0.0, kInfluenceRadius - d) * clusters[c].weight;
    sum[0] += w * clusters[c].shift[0];
    sum[1] += w * clusters[c].shift[1];
    weight += w;
  }
  // The radius in the denominator pulls weakly supported shifts towards zero. One cluster of
  // weight 2 at distance 0.25 has w = 0.5, so its shift of 0.4 gives 0.2 / 1.0 = 0.2.
  shift[0] = sum[0] / (kInfluenceRadius + weight);
  shift[1] = sum[1] / (kInfluenceRadius + weight);
}

}  // namespace pairshift

void FeatureMatcher::CollectPairMatches(MatchImage* a, MatchImage* b) {
  MatchWorkTables& t = *workTables;
  int count = 0;
  auto add = [&](const double position[2], const double shift[2], const TrackObservation& o) {
    // Entries beyond the table size are dropped, so tracks of `a` have precedence over those of
    // `b`.
    if (count >= MatchWorkTables::kPairs) return;
    t.pairPositions[count][0] = position[0];
    t.pairPositions[count][1] = position[1];
    t.pairShifts[count][0] = shift[0];
    t.pairShifts[count][1] = shift[1];
    t.pairConfidences[count] = std::min(o.distinctAlong, o.distinctAcross);
    ++count;
  };
  for (FeatureTrack* track : a->tracks) {
    if (!track->active || track->observationCount < 2) continue;
    // For a track of `a` the residual is read at index observationCount; for a track of `b` below,
    // at the slot of its observation in `a`.
    const TrackObservation* o = track->FindObservation(b);
    if (o) add(o->idealPoint, track->residuals[track->observationCount], *o);
  }
  for (FeatureTrack* track : b->tracks) {
    if (!track->active || track->observationCount < 2) continue;
    const int slot = track->ObservationIndex(a);
    if (slot < 0) continue;
    const TrackObservation& o = *track->observations[slot];
    double n[2], ideal[2];
    // The matched patch centre is mapped through `a`, which gives the position in the ideal
    // coordinates of that image.
    a->LevelToImage(o.level, o.bestOrigin[0] + 7.5, o.bestOrigin[1] + 7.5, n);
    a->ImageToIdeal(n, ideal);
    add(ideal, track->residuals[slot], o);
  }

  const int labels = pairshift::LabelEntries(t.pairPositions, count, t.pairLabels, t.labelScratch);
  pairshift::ShiftCluster clusters[pairshift::kMaxClusters];
  const int made =
      pairshift::BuildClusters(t.pairPositions, t.pairShifts, t.pairConfidences, t.pairLabels, count, labels, clusters);

  for (FeatureTrack* track : a->tracks) {
    if (!track->active || track->observationCount != 1) continue;
    const TrackObservation* o = track->FindObservation(b);
    // Index 1 equals observationCount for these tracks, the same place the first loop reads. They
    // were not among the entries, so borrowed shifts do not feed the clusters here.
    if (o) pairshift::ShiftAt(clusters, made, o->idealPoint, track->residuals[1]);
  }
}
