/*
 * Makes synthetic matches between two panoramas: a seed yields two camera poses in a box room,
 * then surface points turned into a direction and a depth from each camera. MakePairScene draws
 * the poses first, derives both rotations from them and then fills the pairs, since Sight needs
 * those rotations. The matrices take panorama vectors to the room, so their transposes bring room
 * vectors back. One generator feeds the draws in sequence, so adding, dropping or reordering a
 * draw changes the scenes that existing seeds give.
 */
#include "tests/support/PairGenerator.h"

#include <cmath>
#include <random>

namespace testsupport {

namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr double kMargin = 0.4;       // cameras from every surface, metres
constexpr double kCameraHeight = 0.25;  // cameras within +-0.25 m of the room's centre height

using Rng = std::mt19937;

double Uniform(Rng& rng, double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); }

// m^T v for a row-by-row matrix.
void TransposedTimes(const double m[9], const double v[3], double out[3]) {
  for (int i = 0; i < 3; ++i) out[i] = m[i] * v[0] + m[3 + i] * v[1] + m[6 + i] * v[2];
}

// v must not be zero. The length returned is the one before scaling, which Sight stores as the
// depth.
double Normalise(double v[3]) {
  const double n = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  for (int i = 0; i < 3; ++i) v[i] /= n;
  return n;
}

void ToDirection(const double v[3], double dir[2]) {
  double lon = std::atan2(v[1], v[0]);
  if (lon < 0) lon += kTwoPi;
  dir[0] = lon;
  // Rounding can leave v[2] just above 1, where acos would give NaN, hence the clamp.
  dir[1] = std::acos(std::fmax(-1.0, std::fmin(1.0, v[2])));
}

void RandomPose(Rng& rng, const double position[3], double maxTilt, RoomPose* pose) {
  for (int i = 0; i < 3; ++i) pose->position[i] = position[i];
  pose->yaw = Uniform(rng, 0, kTwoPi);
  pose->tiltAzimuth = Uniform(rng, 0, kTwoPi);
  pose->tilt = Uniform(rng, 0, maxTilt);
}

// The basis directions are +x, +y and +z as (lon, polar); what ToRoom makes of each is one column
// of the matrix.
void RotationOf(const RoomPose& pose, double m[9]) {
  const double basis[3][2] = {{0, kTwoPi / 4}, {kTwoPi / 4, kTwoPi / 4}, {0, 0}};
  for (int c = 0; c < 3; ++c) {
    double column[3];
    pose.ToRoom(basis[c][0], basis[c][1], column);
    for (int r = 0; r < 3; ++r) m[3 * r + c] = column[r];
  }
}

void RandomCamera(Rng& rng, const SyntheticRoom& room, double p[3]) {
  p[0] = Uniform(rng, room.min[0] + kMargin, room.max[0] - kMargin);
  p[1] = Uniform(rng, room.min[1] + kMargin, room.max[1] - kMargin);
  p[2] = Uniform(rng, -kCameraHeight, kCameraHeight);
}

// A point on the walls, floor or ceiling, each face as likely as its area.
void RandomSurfacePoint(Rng& rng, const SyntheticRoom& room, double p[3]) {
  const double size[3] = {room.max[0] - room.min[0], room.max[1] - room.min[1], room.max[2] - room.min[2]};
  const double area[3] = {size[1] * size[2], size[0] * size[2], size[0] * size[1]};  // faces across x, y, z
  // The pick runs over both faces of each axis. In a room of 4 x 5 x 3 m the areas are 15, 12 and
  // 20: a pick of 40 loses 30 for the x faces, and the 10 left is below 12, so the point goes on
  // the low y wall.
  double pick = Uniform(rng, 0, 2 * (area[0] + area[1] + area[2]));
  int axis = 0;
  while (axis < 2 && pick >= 2 * area[axis]) pick -= 2 * area[axis++];
  for (int i = 0; i < 3; ++i) p[i] = Uniform(rng, room.min[i], room.max[i]);
  p[axis] = pick < area[axis] ? room.min[axis] : room.max[axis];
}

