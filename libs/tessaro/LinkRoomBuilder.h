// The room outline of a link without depth data: from the match's
// triangulated link points, the dominant wall direction and a second one,
// the nearest wall on each side of the link in both, the candidate wall
// lines cut at their crossings into segments scored by the link points on
// them, the closed ring of segments of the highest total score, a floor
// from the points' heights and a far ceiling. The ring is written as the
// link's two model files.
//
// The link points live in the match's scaled model (baseline 2, a robust
// near distance 2; plan_scale is the factor). Searches work there; wall
// offsets and the floor are stored divided by plan_scale, in the link's
// own unit (half the baseline).
#pragma once

#include <cstdint>
#include <vector>

#include "libs/tessaro/LinkModelFiles.h"
#include "libs/tessaro/SphereGeometry.h"
#include "libs/tessaro/WallSegment.h"
#include "stitch/core/KeyValueArray.h"

namespace tessaro {

class PanoMatch;

// The crossing of the plan lines a1 x + b1 y + c1 = 0 and a2 x + b2 y + c2 = 0;
// parallel lines give non-finite values.
Point2 IntersectLines(double a1, double b1, double c1, double a2, double b2, double c2);

// A wall segment of the link's levelled model frame: the wall line (normal
// (nx, ny, nz), offset), bounded by the two crossing lines, in both nodes'
// frames through the link's up direction and angles.
void MakeLinkWall(WallSegment* wall, const PlaneEquation& line, const PlaneEquation& firstCrossing,
                  const PlaneEquation& secondCrossing, double support, Point2 up, const PanoMatch& match);
// The ceiling and floor planes of a wall in both nodes' frames.
void AddWallCaps(WallSegment* wall, const PlaneEquation& ceiling, const PlaneEquation& floor, Point2 up,
                 const PanoMatch& match);

struct DirectionScore {
  double score = 0;
  double positive = 40;   // wall beyond the link along the direction
  double negative = -40;  // and against it
};

class LinkRoomBuilder {
public:
  static constexpr int kDirections = 1024;
  static constexpr int kDensityCells = 2304;
  static constexpr int kBins = 2048;
  static constexpr int kLines = 8;

  explicit LinkRoomBuilder(LinkModelBuffers* modelBuffers) : buffers(modelBuffers) {}

  // The link's vertical: both nodes' verticals in the link frame, weighed by
  // their line-pass weights; the nodes' zeniths alike when neither has one.
  Point2 UpDirection() const;
  // The whole model, ending with the link model files (none without a
  // closed ring).
  void Build(Point2 upDirection);
  DirectionScore ScoreDirection(double angle);
  void WallHistogram(double angle, double offset, float* histogram);
  double EstimateFloor() const;
  void BuildWallRing(double referenceLongitude);
  void AddCaps();

  // Whether the last ring search closed a ring.
  bool HasRing() const;

  LinkModelBuffers* buffers;
  PanoMatch* match = nullptr;
  Vec3 directions[3];
  double plane_offsets[3][4] = {};
  std::vector<WallSegment> walls;
  int32_t first_wall = 0;
  double ring_score = 0;
  Point2 up;
  KeyValueArray corners;
  std::vector<int32_t> stack;
  std::vector<float> histograms[kLines];
  double floor = -0.1;

private:
  void LinkSuccessors();
  void SearchRing();
  void MergeRing();
};

// The room outline of an accepted match without depth data: the builder
// takes the match and its up direction, builds the ring and writes the
// link model files.
void BuildLinkRoom(LinkRoomBuilder& builder, PanoMatch& match);

}  // namespace tessaro
