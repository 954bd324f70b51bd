// A line-levelled link computed from a box room: the link frame's cameras
// at (-1, 0, 0) and (1, 0, 0) with zero yaws, pitch and levelling, the
// room's walls on the frame's axes, point pairs on its six faces and its
// twelve edges (three pieces each) as both nodes' line segments. Node B
// sees the x and y axes as its directions 2 and 1, a quarter turn from A's.
#pragma once

#include <cmath>
#include <memory>
#include <vector>

#include "libs/tessaro/LineArc.h"
#include "libs/tessaro/PanoMatch.h"
#include "libs/tessaro/PanoNode.h"

namespace tessaro_test {

using namespace tessaro;

inline Vec3 Unit(const Vec3& v) {
  const double n = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
  return {v.x / n, v.y / n, v.z / n};
}

inline Vec3 Cross(const Vec3& a, const Vec3& b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }

struct BoxLink {
  double lo[3] = {-3.0, -2.5, -1.4};  // x walls, y walls, floor
  double hi[3] = {4.0, 2.0, 1.2};     // x walls, y walls, ceiling
  PanoNode nodes[2] = {PanoNode("/nonexistent/a.pno"), PanoNode("/nonexistent/b.pno")};
  std::unique_ptr<PanoMatch> match;
  std::vector<LineArc> lines[2];

  Vec3 Camera(int k) const { return {k == 0 ? -1.0 : 1.0, 0, 0}; }

  explicit BoxLink(int pairs = 160) {
    const Vec3 x(1, 0, 0), y(0, 1, 0), z(0, 0, 1);
    for (int k = 0; k < 2; ++k) {
      PanoNode& n = nodes[k];
      n.line_frames = true;
      n.levelling_direction = {0, 0};
      const Vec3 dirs[4] = {z, k == 0 ? x : y, k == 0 ? y : x, Unit(k == 0 ? Vec3(1, 1, 0) : Vec3(1, -1, 0))};
      for (int i = 0; i < 4; ++i) {
        n.line_directions[1][i] = n.line_directions[2][i] = {dirs[i], VectorToSphere(dirs[i])};
        n.direction_weights[i] = 1e-3;
      }
    }
    match = std::make_unique<PanoMatch>(&nodes[0], &nodes[1]);
    // Points spread over the four walls, the floor and the ceiling.
    for (int i = 0; i < pairs; ++i) {
      const double u = (i * 0.6180339887) - std::floor(i * 0.6180339887);
      const double v = (i * 0.7548776662) - std::floor(i * 0.7548776662);
      const int face = i % 6;
      const int axis = face / 2;
      double p[3];
      for (int c = 0; c < 3; ++c) p[c] = lo[c] + (c == (axis + 1) % 3 ? u : v) * (hi[c] - lo[c]);
      p[axis] = face % 2 == 0 ? lo[axis] : hi[axis];
      const Vec3 P(p[0], p[1], p[2]);
      match->AddPair(VectorToSphere(Vec3::Sub(P, Camera(0))), VectorToSphere(Vec3::Sub(P, Camera(1))));
    }
    // The twelve edges, each in three pieces.
    std::vector<LinePoint> scratch;
    for (int k = 0; k < 2; ++k) lines[k].reserve(64);
    for (int axis = 0; axis < 3; ++axis)
      for (int s = 0; s < 4; ++s) {
        double a[3], b[3];
        const int u = (axis + 1) % 3, w = (axis + 2) % 3;
        a[axis] = lo[axis], b[axis] = hi[axis];
        a[u] = b[u] = (s & 1) ? hi[u] : lo[u];
        a[w] = b[w] = (s & 2) ? hi[w] : lo[w];
        for (int piece = 0; piece < 3; ++piece) {
          const double t0 = piece / 3.0 + 0.02, t1 = (piece + 1) / 3.0 - 0.02;
          const Vec3 P(a[0] + t0 * (b[0] - a[0]), a[1] + t0 * (b[1] - a[1]), a[2] + t0 * (b[2] - a[2]));
          const Vec3 Q(a[0] + t1 * (b[0] - a[0]), a[1] + t1 * (b[1] - a[1]), a[2] + t1 * (b[2] - a[2]));
          for (int k = 0; k < 2; ++k) {
            const Vec3 p = Unit(Vec3::Sub(P, Camera(k))), q = Unit(Vec3::Sub(Q, Camera(k)));
            Vec3 n = Unit(Cross(p, q));
            const double big = std::fabs(n.x) >= std::fabs(n.y) && std::fabs(n.x) >= std::fabs(n.z)
                                   ? n.x
                                   : (std::fabs(n.y) >= std::fabs(n.z) ? n.y : n.z);
            if (big < 0) n = Vec3(-n.x, -n.y, -n.z);
            const double normal[3] = {n.x, n.y, n.z};
            LineArc line;
            line.Init(normal, VectorToSphere(p), VectorToSphere(q), static_cast<int32_t>(lines[k].size()));
            line.Relevel({0, 0}, AngleSinCos(0), scratch);
            // x edges are A's class 1 and B's class 2, y edges the other way.
            line.group = axis == 2 ? 0 : (axis == 0 ? (k == 0 ? 1 : 2) : (k == 0 ? 2 : 1));
            lines[k].push_back(line);
          }
        }
      }
    for (int k = 0; k < 2; ++k)
      for (LineArc& l : lines[k]) nodes[k].lines.push_back(&l);
  }
};

}  // namespace tessaro_test
