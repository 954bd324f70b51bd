// Link points: the triangulation of a pair's two rays in the link's model
// frame and the scaling, levelling and turning of a match's points and plan
// axes for the link model builder.
#include <algorithm>
#include <cmath>

#include "libs/tessaro/LinkPoint.h"
#include "libs/tessaro/PanoMatch.h"
#include "stitch/core/KeyValueArray.h"

namespace tessaro {

namespace {

double Length(const Vec3& v) { return std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z); }

Vec3 Scaled(const Vec3& v, double s) { return {v.x * s, v.y * s, v.z * s}; }

bool Finite(const Vec3& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

// Where ray a from (-1, 0, 0) and ray b from (1, 0, 0) meet in their common
// plane through the baseline, the nearer node's estimate weighing more.
bool Meet(const Vec3& a, const Vec3& b, Vec3* out) {
  const double r = std::sqrt(a.y * a.y + a.z * a.z);
  const double rb = std::sqrt(b.y * b.y + b.z * b.z);
  const double o = a.x * rb - b.x * r;
  if (o == 0) return false;  // parallel rays
  const double sB = 2 * r / o;
  const double sA = 2 * rb / o;
  const double u = sB / (sA + sB);
  const Vec3 fromB(1 + sB * b.x, sB * b.y, sB * b.z);
  const Vec3 fromA(-1 + sA * a.x, sA * a.y, sA * a.z);
  Vec3 p = Vec3::Add(Scaled(fromB, 1 - u), Scaled(fromA, u));
  // Both rays towards the same side cannot meet on the other one: the point
  // came out mirrored through the middle of the baseline.
  if ((a.x > 0 && b.x > 0 && p.x < 0) || (a.x < 0 && b.x < 0 && p.x > 0)) p = Scaled(p, -1);
  *out = p;
  return Finite(p);
}

}  // namespace

LinkPoint::LinkPoint(const Vec3& p, const Vec3& pA, const Vec3& pB)
    : pos(p), pos_a(pA), pos_b(pB), distance(Length(p)) {
  near_tolerance = 0.003 * std::min(Length(Vec3::Sub(p, Vec3(-1, 0, 0))), Length(Vec3::Sub(p, Vec3(1, 0, 0))));
}

bool PanoLinkPair::Triangulate(Vec3* pos, Vec3* posA, Vec3* posB) const {
  const Vec3& a = linked[0];
  const Vec3& b = linked[1];
  const double r = std::sqrt(a.y * a.y + a.z * a.z);
  const double rb = std::sqrt(b.y * b.y + b.z * b.z);
  // A ray along the baseline cannot be turned about it.
  if (!(r > 0) || !(rb > 0)) return false;
  if (!Meet(a, b, pos)) return false;
  const double turn = (0.25 / std::max(Length(*pos), 0.5) + 1) * 0.003;
  const double c = std::cos(turn), s = std::sin(turn);
  // A's ray away from the x axis, B's towards it.
  const double ka = (a.x * s + r * c) / r;
  const Vec3 awayA(a.x * c - r * s, a.y * ka, a.z * ka);
  const double kb = (rb * c - b.x * s) / rb;
  const Vec3 towardsB(b.x * c + rb * s, b.y * kb, b.z * kb);
  return Meet(awayA, b, posA) && Meet(a, towardsB, posB);
}

LinkPoint* PanoMatch::AddLinkPoint(Point2 dirA, Point2 dirB) {
  PanoLinkPair pair(&params, nodeA_, nodeB_, dirA, dirB);
  pair.EnterLink();
  Vec3 pos, posA, posB;
  if (!pair.Triangulate(&pos, &posA, &posB)) return nullptr;
  link_points_.push_back(std::make_unique<LinkPoint>(pos, posA, posB));
  return link_points_.back().get();
}

void PanoMatch::NormaliseLinkPoints() {
  const int n = static_cast<int>(link_points_.size());
  if (n == 0) return;
  KeyValueArray order;
  if (!order.Init(n)) return;
  for (int i = 0; i < n; ++i) order.Set(i, link_points_[static_cast<size_t>(i)]->distance, i);
  order.SortAscending();
  const double* q = order.keys;
  const int k = n / 8;
  double e = q[n / 4];
  for (int i = k; i < n / 2; ++i) {
    if (q[i] > 0.5 * q[i + k]) {
      e = q[i + k];
      break;
    }
  }
  // All points at the middle of the baseline give no scale.
  if (!(e > 0) || !std::isfinite(e)) return;
  plan_scale = 2 / e;
  for (const auto& p : link_points_) {
    const double ratio = plan_scale / p->scale;
    p->scale = plan_scale;
    p->distance *= ratio;
    p->pos = Scaled(p->pos, ratio);
    p->pos_a = Scaled(p->pos_a, ratio);
    p->pos_b = Scaled(p->pos_b, ratio);
  }
  plan_axes[0] = Vec3(-plan_scale, 0, 0);
  plan_axes[1] = Vec3(0, plan_scale, 0);
}

void PanoMatch::LevelLinkPoints(Point2 d) {
  for (const auto& p : link_points_) {
    p->levelled[0] = LevelVector(p->pos, d);
    p->levelled[1] = LevelVector(p->pos_a, d);
    p->levelled[2] = LevelVector(p->pos_b, d);
  }
  for (int j = 0; j < 2; ++j) turned_plan_axes[j] = LevelVector(plan_axes[j], d);
}

void PanoMatch::UpdateViewAngles(bool fromTurnedX) {
  for (const auto& p : link_points_) {
    double x[3];
    for (int i = 0; i < 3; ++i) x[i] = fromTurnedX ? p->turned_x[i] : p->turned[i].x;
    p->view_angle = std::atan(0.1 * x[0]);
    p->view_spread =
        std::max(std::fabs(std::atan(0.1 * x[1]) - p->view_angle), std::fabs(std::atan(0.1 * x[2]) - p->view_angle)) +
        0.003;
  }
}

void PanoMatch::TurnLinkPoints(double x) {
  const AngleSinCos a(x);
  for (const auto& p : link_points_) {
    for (int i = 0; i < 3; ++i) p->turned[i] = RotateZ(p->levelled[i], a);
  }
  UpdateViewAngles(false);
  for (int j = 0; j < 2; ++j) turned_plan_axes_2[j] = RotateZ(turned_plan_axes[j], a);
}

void PanoMatch::TurnLinkPointsX(double x) {
  const AngleSinCos a(x);
  for (const auto& p : link_points_) {
    for (int i = 0; i < 3; ++i) p->turned_x[i] = p->levelled[i].x * a.cosine - p->levelled[i].y * a.sine;
  }
  UpdateViewAngles(true);
  for (int j = 0; j < 2; ++j) turned_plan_axes_2[j] = RotateZ(turned_plan_axes[j], a);
}

}  // namespace tessaro
