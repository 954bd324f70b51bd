// Placing nodes from their links: a new node from its first matches, every
// node again from the link graph (most reliable link first), and the scale
// of a tour without depth data.
#include <algorithm>
#include <cmath>

#include "libs/tessaro/LinkTables.h"
#include "libs/tessaro/TessaroManager.h"

namespace tessaro {

namespace {

double PlanDistance(const PanoNode& a, const PanoNode& b) {
  return std::hypot(b.position_x - a.position_x, b.position_y - a.position_y);
}

double Bearing(double dx, double dy) { return DirectionAtan(dy, dx); }

// Angle from the zenith of a vector, in [0, 2pi).
double ZenithAngle(const Vec3& v) {
  // A nearly horizontal vector would divide by almost zero below, so it gets exactly pi / 2.
  if (std::fabs(v.z) < 1e-10) return kPi / 2;
  double a = LinkTables::Tables()->AtanRatio(std::sqrt(v.x * v.x + v.y * v.y) / v.z);
  // A downward vector gives a negative ratio, and adding pi moves its angle into the lower half:
  // (1, 0, -1) has ratio -1, arctangent -pi / 4 and so the angle 3 pi / 4.
  if (v.z < 0) a += kPi;
  return WrapToTwoPi(a);
}

// The link entry of `node` with the highest reliability (strictly above the
// best so far, from 0) whose other node is placed; null when none.
const NodeLinkEntry* BestPlacedLink(const PanoNode& node, double* best) {
  const NodeLinkEntry* found = nullptr;
  for (const NodeLinkEntry& e : node.links) {
    if (!e.other->placed) continue;
    // `best` is both input and output: RelocateAll passes one running value through several nodes,
    // so a later node gets a non-null result only when its link beats those of the nodes before
    // it. A link of reliability 0 is never chosen.
    if (e.match->params.reliability > *best) {
      *best = e.match->params.reliability;
      found = &e;
    }
  }
  return found;
}

}  // namespace

void TessaroManager::PlaceNewNode(std::unique_ptr<PanoNode> owned) {
  PanoNode& node = *owned;
  if (nodes_.empty()) {
    node.placed = true;
    node.UpdatePose();
    nodes_.push_back(std::move(owned));
    return;
  }
  // Entry i belongs to nodes_[i]. This holds because the new node joins nodes_ only after the
  // matching loop.
  std::vector<uint8_t> tried(nodes_.size(), kUntried);
  bool matched = false;
  for (size_t i = nodes_.size(); i-- > 0;) {
    // Newest node first. A failure here leaves the entry kUntried, so MatchMoreNeighbours may try
    // that node again once the new one has a provisional position.
    if (!matcher_.MatchNodePair(*nodes_[i], node)) continue;
    tried[i] = kMatched;
    matched = true;
    do {
      // Placed anew before each search, since the candidates are ranked by distance and bearing
      // from the node's current position and the last match may have brought a more reliable link.
      PlaceFromBestLink(node, false);
    } while (MatchMoreNeighbours(node, tried, settings_.lidar_mode));
    break;
  }
  nodes_.push_back(std::move(owned));
  if (matched) {
    RelocateAll(false);
  } else {
    node.placed = true;
    node.UpdatePose();
  }
  if (!settings_.lidar_mode) NormaliseScale();
}

// Looks for one more match and returns true at the first success; the caller then places the node
// again and calls back. Each attempt takes an entry out of kUntried, so that loop ends.
bool TessaroManager::MatchMoreNeighbours(PanoNode& node, std::vector<uint8_t>& tried, bool lidar) {
  struct Candidate {
    size_t index;
    double distance;
  };
  std::vector<Candidate> candidates;
  for (size_t i = 0; i < tried.size(); ++i)
    if (tried[i] == kUntried) candidates.push_back({i, PlanDistance(*nodes_[i], node)});
  if (candidates.empty()) return false;
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.distance < b.distance; });
  // Keeps the nine nearest candidates and those tied with the ninth within 1e-9; with five
  // candidates the index is 4 and all stay.
  const double limit = candidates[std::min<size_t>(8, candidates.size() - 1)].distance + 1e-9;
  candidates.erase(std::remove_if(candidates.begin(), candidates.end(),
                                  [limit](const Candidate& c) { return c.distance > limit; }),
                   candidates.end());

  auto attempt = [&](const Candidate& c) {
    const bool ok = matcher_.MatchNodePair(*nodes_[c.index], node);
    tried[c.index] = ok ? kMatched : kTriedFailed;
    return ok;
  };
  if (lidar) {
    for (const Candidate& c : candidates)
      if (attempt(c)) return true;
    return false;
  }

  auto bearingOf = [&](size_t i) {
    return Bearing(nodes_[i]->position_x - node.position_x, nodes_[i]->position_y - node.position_y);
  };
  std::vector<double> bearings;
  for (size_t i = 0; i < tried.size(); ++i)
    if (tried[i] == kMatched) bearings.push_back(bearingOf(i));
  if (bearings.empty()) return false;
  // Sorting by the angle past one matched bearing puts neighbouring directions next to each other,
  // whatever side of the wrap they lie on.
  const double first = bearings[0];
  std::stable_sort(bearings.begin(), bearings.end(), [first](double a, double b) {
    return WrapToTwoPi(a - first) < WrapToTwoPi(b - first);
  });
  struct Gap {
    double start, size;
  };
  std::vector<Gap> gaps;
  for (size_t i = 0; i < bearings.size(); ++i) {
    // A single matched node is its own successor, so its gap comes out as 0 and is replaced by the
    // full circle.
    double g = WrapToTwoPi(bearings[(i + 1) % bearings.size()] - bearings[i]);
    if (g < 1e-9) g = kTwoPi;
    gaps.push_back({bearings[i], g});
  }
  std::stable_sort(gaps.begin(), gaps.end(), [](const Gap& a, const Gap& b) { return a.size > b.size; });
  const double margin = kPi / 9;
  for (const Gap& gap : gaps) {
    // The gaps run from largest to smallest, so the first one under 60 degrees ends the search.
    // With 20 degrees kept free on both sides, a gap of 60 degrees leaves a window of 20.
    if (gap.size < kPi / 3) break;
    const double s = gap.start, e = gap.start + gap.size;
    for (const Candidate& c : candidates) {
      if (tried[c.index] != kUntried) continue;
      // Unwraps the bearing to lie at or after the gap's start, so it compares with an end beyond
      // a full turn. In degrees, a gap from 350 to 430 and a bearing of 30 give k = 390, which is
      // 40 from both ends and is attempted.
      const double k = s + WrapToTwoPi(bearingOf(c.index) - s);
      if (k < e && k - s > margin && e - k > margin && attempt(c)) return true;
    }
  }
  return false;
}