// Direction and distance of room point p from camera k.
void Sight(const PairScene& scene, int k, const double p[3], double dir[2], double* depth) {
  const double d[3] = {p[0] - scene.poses[k].position[0], p[1] - scene.poses[k].position[1],
                       p[2] - scene.poses[k].position[2]};
  double v[3];
  TransposedTimes(scene.rotation[k], d, v);
  *depth = Normalise(v);
  ToDirection(v, dir);
}

// Turns a direction by normal noise of sigma along two axes across it.
void AddNoise(Rng& rng, double sigma, double dir[2]) {
  if (sigma <= 0) return;
  std::normal_distribution<double> normal(0, sigma);
  const double s = std::sin(dir[1]);
  double v[3] = {std::cos(dir[0]) * s, std::sin(dir[0]) * s, std::cos(dir[1])};
  // Both axes have unit length and stay square to v even at the poles, as they come from the
  // angles.
  const double east[3] = {-std::sin(dir[0]), std::cos(dir[0]), 0};
  const double south[3] = {std::cos(dir[0]) * std::cos(dir[1]), std::sin(dir[0]) * std::cos(dir[1]), -s};
  const double a = normal(rng), b = normal(rng);
  for (int i = 0; i < 3; ++i) v[i] += a * east[i] + b * south[i];
  Normalise(v);
  ToDirection(v, dir);
}

}  // namespace

// B's transpose times A's matrix: from A's frame to the room, then from the room to B's frame.
void PairScene::RotationAToB(double m[9]) const {
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) {
      double sum = 0;
      for (int i = 0; i < 3; ++i) sum += rotation[1][3 * i + r] * rotation[0][3 * i + c];
      m[3 * r + c] = sum;
    }
}

void PairScene::BaselineInA(double v[3]) const {
  const double d[3] = {poses[1].position[0] - poses[0].position[0], poses[1].position[1] - poses[0].position[1],
                       poses[1].position[2] - poses[0].position[2]};
  TransposedTimes(rotation[0], d, v);
  Normalise(v);
}

PairScene MakePairScene(const PairSceneOptions& options) {
  Rng rng(options.seed);
  PairScene scene;
  double a[3], b[3];
  // Draws both cameras anew until their distance fits; the range must be reachable inside the
  // room, or the loop does not end.
  for (;;) {
    RandomCamera(rng, options.room, a);
    RandomCamera(rng, options.room, b);
    const double d = std::sqrt((b[0] - a[0]) * (b[0] - a[0]) + (b[1] - a[1]) * (b[1] - a[1]) +
                               (b[2] - a[2]) * (b[2] - a[2]));
    if (d >= options.minDistance && d <= options.maxDistance) {
      scene.distance = d;
      break;
    }
  }
  RandomPose(rng, a, options.maxTilt, &scene.poses[0]);
  RandomPose(rng, b, options.maxTilt, &scene.poses[1]);
  for (int k = 0; k < 2; ++k) {
    RotationOf(scene.poses[k], scene.rotation[k]);
    const double r = std::sqrt(0.5);
    const double room[4][3] = {{0, 0, 1}, {1, 0, 0}, {0, 1, 0}, {r, r, 0}};
    for (int i = 0; i < 4; ++i) TransposedTimes(scene.rotation[k], room[i], scene.axes[k][i]);
  }
  for (int i = 0; i < options.pairs; ++i) {
    DirectionPair pair;
    RandomSurfacePoint(rng, options.room, pair.point);
    Sight(scene, 0, pair.point, pair.dirA, &pair.depthA);
    // An even spread of wrong pairs, exactly the share of them.
    pair.wrong = std::floor((i + 1) * options.wrongShare) > std::floor(i * options.wrongShare);
    // With a share of 0.25, pairs 3, 7, 11 and so on are wrong. point and depthA keep what A sees,
    // while depthB belongs to the other point.
    double seen[3] = {pair.point[0], pair.point[1], pair.point[2]};
    if (pair.wrong) RandomSurfacePoint(rng, options.room, seen);
    Sight(scene, 1, seen, pair.dirB, &pair.depthB);
    // Noise comes after both sightings, so the depths stay exact.
    AddNoise(rng, options.noise, pair.dirA);
    AddNoise(rng, options.noise, pair.dirB);
    scene.pairs.push_back(pair);
  }
  return scene;
}

}  // namespace testsupport
