// One wall segment of a link's room model: a piece of a vertical wall plane
// between two corner lines, bounded above and below by horizontal planes.
// For each of the two nodes it carries its planes and the planes through the
// node's camera and its four edges in that node's own frame, so that the
// link model writer can tell for any viewing direction of either node which
// plane it meets and how far away.
#pragma once

#include <cstdint>
#include <vector>

#include "libs/tessaro/SphereGeometry.h"

namespace tessaro {

// Carries the wall model's input frame into the two nodes' frames.
class WallFrame {
public:
  virtual ~WallFrame() = default;
  // A point or vector of the input frame in the frame the cameras are
  // placed in (a rotation about the origin).
  virtual Vec3 ToBase(const Vec3& v) const = 0;
  // Camera i (0 the match's first node, 1 its second) in the base frame.
  virtual Vec3 Camera(int i) const = 0;
  // A base-frame vector in node i's own frame.
  virtual Vec3 BaseToNode(int i, const Vec3& v) const = 0;

  // A point of the input frame relative to camera i, in node i's frame.
  Vec3 PointInNode(int i, const Vec3& p) const;
};

// The model frame of the link model builder: the input frame is the
// levelled model frame; the link's up direction tilts it back into the
// baseline frame (camera 0 at (-1, 0, 0), camera 1 at (1, 0, 0)), and each
// node's tilt about y, roll about the baseline and yaw carry a vector into
// that node's frame (the inverse of a pair direction's way into the link).
class BaselineWallFrame : public WallFrame {
public:
  BaselineWallFrame(Point2 up, const AngleSinCos tiltX[2], const AngleSinCos tiltY[2], const AngleSinCos rot[2]);

  Vec3 ToBase(const Vec3& v) const override;
  Vec3 Camera(int i) const override { return {i == 0 ? -1.0 : 1.0, 0, 0}; }
  Vec3 BaseToNode(int i, const Vec3& v) const override;

private:
  Point2 up_;
  AngleSinCos tiltX_[2], tiltY_[2], rot_[2];
};

// A plane in a node's frame: the unit normal points from the camera towards
// it and the offset is minus its distance, so a ray of unit direction v
// meets it at -offset / (normal . v).
struct NodePlane {
  Vec3 normal;
  double offset = 0;

  double DepthAlong(const Vec3& v) const;
};

// A plane n . p + d = 0 of the input frame.
struct PlaneEquation {
  Vec3 n;
  double d = 0;
};

enum WallEdge { kStartEdge = 0, kEndEdge = 1, kUpperEdge = 2, kLowerEdge = 3 };

struct WallSegment {
  // Fills the wall plane, its planes and corner-line normals in both nodes'
  // frames, the corners at z = 0, their azimuths and the support; clears
  // the links and the ring-search scratch. The horizontal planes and edges
  // come with BoundVertical.
  void Build(const PlaneEquation& wallPlane, const PlaneEquation& startPlane, const PlaneEquation& endPlane,
             double wallSupport, const WallFrame& frame);
  // The upper and lower horizontal planes and their edges on the wall.
  void BoundVertical(const PlaneEquation& upperPlane, const PlaneEquation& lowerPlane, const WallFrame& frame);
  // When t lies on the same plane: takes over t's end (corner, azimuth,
  // end-line normals), successors and next, adds its support; true.
  bool AbsorbNext(const WallSegment& t);
  // Whether both segments lie on the same plane (four values within 1e-9).
  bool SamePlane(const WallSegment& t) const;
  // Whether direction v of node i lies inside edge e.
  bool Inside(int i, int e, const Vec3& v) const;

  PlaneEquation plane;  // in the input frame
  NodePlane wall[2];
  NodePlane upper[2];
  NodePlane lower[2];
  Vec3 edge[2][4];  // per node: start line, end line, upper edge, lower edge
  Point2 start, end;
  double start_azimuth = 0, end_azimuth = 0;
  double support = 0;
  int32_t successors[3] = {-1, -1, -1};
  int32_t successor_count = 0;
  int32_t next = -1;
  int32_t predecessor_count = 0;
  int32_t best_predecessor = -1;
  int32_t remaining = 0;
  double best_path_sum = 0;
  uint8_t marked = 0;
};

// The link-frame model of a line-levelled link: the input frame is the link
// frame itself, camera 0 at -b and camera 1 at +b; a vector enters node i's
// frame by turning back that side's yaw and tilting by the node's levelling
// direction.
class LinkWallFrame : public WallFrame {
public:
  LinkWallFrame(const Vec3& baseline, const AngleSinCos yaw[2], const Point2 levelling[2]);

  Vec3 ToBase(const Vec3& v) const override { return v; }
  Vec3 Camera(int i) const override;
  Vec3 BaseToNode(int i, const Vec3& v) const override;

private:
  Vec3 b_;
  AngleSinCos yaw_[2];
  Point2 levelling_[2];
};

// The ring of a segment list. Successors: every segment whose start corner
// is another's end corner (within 1e-9) follows it (three at most: a fourth
// is dropped and not counted as a predecessor).
void LinkWallSuccessors(std::vector<WallSegment>& walls);
// The closed ring of the largest support through the marked segments, each
// marked start crossing the marks once; sets the next links, *start and
// *support (unchanged when no ring closes).
void SearchWallRing(std::vector<WallSegment>& walls, std::vector<int32_t>& stack, int32_t* start, double* support);
// Moves the start to the first segment after a change of plane and merges
// neighbouring segments of one plane.
void NormaliseWallRing(std::vector<WallSegment>& walls, int32_t* start);

}  // namespace tessaro