// Makes the mean plan length of the links 1. Every link is listed by both its nodes and so enters
// sum and count twice, which leaves the mean alone: lengths 2 and 4 give 12 / 4 = 3 and a factor
// of 1/3.
void TessaroManager::NormaliseScale() {
  double sum = 0;
  size_t count = 0;
  for (const auto& node : nodes_)
    for (const NodeLinkEntry& e : node->links) {
      sum += PlanDistance(*node, *e.other);
      ++count;
    }
  if (count == 0 || sum <= 1e-9) return;
  const double factor = static_cast<double>(count) / sum;
  for (const auto& node : nodes_) {
    node->position_x *= factor;
    node->position_y *= factor;
    node->position_z *= factor;
  }
}

// Grows a tree from the first unplaced node, which keeps its position, by adding the node with the
// most reliable link to a placed one. When no link leads on, the next unplaced node starts another
// tree, so unconnected groups stay where their roots are.
void TessaroManager::RelocateAll(bool check) {
  for (const auto& node : nodes_) node->placed = false;
  for (;;) {
    PanoNode* root = nullptr;
    for (const auto& node : nodes_)
      if (!node->placed) {
        root = node.get();
        break;
      }
    if (!root) break;
    root->placed = true;
    root->UpdatePose();
    for (;;) {
      double best = 0;
      PanoNode* next = nullptr;
      for (const auto& node : nodes_)
        if (!node->placed && BestPlacedLink(*node, &best)) next = node.get();
      if (!next) break;
      PlaceFromBestLink(*next, check);
    }
  }
  if (settings_.write_tour_xml) WriteTourXml();
  if (settings_.lidar_mode) MergePlanPng(true);
}

