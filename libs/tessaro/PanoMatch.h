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
  PanoMatch(PanoNode* nodeA, PanoNode* nodeB);
  PanoMatch(const PanoMatch&) = delete;
  PanoMatch& operator=(const PanoMatch&) = delete;

  PanoNode* NodeA() const { return nodeA_; }
  PanoNode* NodeB() const { return nodeB_; }

  PanoLinkPair* AddPair(Point2 dirA, Point2 dirB);
  const std::vector<std::unique_ptr<PanoLinkPair>>& Pairs() const { return pairs_; }
  void ClearPairs();

  // The link-frame zenith and front vectors of both nodes from the link.
  void FinalizeLink();
  // Squared difference between the link and the nodes' placed poses.
  double PoseDisagreement() const;
  // The whole link from the nodes' placed poses (mode 2).
  void SetFromNodePoses();

  PanoLinkParams params;
  double pair_count = 0;
  double inv_pair_count = 0;
  Vec3 link_zenith_a, link_zenith_b, link_front_a, link_front_b;
  bool has_line_frames = false;
  int32_t line_verified = 0;

private:
  void RefreshPairCount();

  PanoNode* nodeA_;
  PanoNode* nodeB_;
  std::vector<std::unique_ptr<PanoLinkPair>> pairs_;
};

}  // namespace tessaro
