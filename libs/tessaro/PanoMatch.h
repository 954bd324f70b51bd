// The link between two panorama nodes: its matched direction pairs, the link
// geometry that places node B relative to node A, and the conversions between
// that geometry and the two nodes' placed poses.
//
// The link frame has node A at the origin and node B at (spacing, 0, 0). A
// unit vector a seen from A enters it by RotateZ(rot_0), then
// RotateYThenXNeg(tilt_x0, tilt_y0); one seen from B by RotateZ(rot_1), then
// RotateYThenXNeg(tilt_x1, -tilt_y0).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "libs/tessaro/LinkBlockArena.h"
#include "libs/tessaro/LinkPoint.h"
#include "libs/tessaro/PoseSearch.h"
#include "libs/tessaro/SphereGeometry.h"

namespace tessaro {

class PanoNode;

struct PanoLinkParams {
  AngleSinCos rot_0, rot_1;
  AngleSinCos tilt_x0, tilt_x1;
  AngleSinCos tilt_y0, tilt_y0_neg;  // always set together (SetTiltY)
  double spacing = 2.0;
  double icon_y0 = kPi / 2, icon_y1 = kPi / 2;
  int32_t mode = 0;  // 2: metric spacing from depth data or node poses
  double reliability = 0;
  double best_rot_0 = 0, best_rot_1 = 0, best_tilt_x0 = 0, best_tilt_x1 = 0, best_tilt_y0 = 0;
  double best_spacing = 2.0;
  AngleSinCos yaw_a, yaw_b, pitch;
  double best_yaw_a = 0, best_yaw_b = 0, best_pitch = 0;
  Point2 zenith_dir[2];
  AngleSinCos zenith_polar[2];

  void SetTiltY(double x);
  // Direction of node k's zenith in the link frame, from its tilt and roll.
  void UpdateZenithDirection(int k);
};

// One matched feature, or one pair given by the user: the same point seen
// from both nodes.
struct PanoLinkPair {
  PanoLinkPair(PanoLinkParams* params, PanoNode* nodeA, PanoNode* nodeB, Point2 dirA, Point2 dirB);

  // levelled[k]: unit[k] levelled by node k's levelling direction.
  void LevelEnd(int k);
  // yawed and linked from unit under the link's current angles.
  void EnterLink();
  // Squared miss of the two linked rays against a common plane through the
  // baseline, at most cap.
  double EpipolarResidual(double cap) const;
  // Squared distance of the two depth points over their squared mean depth,
  // at most cap.
  double DepthResidual(double cap) const;
  // The point where the linked rays meet with A at (-1, 0, 0) and B at
  // (1, 0, 0), and the points with A's or B's ray turned by a small angle
  // (the spread of the estimate). False for rays that do not fix a point:
  // parallel, or one along the baseline.
  bool Triangulate(Vec3* pos, Vec3* posA, Vec3* posB) const;

  PanoLinkParams* params = nullptr;
  PanoNode* nodes[2] = {nullptr, nullptr};
  Point2 dir[2];      // (longitude, polar) in each node's own frame
  Vec3 unit[2];
  Vec3 levelled[2];   // zero unless both nodes have line frames
  Vec3 yawed[2];
  Vec3 linked[2];
  double depth[2] = {-1, -1};
  double residual = 0;
};

class PanoMatch {
public:
  // Appends (this, side 0, B) to A's link list and (this, side 1, A) to B's.
  // The searches take their candidates from `arena` (the match list's);
  // without one the match keeps its own.
  PanoMatch(PanoNode* nodeA, PanoNode* nodeB, LinkBlockArena* arena = nullptr);
  PanoMatch(const PanoMatch&) = delete;
  PanoMatch& operator=(const PanoMatch&) = delete;

  PanoNode* NodeA() const { return nodeA_; }
  PanoNode* NodeB() const { return nodeB_; }

  PanoLinkPair* AddPair(Point2 dirA, Point2 dirB);
  const std::vector<std::unique_ptr<PanoLinkPair>>& Pairs() const { return pairs_; }
  const std::vector<std::unique_ptr<PanoLinkPair>>& Removed() const { return removed_; }
  // Deletes the active and the removed pairs and the link points.
  void ClearPairs();
  // Moves an active pair to the removed ones (the others keep their order).
  void RemovePair(PanoLinkPair* pair);
  // Moves every removed pair back, the last removed first.
  void RestorePairs();
  // Sets aside the worst pairs of the last scoring whose residual exceeds
  // limit^2: at most three quarters of them, leaving at least four.
  void RemoveOutliers(double limit);

  // yawed = unit turned by rot_0 / rot_1.
  void RotatePairs();
  // yawed = levelled turned by yaw_a / yaw_b.
  void RotateLevelledPairs();
  // Each scoring computes linked and the residuals (capped at x * x) of the
  // active pairs from their yawed vectors and sets score_sum and score_mean.
  void ScorePairsEpipolar(double x);
  void ScoreLevelledPairs(double x);
  void ScorePairsDepth(double x);
  // Sum over the active pairs of the inlier weight of sqrt(residual) / tol.
  double InlierScore(double tolerance) const;
  // Coverage of both panoramas by inliers: 8 x 16 cells each, at most 256.
  void UpdateReliability(double tolerance);
  // Takes over the line-levelled pose when it agrees with the current one
  // within x; false (nothing changed) otherwise.
  bool AdoptLinePose(double x);
  // Both nodes' lines and third line directions in the line-levelled frame.
  void RelevelNodeLines();

  // Link points of the link model (model frame: A at (-1, 0, 0), B at
  // (1, 0, 0)); null when the two rays fix no point.
  LinkPoint* AddLinkPoint(Point2 dirA, Point2 dirB);
  const std::vector<std::unique_ptr<LinkPoint>>& LinkPoints() const { return link_points_; }
  // Scales the points so that a robust near distance becomes 2.
  void NormaliseLinkPoints();
  // Levels the points and the plan axes by the direction d.
  void LevelLinkPoints(Point2 d);
  // Turns the levelled points about z by x; their view angles.
  void TurnLinkPoints(double x);
  // The same for the x components only.
  void TurnLinkPointsX(double x);

  LinkBlockArena* Arena() const { return arena_; }

  // The link-frame zenith and front vectors of both nodes from the link.
  void FinalizeLink();
  // Squared difference between the link and the nodes' placed poses.
  double PoseDisagreement() const;
  // The whole link from the nodes' placed poses (mode 2).
  void SetFromNodePoses();

  PanoLinkParams params;
  double pair_count = 0;
  double inv_pair_count = 0;
  double score_sum = 0, score_mean = 0;
  double plan_scale = 1.0;
  Vec3 plan_axes[2] = {{-1, 0, 0}, {0, 1, 0}};
  Vec3 turned_plan_axes[2], turned_plan_axes_2[2];
  Vec3 link_zenith_a, link_zenith_b, link_front_a, link_front_b;
  bool has_line_frames = false;
  int32_t line_verified = 0;

private:
  void RefreshPairCount();
  // The view angle and spread of every link point from its turned x values.
  void UpdateViewAngles(bool fromTurnedX);

  PanoNode* nodeA_;
  PanoNode* nodeB_;
  std::vector<std::unique_ptr<PanoLinkPair>> pairs_;
  std::vector<std::unique_ptr<PanoLinkPair>> removed_;
  std::vector<std::unique_ptr<LinkPoint>> link_points_;
  std::unique_ptr<LinkBlockArena> ownArena_;
  LinkBlockArena* arena_;

public:
  PoseSearchA search_a;
  PoseSearchB search_b;
  PoseSearchC search_c;
};

}  // namespace tessaro
