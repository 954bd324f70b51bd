// The classification passes over a depth capture's point list. Each pass only
// adds flags: isolated samples (FilterDepthPoints), samples hidden from the
// camera by a nearer sample measured from the other motor side
// (MarkOccludedDepthPoints), the stand's leg sectors just above the nadir
// (MarkLegSectorPoints); AlignDepthPoints turns the directions into the
// levelled panorama frame. DepthModule runs them on its own list.
#pragma once

#include <vector>

#include "stitch/output/DepthPoint.h"

class StitchContext;
class TrigTables;

// Adds kDepthIsolated to each valid point with fewer than three neighbours
// (along the sweep and in the two revolutions before and after) within
// 199 mm of its distance.
void FilterDepthPoints(std::vector<DepthPoint>& points);

// Adds kDepthOccluded to the points of one sweep half (0 without
// kDepthBackHalf, 1 with it; other values mark nothing) that a nearer sample
// in almost the same direction, measured from the other side in motor angle,
// hides. meanStep is the decoder's mean angle between neighbouring samples;
// zero or not finite marks nothing. False when the grid could not be
// allocated (nothing marked).
bool MarkOccludedDepthPoints(std::vector<DepthPoint>& points, int half, double meanStep);

// Adds kDepthLegSector to the points in three equally spaced sectors just
// above the nadir that are markedly nearer than the rest of that ring.
void MarkLegSectorPoints(std::vector<DepthPoint>& points);

// Rotates every direction by the context's levelling, then subtracts the
// heading from the longitude.
void AlignDepthPoints(std::vector<DepthPoint>& points, const TrigTables& tables, const StitchContext& context);