bool TessaroManager::PlaceFromBestLink(PanoNode& node, bool check) {
  double best = 0;
  const NodeLinkEntry* link = BestPlacedLink(node, &best);
  if (!link) return false;
  PanoNode* neighbour = link->other;
  if (!PlaceNodeRelative(node, *neighbour)) return false;
  if (!check) return true;
  // Collected first and removed after the loop, so that a removal cannot disturb the walk over
  // node.links.
  std::vector<PanoMatch*> disagreeing;
  for (const NodeLinkEntry& e : node.links) {
    if (!e.other->placed || e.other == neighbour) continue;
    const double poseError = e.match->PoseDisagreement();
    const double dx = e.other->position_x - node.position_x;
    const double dy = e.other->position_y - node.position_y;
    const double dz = e.other->position_z - node.position_z;
    const double d2 = dx * dx + dy * dy + dz * dz;
    const double spacing = e.match->params.spacing;
    const double f = std::sqrt((std::fabs(d2 - spacing * spacing) + poseError) * 0.2);
    // With the factor 0.2 this drops a link once the squared-distance error plus the pose error
    // exceeds about 0.00029.
    if (f * 8192 / kPi > 20) disagreeing.push_back(e.match);
  }
  for (PanoMatch* m : disagreeing) matches_.Remove(m);
  return true;
}

bool TessaroManager::PlaceNodeRelative(PanoNode& node, PanoNode& neighbour) {
  if (!neighbour.placed) return false;
  const NodeLinkEntry* entry = nullptr;
  for (const NodeLinkEntry& e : neighbour.links)
    if (e.other == &node) {
      entry = &e;
      break;
    }
  if (!entry) return false;
  const PanoLinkParams& p = entry->match->params;
  const int a = entry->side;
  // Without metric spacing the step is only a unit: 1.0 while the second node is still outside
  // nodes_, 0.1 afterwards. NormaliseScale evens this out when not in lidar mode.
  const double c = p.mode == 2 ? p.spacing : (nodes_.size() >= 2 ? 0.1 : 1.0);
  const double shift = a == 0 ? c : -c;
  const AngleSinCos& rotA = a == 0 ? p.rot_0 : p.rot_1;
  const AngleSinCos& rotB = a == 0 ? p.rot_1 : p.rot_0;
  const AngleSinCos& tiltXA = a == 0 ? p.tilt_x0 : p.tilt_x1;
  const AngleSinCos& tiltXB = a == 0 ? p.tilt_x1 : p.tilt_x0;
  const AngleSinCos& tiltYA = a == 0 ? p.tilt_y0 : p.tilt_y0_neg;
  const AngleSinCos& tiltYB = a == 0 ? p.tilt_y0_neg : p.tilt_y0;
  const Point2 vertex{neighbour.vertex_x, neighbour.vertex_y};
  // Takes a vector from the node's own frame into the link frame by the node's angles, moves it
  // along the baseline, then undoes the neighbour's angles and tilt. The result still lacks the
  // neighbour's direction.
  auto carry = [&](const Vec3& v) {
    Vec3 q = RotateYThenXNeg(RotateZ(v, rotB), tiltXB, tiltYB);
    q.x += shift;
    return TiltVectorOpposite(RotateZNeg(RotateXThenYNeg(q, tiltXA, tiltYA), rotA), vertex);
  };
  const Vec3 o = carry(Vec3(0, 0, 0));
  // Subtracting the carried origin removes the translation and leaves pure directions.
  const Vec3 up = Vec3::Sub(carry(Vec3(0, 0, 1)), o);
  const Vec3 front = Vec3::Sub(carry(Vec3(1, 0, 0)), o);

  const Vec3 offset = RotateZ(o, AngleSinCos(neighbour.direction));
  node.position_x = neighbour.position_x + offset.x;
  node.position_y = neighbour.position_y + offset.y;
  node.position_z = neighbour.position_z + offset.z;

  const double lambda = Bearing(up.x, up.y);
  const double theta = ZenithAngle(up);
  const Vec3 w = LevelVectorOpposite(front, {lambda, theta});
  // l is the heading that remains once the tilt is taken out of the front vector. It is added to
  // the direction and subtracted from lambda, so the tilt azimuth is relative to the node's own
  // heading.
  const double l = std::atan2(w.y, w.x);
  node.vertex_x = WrapToPi(lambda - l);
  node.vertex_y = theta;
  node.direction = WrapToPi(neighbour.direction + l);
  node.placed = true;
  node.UpdatePose();
  return true;
}

}  // namespace tessaro
