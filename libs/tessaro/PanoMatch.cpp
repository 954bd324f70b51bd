/*
 * Keeps the geometry of a link and converts it to and from the placed poses of its two nodes.
 * Pairs are built from two directions and read the match's live parameters through a pointer, so
 * changed angles reach them only when their vectors are computed again. Towards the poses,
 * FinalizeLink stores the zenith and front vectors the link implies, and PoseDisagreement compares
 * them with those of the placed nodes. The other way, SetFromNodePoses derives every link angle
 * and the spacing from the poses. Both directions share one helper that lays the baseline along +x
 * and splits the roll evenly.
 */
#include "libs/tessaro/PanoMatch.h"

#include <cmath>
#include <limits>

#include "libs/tessaro/PanoNode.h"

namespace tessaro {

namespace {

// Both nodes' zenith and front vectors turned so that the baseline from A to
// B lies along +x and the roll about it is shared equally.
struct PlacedFrames {
  Vec3 zenith[2];
  Vec3 front[2];
  double distance = 0;
};

PlacedFrames FramesOfPlacedNodes(const PanoNode& a, const PanoNode& b) {
  const double dx = b.position_x - a.position_x;
  const double dy = b.position_y - a.position_y;
  const double dz = b.position_z - a.position_z;
  const double h = std::sqrt(dx * dx + dy * dy);
  const AngleSinCos elevation(DirectionAtan(dz, h));
  const AngleSinCos azimuth(DirectionAtan(dy, dx));
  PlacedFrames frames;
  frames.distance = std::sqrt(dx * dx + dy * dy + dz * dz);
  const PanoNode* nodes[2] = {&a, &b};
  double rolls[2];
  for (int k = 0; k < 2; ++k) {
    // Azimuth has to come off before elevation: only then does the baseline lie in the x-z plane,
    // where a turn about y can bring it onto +x.
    frames.zenith[k] = RotateY(RotateZNeg(nodes[k]->ZenithVector(), azimuth), elevation);
    frames.front[k] = RotateY(RotateZNeg(nodes[k]->FrontVector(), azimuth), elevation);
    rolls[k] = WrapToPi(DirectionAtan(frames.zenith[k].y, frames.zenith[k].z));
  }
  // Turning by the mean leaves opposite rolls, which a single tilt_y0 and its negative can
  // express: 0.1 and 0.04 have the mean 0.07 and leave 0.03 and -0.03.
  const AngleSinCos roll(-(rolls[0] + rolls[1]) / 2);
  for (int k = 0; k < 2; ++k) {
    frames.zenith[k] = RotateXNeg(frames.zenith[k], roll);
    frames.front[k] = RotateXNeg(frames.front[k], roll);
  }
  return frames;
}

double SquaredDistance(const Vec3& a, const Vec3& b) {
  const Vec3 d = Vec3::Sub(a, b);
  return d.x * d.x + d.y * d.y + d.z * d.z;
}

}  // namespace

void PanoLinkParams::SetTiltY(double x) {
  tilt_y0 = AngleSinCos(x);
  tilt_y0_neg = AngleSinCos(-x);
}

void PanoLinkParams::UpdateZenithDirection(int k) {
  const AngleSinCos& tx = k == 0 ? tilt_x0 : tilt_x1;
  const AngleSinCos& ty = k == 0 ? tilt_y0 : tilt_y0_neg;
  // This is (0, 0, 1) after the node's tilt and roll, written out. The yaw is absent because it
  // does not move the zenith.
  const double x = tx.sine;
  const double y = tx.cosine * ty.sine;
  const double z = tx.cosine * ty.cosine;
  zenith_dir[k] = {DirectionAtan(y, x), DirectionAtan(std::sqrt(x * x + y * y), z)};
  zenith_polar[k] = AngleSinCos(zenith_dir[k].y);
}

PanoLinkPair::PanoLinkPair(PanoLinkParams* linkParams, PanoNode* nodeA, PanoNode* nodeB, Point2 dirA, Point2 dirB)
    : params(linkParams), nodes{nodeA, nodeB}, dir{dirA, dirB} {
  const bool level = nodeA->line_frames && nodeB->line_frames;
  for (int k = 0; k < 2; ++k) {
    const double s = std::sin(dir[k].y);
    unit[k] = Vec3(std::cos(dir[k].x) * s, std::sin(dir[k].x) * s, std::cos(dir[k].y));
    if (level) LevelEnd(k);
    depth[k] = nodes[k]->DepthAt(dir[k].x, dir[k].y);
  }
}

void PanoLinkPair::LevelEnd(int k) { levelled[k] = LevelVector(unit[k], nodes[k]->levelling_direction); }

// The constructor leaves yawed and linked at zero; they are filled here or by the match's rotate
// and score methods.
void PanoLinkPair::EnterLink() {
  yawed[0] = RotateZ(unit[0], params->rot_0);
  yawed[1] = RotateZ(unit[1], params->rot_1);
  linked[0] = RotateYThenXNeg(yawed[0], params->tilt_x0, params->tilt_y0);
  linked[1] = RotateYThenXNeg(yawed[1], params->tilt_x1, params->tilt_y0_neg);
}

// Members initialise in declaration order, so ownArena_ must stay declared before arena_, and
// arena_ before the searches that receive it.
PanoMatch::PanoMatch(PanoNode* nodeA, PanoNode* nodeB, LinkBlockArena* arena)
    : nodeA_(nodeA),
      nodeB_(nodeB),
      ownArena_(arena ? nullptr : std::make_unique<LinkBlockArena>()),
      arena_(arena ? arena : ownArena_.get()),
      search_a(this, arena_),
      search_b(this, arena_),
      search_c(this, arena_) {
  // The nodes now hold raw pointers to this match, so its address must not change and the entries
  // must go before it does.
  nodeA->links.push_back({this, 0, nodeB});
  nodeB->links.push_back({this, 1, nodeA});
  RefreshPairCount();
}

PanoLinkPair* PanoMatch::AddPair(Point2 dirA, Point2 dirB) {
  pairs_.push_back(std::make_unique<PanoLinkPair>(&params, nodeA_, nodeB_, dirA, dirB));
  RefreshPairCount();
  return pairs_.back().get();
}

void PanoMatch::ClearPairs() {
  removed_.clear();
  pairs_.clear();
  link_points_.clear();
  RefreshPairCount();
}

void PanoMatch::RefreshPairCount() {
  pair_count = static_cast<double>(pairs_.size());
  // Infinity marks the empty list, so code that multiplies by this must check for pairs first.
  inv_pair_count = pairs_.empty() ? std::numeric_limits<double>::infinity() : 1.0 / pair_count;
}

// The vectors are a snapshot: later changes to params do not reach PoseDisagreement until this
// runs again.
void PanoMatch::FinalizeLink() {
  const Vec3 up(0, 0, 1), front(1, 0, 0);
  link_zenith_a = RotateYThenXNeg(RotateZ(up, params.rot_0), params.tilt_x0, params.tilt_y0);
  link_front_a = RotateYThenXNeg(RotateZ(front, params.rot_0), params.tilt_x0, params.tilt_y0);
  link_zenith_b = RotateYThenXNeg(RotateZ(up, params.rot_1), params.tilt_x1, params.tilt_y0_neg);
  link_front_b = RotateYThenXNeg(RotateZ(front, params.rot_1), params.tilt_x1, params.tilt_y0_neg);
}

double PanoMatch::PoseDisagreement() const {
  const PlacedFrames f = FramesOfPlacedNodes(*nodeA_, *nodeB_);
  // Zero for a perfect fit and at most 16, as each of the four terms compares two unit vectors. A
  // node turned by 0.01 about its zenith adds about 0.0001.
  return SquaredDistance(f.zenith[0], link_zenith_a) + SquaredDistance(f.front[0], link_front_a) +
         SquaredDistance(f.zenith[1], link_zenith_b) + SquaredDistance(f.front[1], link_front_b);
}

void PanoMatch::SetFromNodePoses() {
  nodeA_->UpdatePose();
  nodeB_->UpdatePose();
  const PlacedFrames f = FramesOfPlacedNodes(*nodeA_, *nodeB_);
  for (int k = 0; k < 2; ++k) {
    const Vec3& z = f.zenith[k];
    const double ty = std::atan2(z.y, z.z);
    const double tx = std::atan2(z.x, std::sqrt(z.y * z.y + z.z * z.z));
    const AngleSinCos tilt(tx), roll(ty);
    // Undoing tilt and roll puts the front vector back into the horizontal plane, where its
    // azimuth is the yaw.
    const Vec3 u = RotateXThenYNeg(f.front[k], tilt, roll);
    const AngleSinCos rot(std::atan2(u.y, u.x));
    if (k == 0) {
      params.rot_0 = rot;
      params.tilt_x0 = tilt;
      // Set from node A alone, since the helper leaves B with the opposite roll.
      params.SetTiltY(ty);
    } else {
      params.rot_1 = rot;
      params.tilt_x1 = tilt;
    }
  }
  params.spacing = f.distance;
  params.UpdateZenithDirection(0);
  params.UpdateZenithDirection(1);
  // With this mode PlaceNodeRelative uses the spacing as a real distance instead of its unit step.
  params.mode = 2;
}

}  // namespace tessaro
