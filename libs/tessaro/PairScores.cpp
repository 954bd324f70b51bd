// How well a link makes its pairs agree: the pair vectors in the link frame,
// the epipolar and depth residuals, the pair lists' outlier handling, the
// inlier score and the coverage reliability, and the adoption of the
// line-levelled pose.
#include <algorithm>
#include <cmath>

#include "libs/tessaro/LineArc.h"
#include "libs/tessaro/PanoMatch.h"
#include "libs/tessaro/PanoNode.h"
#include "stitch/core/KeyValueArray.h"

namespace tessaro {

namespace {

// 1 inside the tolerance, falling to 0 at twice it.
double InlierWeight(double residual, double tolerance) {
  // Residuals are squared misses, hence the root. With tolerance 0.01, a residual of 0.000225
  // gives r = 1.5 and the weight 0.25.
  const double r = std::sqrt(residual) / tolerance;
  if (r < 1) return 1;
  if (r < 2) return (2 - r) * (2 - r);
  return 0;
}

double Capped(double r, double cap) { return r < cap ? r : cap; }

double Dot(const Vec3& a, const Vec3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

// Cell of a direction in the 16 longitude sectors and 8 polar bands; false
// for a direction that has none (not finite).
bool CoverageCell(Point2 d, int* sector, int* band) {
  // The added 16 makes truncation act as floor for longitudes down to -2 pi: -pi / 16 becomes 15.5
  // and falls in sector 15, where without it -0.5 would be cut to sector 0.
  const double s = std::trunc(d.x / kTwoPi * 16 + 16);
  const double b = std::trunc(d.y / kPi * 8);
  // Checked before the casts, because converting a non-finite value to int is undefined.
  if (!std::isfinite(s) || !std::isfinite(b)) return false;
  double r = std::fmod(s, 16.0);
  if (r < 0) r += 16;  // longitudes below -2 pi
  *sector = static_cast<int>(r);
  *band = static_cast<int>(std::min(std::max(b, 0.0), 7.0));
  return true;
}

// A node's pose in the link frame from the line-levelled model: yaw rot,
// tilt tx and roll ty.
struct LinePose {
  double rot = 0, tx = 0, ty = 0;
};

// Carries the node's zenith and front through levelling, yaw and pitch, then finds the tilt, roll
// and yaw that RotateZ and RotateYThenXNeg need for the same result. The zenith alone fixes tx and
// ty, as a turn about z does not move it.
LinePose LevelledPose(const PanoNode& node, const AngleSinCos& yaw, const AngleSinCos& pitch) {
  const Point2 level = node.levelling_direction;
  const Vec3 z = RotateY(RotateZ(LevelVector(Vec3(0, 0, 1), level), yaw), pitch);
  const Vec3 f = RotateY(RotateZ(LevelVector(Vec3(1, 0, 0), level), yaw), pitch);
  LinePose pose;
  pose.tx = std::atan2(z.x, std::sqrt(z.y * z.y + z.z * z.z));
  pose.ty = std::atan2(z.y, z.z);
  const AngleSinCos tx(pose.tx), ty(pose.ty);
  const Vec3 x(1, 0, 0);
  const Vec3 base = RotateYThenXNeg(x, tx, ty);
  const double c = Dot(f, base) / std::sqrt(Dot(f, f) * Dot(base, base));
  // Rounding can push the cosine just past 1, where acos has no value. The angle comes without a
  // sign, so both signs are tried below and the one landing nearer to f wins.
  const double w = std::acos(std::min(std::max(c, -1.0), 1.0));
  double e[2];
  for (int i = 0; i < 2; ++i) {
    const Vec3 d = Vec3::Sub(RotateYThenXNeg(RotateZ(x, AngleSinCos(i == 0 ? -w : w)), tx, ty), f);
    e[i] = Dot(d, d);
  }
  pose.rot = e[1] > e[0] ? -w : w;
  return pose;
}

}  // namespace

double PanoLinkPair::EpipolarResidual(double cap) const {
  const Vec3& p = linked[0];
  const Vec3& q = linked[1];
  // The ray with the larger x part first; seen from B the baseline points
  // along -x.
  double a, e, f, b, c, d;
  // The second branch mirrors x and swaps the ends, so one set of formulas serves whichever ray is
  // closer to the baseline.
  if (std::fabs(p.x) > std::fabs(q.x)) {
    a = p.x, e = p.y, f = p.z;
    b = q.x, c = q.y, d = q.z;
  } else {
    a = -q.x, e = q.y, f = q.z;
    b = -p.x, c = p.y, d = p.z;
  }
  double r;
  if (d * f + c * e < 0) {
    r = e * e + f * f;  // (y, z) parts in opposite half-planes
  } else if (a < 0) {
    r = (e - c) * (e - c) + (a - b) * (a - b) + (f - d) * (f - d);  // away from the other node
  } else {
    // Squared distance of (e, f) from the line along (c, d): (0.1, 0.5) against (0, 0.8) gives
    // 0.0064 / 0.64 = 0.01. The 1e-9 keeps the quotient finite when the other ray lies on the
    // baseline.
    const double cross = c * f - d * e;
    r = cross * cross / (c * c + d * d + 1e-9);
  }
  return Capped(r, cap);
}

double PanoLinkPair::DepthResidual(double cap) const {
  const double da = depth[0], db = depth[1];
  const double spacing = params->spacing;
  const Vec3 miss(da * linked[0].x - spacing - db * linked[1].x, da * linked[0].y - db * linked[1].y,
                  da * linked[0].z - db * linked[1].z);
  // Dividing by the squared mean depth makes the miss relative: 0.1 at a mean depth of 2 gives
  // 0.0025.
  const double mean = (da + db) / 2;
  return Capped(Dot(miss, miss) / (mean * mean), cap);
}

void PanoMatch::RemovePair(PanoLinkPair* pair) {
  auto it = std::find_if(pairs_.begin(), pairs_.end(), [pair](const auto& p) { return p.get() == pair; });
  if (it == pairs_.end()) return;
  // Ownership moves with the pair, so pointers to it stay valid until ClearPairs.
  removed_.push_back(std::move(*it));
  pairs_.erase(it);
  RefreshPairCount();
}

void PanoMatch::RestorePairs() {
  // Restored pairs go to the end of the list, so the order from before the removals does not come
  // back.
  while (!removed_.empty()) {
    pairs_.push_back(std::move(removed_.back()));
    removed_.pop_back();
  }
  RefreshPairCount();
}

void PanoMatch::RemoveOutliers(double limit) {
  const int count = static_cast<int>(pairs_.size());
  // Of 20 pairs at most 15 may go, of 8 at most 4, and of 4 or fewer none.
  const int n = std::min(count * 3 / 4, count - 4);
  if (n <= 0) return;
  KeyValueArray order;
  if (!order.Init(count)) return;
  for (int i = 0; i < count; ++i) order.Set(i, pairs_[static_cast<size_t>(i)]->residual, i);
  order.SortDescending();
  std::vector<PanoLinkPair*> worst;
  for (int i = 0; i < n; ++i) {
    // Residuals are capped at the x * x of the last scoring, so a limit of x or more removes
    // nothing. The pairs are gathered as pointers first, because each removal shifts the indices
    // held in `order`.
    if (order.keys[i] > limit * limit) worst.push_back(pairs_[static_cast<size_t>(order.Value(i))].get());
  }
  for (PanoLinkPair* pair : worst) RemovePair(pair);
}

void PanoMatch::RotatePairs() {
  for (const auto& p : pairs_) {
    p->yawed[0] = RotateZ(p->unit[0], params.rot_0);
    p->yawed[1] = RotateZ(p->unit[1], params.rot_1);
  }
}

// Writes the same `yawed` vectors as RotatePairs, so the last call decides the frame: this one
// belongs before ScoreLevelledPairs, RotatePairs before the epipolar and depth scorings. Either
// must run again when its angles change.
void PanoMatch::RotateLevelledPairs() {
  for (const auto& p : pairs_) {
    p->yawed[0] = RotateZ(p->levelled[0], params.yaw_a);
    p->yawed[1] = RotateZ(p->levelled[1], params.yaw_b);
  }
}

void PanoMatch::ScorePairsEpipolar(double x) {
  const double cap = x * x;
  score_sum = score_mean = 0;
  for (const auto& p : pairs_) {
    p->linked[0] = RotateYThenXNeg(p->yawed[0], params.tilt_x0, params.tilt_y0);
    p->linked[1] = RotateYThenXNeg(p->yawed[1], params.tilt_x1, params.tilt_y0_neg);
    p->residual = p->EpipolarResidual(cap);
    score_sum += p->residual;
  }
  // Without pairs inv_pair_count is infinite and the product would not be a number, so the mean
  // stays 0.
  if (!pairs_.empty()) score_mean = score_sum * inv_pair_count;
}

void PanoMatch::ScoreLevelledPairs(double x) {
  const double cap = x * x;
  score_sum = score_mean = 0;
  for (const auto& p : pairs_) {
    p->linked[0] = RotateY(p->yawed[0], params.pitch);
    p->linked[1] = RotateY(p->yawed[1], params.pitch);
    p->residual = p->EpipolarResidual(cap);
    score_sum += p->residual;
  }
  if (!pairs_.empty()) score_mean = score_sum * inv_pair_count;
}

void PanoMatch::ScorePairsDepth(double x) {
  const double cap = x * x;
  score_sum = score_mean = 0;
  for (const auto& p : pairs_) {
    p->linked[0] = RotateYThenXNeg(p->yawed[0], params.tilt_x0, params.tilt_y0);
    p->linked[1] = RotateYThenXNeg(p->yawed[1], params.tilt_x1, params.tilt_y0_neg);
    p->residual = p->DepthResidual(cap);
    score_sum += p->residual;
  }
  if (!pairs_.empty()) score_mean = score_sum * inv_pair_count;
}

double PanoMatch::InlierScore(double tolerance) const {
  double sum = 0;
  // Uses the residuals of the last scoring. If that was capped with x below twice the tolerance,
  // even the worst pair keeps some weight.
  for (const auto& p : pairs_) sum += InlierWeight(p->residual, tolerance);
  return sum;
}

void PanoMatch::UpdateReliability(double tolerance) {
  double total = 0;
  for (int k = 0; k < 2; ++k) {
    double cells[8][16] = {};
    for (const auto& p : pairs_) {
      int sector, band;
      if (!CoverageCell(p->dir[k], &sector, &band)) continue;
      double& cell = cells[band][sector];
      // A cell counts its best pair only, so spread matters more than number: ten perfect pairs in
      // one cell of each panorama give 2, in ten cells of each 20.
      cell = std::max(cell, InlierWeight(p->residual, tolerance));
    }
    for (const auto& row : cells)
      for (double w : row) total += w;
  }
  params.reliability = total;
}

bool PanoMatch::AdoptLinePose(double x) {
  const LinePose a = LevelledPose(*nodeA_, params.yaw_a, params.pitch);
  const LinePose b = LevelledPose(*nodeB_, params.yaw_b, params.pitch);
  // The link holds one roll, with the opposite sign for B, so only half the difference can be
  // kept: rolls of 0.03 and -0.01 give 0.02.
  const double roll = (a.ty - b.ty) / 2;
  // Written so that a value that is not a number refuses too.
  const double misses[5] = {std::fabs(WrapToPi(params.rot_0.angle - a.rot)),
                            std::fabs(WrapToPi(params.rot_1.angle - b.rot)), std::fabs(params.tilt_x0.angle - a.tx),
                            std::fabs(params.tilt_x1.angle - b.tx), std::fabs(params.tilt_y0.angle - roll)};
  for (double miss : misses) {
    if (!(miss <= x)) return false;
  }
  // Reached only after all five angles agreed. The pairs keep vectors and residuals of the former
  // pose until they are rotated and scored again.
  params.rot_0 = AngleSinCos(a.rot);
  params.tilt_x0 = AngleSinCos(a.tx);
  params.rot_1 = AngleSinCos(b.rot);
  params.tilt_x1 = AngleSinCos(b.tx);
  params.best_rot_0 = a.rot;
  params.best_rot_1 = b.rot;
  params.best_tilt_x0 = a.tx;
  params.best_tilt_x1 = b.tx;
  params.SetTiltY(roll);
  params.best_tilt_y0 = roll;
  return true;
}

// The results are stored in the nodes, not in the match, so the next match that shares a node
// overwrites them. Call this again before using the lines for another link.
void PanoMatch::RelevelNodeLines() {
  std::vector<LinePoint> scratch;
  PanoNode* nodes[2] = {nodeA_, nodeB_};
  for (int k = 0; k < 2; ++k) {
    PanoNode& node = *nodes[k];
    const AngleSinCos& yaw = k == 0 ? params.yaw_a : params.yaw_b;
    for (LineArc* line : node.lines) line->Relevel(node.levelling_direction, yaw, scratch);
    for (int i = 0; i < 4; ++i) {
      const Vec3 v = RotateZ(node.line_directions[1][i].vector, yaw);
      node.line_directions[2][i] = {v, VectorToSphere(v)};
    }
  }
}

}  // namespace tessaro
