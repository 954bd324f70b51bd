// One detected grid cell of a match image at one pyramid level: a scene
// point seen along a known ray of its own image, with up to eight
// observations in neighbouring images, the allowed range of its inverse
// distance, the current estimate and, after triangulation, one residual per
// view (how far the observed positions lie from the best common scene point).
//
// Inverse distances are 1 / (distance from the lens centre of the owner image
// along its ray), in the unit of the lens positions. Every range pair holds a
// distance and its inverse.
//
// Plain data taken from the matcher's scratch pool; lives until the pool is
// rewound.
#pragma once

#include <cstdint>

class MatchImage;
struct TrackObservation;

struct FeatureTrack {
  static constexpr int kMaxObservations = 8;
  static constexpr double kFarDistance = 999999999.9999999;
  static constexpr double kFarInverse = 1e-9;

  int32_t level;
  int32_t cell[2];
  MatchImage* owner;
  TrackObservation* observations[kMaxObservations];
  int32_t observationCount;
  double farPair[2];
  double nearPair[2];
  double middlePair[2];
  double residuals[kMaxObservations + 1][2];  // slot k < count: observation k; slot count: the owner's view
  double inverseDistance;
  int32_t neighbourMask;
  uint8_t active;

  // Full default range (inverse distance 1e-9 to 1), no observations.
  void Init(int level, int column, int row, MatchImage* owner);
  // Allowed range from its two inverse-distance ends.
  void SetRange(double inverseMin, double inverseMax);
  void ResetRange();
  // Appends an observation unless the track holds eight already.
  bool AddObservation(TrackObservation* observation);

  TrackObservation* FindObservation(const MatchImage* image) const;
  int ObservationIndex(const MatchImage* image) const;

  // Joint estimate of the inverse distance from all observations; sets every
  // observation's best origin. Reach 1, 2 or 4 for levels 0, 1 and 2.
  void EstimateDepth(int reach);
  // Triangulates around the current estimate and stores the residuals.
  void RefineDepth();
  // 1 / distance of the scene point from the camera body's centre.
  double InverseDepth() const;
};
