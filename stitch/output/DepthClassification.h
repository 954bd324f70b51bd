// The classification passes over a depth capture's point list. Each pass only
// adds flags: isolated samples (FilterDepthPoints), samples hidden from the
// camera by a nearer sample measured from the other motor side
// (MarkOccludedDepthPoints), the stand's leg sectors just above the nadir
// (MarkLegSectorPoints); AlignDepthPoints turns the directions into the
// levelled panorama frame. DepthModule runs them on its own list.
#pragma once

#include <cstdint>
#include <vector>

#include "stitch/output/DepthPoint.h"

class StitchContext;
class TrigTables;

// The work of the passes, counted for whoever wants to bound it: the steps of
// the revolution searches and the point pairs the occlusion test compared.
struct DepthPassWork {
  uint64_t searchSteps = 0;
  uint64_t comparisons = 0;
};

// Adds kDepthIsolated to each valid point with fewer than three neighbours
// (along the sweep and in the two revolutions before and after) within
// 199 mm of its distance. The searches for the same sweep angle in the
// neighbouring revolutions take a few steps on a real sweep; a stream whose
// searches have used up 4,096 steps per point (angles that are no sweep) gets
// searches of at most 16 steps from then on, so the pass stays linear.
void FilterDepthPoints(std::vector<DepthPoint>& points, DepthPassWork* work = nullptr);

// Adds kDepthOccluded to the points of one sweep half (0 without
// kDepthBackHalf, 1 with it; other values mark nothing) that a nearer sample
// in almost the same direction, measured from the other side in motor angle,
// hides. meanStep is the decoder's mean angle between neighbouring samples;
// zero or not finite marks nothing. False when the grid could not be
// allocated (nothing marked). A point is compared with at most 1,024 points
// of its 25 cells (a real sweep puts a few dozen there; a stream that piles
// its samples into a few cells finds the point not occluded past that).
bool MarkOccludedDepthPoints(std::vector<DepthPoint>& points, int half, double meanStep,
                             DepthPassWork* work = nullptr);

// Adds kDepthLegSector to the points in three equally spaced sectors just
// above the nadir that are markedly nearer than the rest of that ring.
void MarkLegSectorPoints(std::vector<DepthPoint>& points);

// Rotates every direction by the context's levelling, then subtracts the
// heading from the longitude.
void AlignDepthPoints(std::vector<DepthPoint>& points, const TrigTables& tables, const StitchContext& context);
