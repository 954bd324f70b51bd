// The room of a line-levelled link without depth data, as a frame of three
// axes: the two nodes' line directions paired, the room axes fitted in the
// link frame, planes swept along each axis and scored by the link's pairs,
// the nodes' line segments and (for floor and ceiling) a height prior from
// matched line pairs; the best wall planes make a ring of wall segments
// bounded by the best ceiling and floor.
//
// Link frame: the levelled, yawed frame of the pose search, camera A at -b
// and camera B at +b with b = (cos pitch, 0, sin pitch); the pairs' vectors
// there are their `yawed` vectors, the nodes' line directions and segments
// those of the third direction set and of `LineArc::Relevel`. A plane of
// axis a at offset h holds the points p with a . p + h = 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "libs/tessaro/LinkModelFiles.h"
#include "libs/tessaro/SphereGeometry.h"
#include "libs/tessaro/WallSegment.h"
#include "stitch/seams/LineDetector.h"

namespace tessaro {

class PanoMatch;
class PanoNode;
struct LineArc;

constexpr int kCoverageBins = 2048;
constexpr int kKeptCandidates = 6;
constexpr int kPriorBins = 4096;

// The kept plane candidates of one axis and sweep side, best first.
struct PlaneCandidates {
  double offset[kKeptCandidates] = {};
  double score[kKeptCandidates] = {};
  int count = 0;
};

// One sample of a sweep.
struct SweepSample {
  double score = 0, offset = 0, step = 0;
};

// Peaks of a sweep whose samples are given: the indices of the samples
// (never empty for a non-empty sweep); an all-zero sweep gets the score
// 2e-9 at its last sample, which is then its peak.
std::vector<int> SweepPeaks(std::vector<SweepSample>& samples);
// The step of a sweep at offset h for cameras at offsets e and f: the move
// that shifts the plane's image by about 2 pi / 512.
double SweepStep(double h, double e, double f);

// The refined peaks sorted by score, best first; of the first six those of
// at least a quarter of the best score are kept.
void KeepCandidates(std::vector<SweepSample>& refined, PlaneCandidates* kept);
// Of heights sorted from the most extreme, the first one counted: the first
// of the first eighth that eight more follow within 0.04, else the eighth.
size_t PriorStart(const std::vector<double>& x);
// Marks the segments straddling the split azimuth and returns it: of the
// midpoints between neighbouring start azimuths (more than 1e-9 apart) the
// one the fewest segments straddle, 0 without one.
double MarkSplit(std::vector<WallSegment>& walls);

// Walls on kept candidates of the horizontal axes: every candidate's plane
// cut at its neighbouring corners with the other axis's candidates, linked
// at shared corners, the ring of largest support crossing one split azimuth,
// normalised. False (the list may hold segments) when no ring closes.
struct RoomAxisCandidates {
  Vec3 axis;
  PlaneCandidates side[2];
  const std::vector<float>* histogram[2][kKeptCandidates] = {};
};
bool BuildRoomRing(const std::vector<RoomAxisCandidates>& axes, const WallFrame& frame,
                   std::vector<WallSegment>* walls, int32_t* start, double* support);
// The ceiling and floor of every ring segment.
void BoundRoomRing(std::vector<WallSegment>& walls, int32_t start, const PlaneEquation& upper,
                   const PlaneEquation& lower, const WallFrame& frame);

class ManhattanMatcher {
public:
  ManhattanMatcher();

  // Pairs the two nodes' line directions and fits the room axes; true when
  // exactly three pairings stand (and every axis is finite).
  bool MatchAxes(PanoMatch& match);
  // Sweeps, candidates, ring, height prior and bounds for the match of the
  // last MatchAxes; false when there is none or no ring closes.
  bool EstimateLink();
  // The verified path of an accepted line-levelled match: the nodes' lines
  // in the link frame, the axis pairing and the snap to the line-levelled
  // pose within `snapLimit`; on success the match is verified.
  bool VerifyLink(PanoMatch& match, double snapLimit);
  // EstimateLink and, with a ring, the link model files; false when the
  // estimate failed (nothing written).
  bool WriteModels(LinkModelBuffers& buffers);

  double ScorePlane(int d, int g, double h, bool fill, std::vector<float>* histogram);
  double ScorePairs(const Vec3& a, double h, bool fill, std::vector<float>* histogram) const;
  double ScoreLines(int pairing, const Vec3& a, double h, bool fill, std::vector<float>* histogram);
  void BuildHeightPrior();

  int PairingCount() const { return n_; }
  const int* Pairing(int d) const { return pairings_[d]; }
  const Vec3& Axis(int d) const { return axes_[d]; }
  const PlaneCandidates& Kept(int d, int g) const { return kept_[d][g]; }
  const std::vector<float>& Histogram(int d, int g, int slot) const { return histograms_[d][g][slot]; }
  const std::vector<WallSegment>& Walls() const { return walls_; }
  int32_t RingStart() const { return ringStart_; }
  double RingSupport() const { return ringSupport_; }
  const double* UpperPrior() const { return upperTable_.data(); }
  const double* LowerPrior() const { return lowerTable_.data(); }
  // The heights of the line pairs gathered for the prior.
  const std::vector<double>& UpperHeights() const { return upperList_; }
  Vec3 Baseline() const { return b_; }
  PanoMatch* Match() const { return match_; }

private:
  const PanoNode& Node(int k) const;
  Vec3 CameraOf(int k) const { return k == 0 ? Vec3(-b_.x, -b_.y, -b_.z) : b_; }
  void FitAxis(int d);
  void Sweep(int d, int g);
  void Gather(int k, int cls, std::vector<const LineArc*>* out) const;
  double LinePlaneScore(const LineArc& s, int k, const Vec3& a, double h, const std::vector<const LineArc*>& G,
                        int cls, double* az0, double* az1) const;
  void CollectLinePairHeights(const LineArc& s, int k, const Vec3& a, double h, double A0, double A1,
                              const std::vector<const LineArc*>& G, int cls);
  void FillPriorTable(std::vector<double>& values, bool ascending, std::vector<double>& table);

  PanoMatch* match_ = nullptr;
  int pairings_[4][2] = {};
  int n_ = 0;
  Vec3 axes_[4];
  Vec3 b_{1, 0, 0};
  PlaneCandidates kept_[4][2];
  std::vector<float> histograms_[4][2][kKeptCandidates];
  std::vector<SweepSample> samples_;
  std::vector<double> upperTable_, lowerTable_;
  std::vector<double> upperList_, lowerList_, weightList_;
  std::vector<const LineArc*> gathered_;
  std::vector<LinePoint> two_;
  std::vector<WallSegment> walls_;
  int32_t ringStart_ = 0;
  double ringSupport_ = 0;
};

}  // namespace tessaro
