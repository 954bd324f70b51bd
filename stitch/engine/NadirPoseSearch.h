// The plane transform between the coded markers of the nadir view (the
// bottom-row images) and those of the nadir image view (image 30): markers
// are paired by code up to rotation, and seven parameters are searched
// coarse to fine on fixed grids with a capped squared-distance cost.
#pragma once

#include <cstdint>
#include <vector>

#include "stitch/core/NadirPose.h"
#include "stitch/engine/NadirMarkers.h"

// One pair of markers with equal codes and the A position after each step
// of the transform of the current candidate.
struct NadirMarkerMatch {
  double a[2] = {};        // nadir view position
  double b[2] = {};        // nadir image view position
  double rotated[2] = {};  // A after the rotation
  double scaledX[2] = {};
  double scaledY[2] = {};
  double factor[2] = {};   // after the perspective factor
  double sheared[2] = {};
  double shifted[2] = {};

  // Sets the rotated pair from A with the angle's table sine and cosine.
  static void Rotate(NadirMarkerMatch& match, double angle);
};

// Seven transform parameters in record order: rotation, x scale, y scale,
// perspective factor, shear, shift x, shift y.
struct NadirTransform {
  double p[7] = {};
  // T of (x, y), the steps of the record (rotation with table sine and cosine).
  void Apply(double x, double y, double* tx, double* ty) const;
};

// For each A marker in order the first B marker whose code equals A's or
// one of its cyclic rotations.
std::vector<NadirMarkerMatch> PairNadirMarkers(const std::vector<NadirMarkerPosition>& positionsA,
                                               const std::vector<uint16_t>& codesA,
                                               const std::vector<NadirMarkerPosition>& positionsB,
                                               const std::vector<uint16_t>& codesB);

// Sum over the matches of min(|T(A) - B|^2, cap^2).
double NadirTransformCost(const std::vector<NadirMarkerMatch>& matches, const NadirTransform& t, double cap);

// The record of the marker lists: the rejection record (scaleX -2, all else 0)
// with fewer than four matches, else the best transform of the four levels,
// the first min(|A|, 16) A positions and `markerSize`.
NadirPose SearchNadirPose(const std::vector<NadirMarkerPosition>& positionsA, const std::vector<uint16_t>& codesA,
                          const std::vector<NadirMarkerPosition>& positionsB, const std::vector<uint16_t>& codesB,
                          double markerSize);

// The rejection record.
NadirPose RejectedNadirPose();
