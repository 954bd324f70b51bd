// A link between two nodes placed at a generated pair scene's poses, with
// the scene's pairs (and optionally their depths and the nodes' line
// directions), and the angles by which a found link misses the truth.
#pragma once

#include <algorithm>
#include <cmath>
#include <memory>

#include "libs/tessaro/LinkBlockArena.h"
#include "libs/tessaro/PanoMatch.h"
#include "libs/tessaro/PanoNode.h"
#include "tests/support/PairGenerator.h"

namespace tessaro_test {

constexpr double kDegree = 3.141592653589793 / 180;

inline double AngleBetween(const tessaro::Vec3& a, const tessaro::Vec3& b) {
  const double d = a.x * b.x + a.y * b.y + a.z * b.z;
  const double n = std::sqrt((a.x * a.x + a.y * a.y + a.z * a.z) * (b.x * b.x + b.y * b.y + b.z * b.z));
  return std::acos(std::min(1.0, std::max(-1.0, d / n)));
}

// A's frame to B's through the link frame.
inline tessaro::Vec3 LinkAToB(const tessaro::PanoLinkParams& q, const tessaro::Vec3& v) {
  const tessaro::Vec3 linked = tessaro::RotateYThenXNeg(tessaro::RotateZ(v, q.rot_0), q.tilt_x0, q.tilt_y0);
  return tessaro::RotateZNeg(tessaro::RotateXThenYNeg(linked, q.tilt_x1, q.tilt_y0_neg), q.rot_1);
}

// How far the link's rotation from A's frame to B's is from the scene's.
inline double LinkRotationError(const testsupport::PairScene& scene, const tessaro::PanoLinkParams& q) {
  double m[9];
  scene.RotationAToB(m);
  double trace = 0;
  const tessaro::Vec3 basis[3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  for (int i = 0; i < 3; ++i) {
    const tessaro::Vec3 found = LinkAToB(q, basis[i]);
    trace += found.x * m[i] + found.y * m[3 + i] + found.z * m[6 + i];
  }
  return std::acos(std::min(1.0, std::max(-1.0, (trace - 1) / 2)));
}

// How far the link's direction of B seen from A is from the scene's.
inline double LinkBaselineError(const testsupport::PairScene& scene, const tessaro::PanoLinkParams& q) {
  double v[3];
  scene.BaselineInA(v);
  const tessaro::Vec3 found = tessaro::RotateZNeg(tessaro::RotateXThenYNeg({1, 0, 0}, q.tilt_x0, q.tilt_y0), q.rot_0);
  return AngleBetween(found, {v[0], v[1], v[2]});
}

struct PairFixture {
  explicit PairFixture(const testsupport::PairSceneOptions& options, bool lines = false, bool depths = false)
      : scene(testsupport::MakePairScene(options)) {
    tessaro::PanoNode* nodes[2] = {&a, &b};
    for (int k = 0; k < 2; ++k) {
      tessaro::PanoNode& n = *nodes[k];
      const testsupport::RoomPose& p = scene.poses[k];
      n.position_x = p.position[0], n.position_y = p.position[1], n.position_z = p.position[2];
      n.vertex_x = p.tiltAzimuth, n.vertex_y = p.tilt, n.direction = p.yaw;
      n.UpdatePose();
      if (!lines) continue;
      n.line_frames = true;
      for (int i = 0; i < 4; ++i) {
        const double* v = scene.axes[k][i];
        const tessaro::Vec3 u(v[0], v[1], v[2]);
        n.line_directions[0][i] = {u, tessaro::VectorToSphere(u)};
      }
      n.levelling_direction = n.line_directions[0][0].direction;
      for (int i = 0; i < 4; ++i) {
        const tessaro::Vec3 u = tessaro::LevelVector(n.line_directions[0][i].vector, n.levelling_direction);
        n.line_directions[1][i] = {u, tessaro::VectorToSphere(u)};
      }
    }
    match = std::make_unique<tessaro::PanoMatch>(&a, &b, &arena);
    for (const auto& pair : scene.pairs) {
      tessaro::PanoLinkPair* p = match->AddPair({pair.dirA[0], pair.dirA[1]}, {pair.dirB[0], pair.dirB[1]});
      if (depths) p->depth[0] = pair.depthA, p->depth[1] = pair.depthB;
    }
  }

  double RotationError(const tessaro::PanoLinkParams& q) const { return LinkRotationError(scene, q); }
  double BaselineError(const tessaro::PanoLinkParams& q) const { return LinkBaselineError(scene, q); }
  static tessaro::Vec3 LinkAToB(const tessaro::PanoLinkParams& q, const tessaro::Vec3& v) {
    return tessaro_test::LinkAToB(q, v);
  }

  testsupport::PairScene scene;
  tessaro::PanoNode a{"/nonexistent/a.pno"}, b{"/nonexistent/b.pno"};
  tessaro::LinkBlockArena arena;
  std::unique_ptr<tessaro::PanoMatch> match;
};

}  // namespace tessaro_test
