/*
 * Adds matches to a lidar tour from the placed poses of its nodes. In lidar mode the groups of
 * three or more are walked, a node's fellow members are sorted by their distance in the plan, and
 * a near one that is neither linked yet nor hidden by the node's own depth becomes a match.
 * MergePlanPng runs at the end even when no link was added.
 */
#include "libs/tessaro/AutoLidarLinks.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "libs/tessaro/CloudMerge.h"
#include "libs/tessaro/TessaroManager.h"

namespace tessaro {

namespace {
constexpr size_t kNearestLinked = 8;
}

bool IsLineOfSightBlocked(const PanoNode& a, const PanoNode& b) {
  const double d[3] = {b.position_x - a.position_x, b.position_y - a.position_y, b.position_z - a.position_z};
  double m[9];
  a.GetRotationMatrix(m);
  // The transpose carries the tour frame back into A's camera frame.
  const Vec3 local(m[0] * d[0] + m[3] * d[1] + m[6] * d[2], m[1] * d[0] + m[4] * d[1] + m[7] * d[2],
                   m[2] * d[0] + m[5] * d[1] + m[8] * d[2]);
  const double distance = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
  const Point2 towards = VectorToSphere(local);
  return a.DepthAt(towards.x, towards.y) < distance;
}

void TessaroManager::AutoCreateMatches() {
  if (!settings_.lidar_mode) return;
  std::vector<int> groups;
  const int count = FindGroups(groups);
  for (int g = 0; g < count; ++g) {
    const std::vector<int> members = GroupMembers(groups, g);
    if (members.size() < 3) continue;
    for (int i : members) {
      PanoNode& node = *nodes_[static_cast<size_t>(i)];
      std::vector<std::pair<double, int>> near;
      for (int j : members) {
        if (j == i) continue;
        const PanoNode& other = *nodes_[static_cast<size_t>(j)];
        near.emplace_back(std::hypot(other.position_x - node.position_x, other.position_y - node.position_y), j);
      }
      std::stable_sort(near.begin(), near.end(),
                       [](const std::pair<double, int>& x, const std::pair<double, int>& y) { return x.first < y.first; });
      near.resize(std::min(near.size(), kNearestLinked));
      for (const auto& candidate : near) {
        const int j = candidate.second;
        // A pair is taken once, from its lower index, so the depth tested is that node's. The cut
        // to eight counts lower neighbours too.
        if (j <= i) continue;
        PanoNode& other = *nodes_[static_cast<size_t>(j)];
        if (Linked(node, other) || IsLineOfSightBlocked(node, other)) continue;
        PanoMatch* match = matches_.Add(&node, &other);
        match->has_line_frames = node.line_frames && other.line_frames;
        match->SetFromNodePoses();
        // Each end uses the opposite node's camera height. A spacing equal to that height gives 3
        // pi / 4, and the angle falls towards pi / 2 as the spacing grows.
        match->params.icon_y0 = kPi - std::atan2(match->params.spacing, other.EstimateCameraHeight());
        match->params.icon_y1 = kPi - std::atan2(match->params.spacing, node.EstimateCameraHeight());
        match->FinalizeLink();
      }
    }
  }
  MergePlanPng(true);
}

}  // namespace tessaro
