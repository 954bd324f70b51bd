/*
 * Simulates the sensor by casting a ray for each sample and packing the distances into records.
 * MakeLidarStream derives a packet's start angle and encoder from its index, turns the encoder
 * into a motor angle, and intersects twelve rays with room, legs and boards, where the nearest hit
 * wins. The true hit goes to truth and the rounded, possibly disturbed distance into the packet,
 * so both lists run in step.
 */
#include "tests/support/LidarStream.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

namespace testsupport {
namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kInf = std::numeric_limits<double>::infinity();

struct Vec {
  double x, y, z;
};
Vec operator+(Vec a, Vec b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
Vec operator-(Vec a, Vec b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
Vec operator*(double s, Vec a) { return {s * a.x, s * a.y, s * a.z}; }
double Dot(Vec a, Vec b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

struct Leg {
  Vec base;    // hub end
  Vec axis;    // unit, towards the foot
  double length, radius;
};

std::vector<Leg> StandLegs(const LidarSceneOptions& o) {
  std::vector<Leg> legs;
  if (!o.stand) return legs;
  const LidarStand& s = o.standGeometry;
  const Vec hub{0, 0, s.hubZ};
  for (int k = 0; k < 3; ++k) {
    const double a = s.firstLegLongitude + k * 2 * kPi / 3;
    const Vec foot{s.footRadius * std::cos(a), s.footRadius * std::sin(a), o.room.min[2]};
    const Vec d = foot - hub;
    const double length = std::sqrt(Dot(d, d));
    legs.push_back(Leg{hub, (1 / length) * d, length, s.legRadius});
  }
  return legs;
}

// First positive ray parameter where the ray meets the leg's side surface.
double HitLeg(const Leg& leg, Vec o, Vec d) {
  // Removing the components along the axis from ray and offset leaves a circle problem in the
  // plane across the leg, a quadratic in t.
  const Vec w = o - leg.base;
  const Vec dp = d - Dot(d, leg.axis) * leg.axis;
  const Vec wp = w - Dot(w, leg.axis) * leg.axis;
  const double a = Dot(dp, dp), b = 2 * Dot(dp, wp), c = Dot(wp, wp) - leg.radius * leg.radius;
  const double disc = b * b - 4 * a * c;
  // A tiny a means the ray runs along the axis and has no side crossing to divide for.
  if (a < 1e-15 || disc < 0) return kInf;
  const double root = std::sqrt(disc);
  // The nearer root comes first; if it lies beyond the leg's ends, the far side may still be hit
  // within them.
  for (double t : {(-b - root) / (2 * a), (-b + root) / (2 * a)}) {
    if (t <= 1e-9) continue;
    const double s = Dot(w + t * d, leg.axis);
    if (s >= 0 && s <= leg.length) return t;
  }
  return kInf;
}

double HitRoom(const SyntheticRoom& room, Vec o, Vec d, LidarSurface* surface) {
  double best = kInf;
  const double oc[3] = {o.x, o.y, o.z}, dc[3] = {d.x, d.y, d.z};
  for (int axis = 0; axis < 3; ++axis) {
    if (std::fabs(dc[axis]) < 1e-15) continue;
    // Assumes the origin is inside the room: along an axis the ray can then leave just through the
    // plane it heads for, and the smallest t names the surface.
    const double plane = dc[axis] > 0 ? room.max[axis] : room.min[axis];
    const double t = (plane - oc[axis]) / dc[axis];
    if (t > 0 && t < best) {
      best = t;
      *surface = axis < 2 ? LidarSurface::kWall : (dc[axis] < 0 ? LidarSurface::kFloor : LidarSurface::kCeiling);
    }
  }
  return best;
}

void PutU16(Bytes& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v & 0xFF);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}

}  // namespace

// Starts from 0, takes the high bit first and inverts nothing at the end: the single byte 0x01
// shifts up to 0x80 and then yields 0x4D.
uint8_t ReferenceCrc8(const uint8_t* data, int length) {
  uint8_t crc = 0;
  for (int i = 0; i < length; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) crc = static_cast<uint8_t>((crc & 0x80) ? (crc << 1) ^ 0x4D : (crc << 1));
  }
  return crc;
}

Bytes MakeLidarRecord(uint16_t startAngle, uint16_t endAngle, const uint16_t distance[12], uint16_t encoder,
                      uint8_t intensity) {
  Bytes r(49, 0);
  r[0] = 0x54;
  r[1] = 0x2C;
  PutU16(r, 2, 3600);
  PutU16(r, 4, startAngle);
  for (int k = 0; k < 12; ++k) {
    // Samples take three bytes, two of distance and one of intensity, filling bytes 6 to 41.
    PutU16(r, 6 + 3 * k, distance[k]);
    r[8 + 3 * k] = intensity;
  }
  PutU16(r, 42, endAngle);
  PutU16(r, 44, static_cast<uint16_t>(startAngle * 7));
  // The check byte covers bytes 0 to 45, so it has to follow those writes; the encoder after it is
  // not covered.
  r[46] = ReferenceCrc8(r.data(), 46);
  PutU16(r, 47, encoder);
  return r;
}

double GeneratorMotorAngle(const double yawSteps[10], int encoder) {
  double steps[10], sum = 0;
  bool usable = true;
  for (int k = 0; k < 10; ++k) {
    steps[k] = yawSteps[k];
    usable = usable && std::isfinite(steps[k]) && steps[k] >= 0;
    sum += steps[k];
  }
  // One negative or non-finite step, or a sum of zero, replaces the whole table with equal steps.
  if (!usable || !(sum > 0)) {
    for (double& s : steps) s = 1;
    sum = 10;
  }
  double angles[11] = {0};
  // The first nine intervals use steps 1 to 9 and the last uses step 0; angles fall from 0 to
  // minus one full turn.
  for (int k = 1; k <= 9; ++k) angles[k] = angles[k - 1] - 2 * kPi * steps[k] / sum;
  angles[10] = angles[9] - 2 * kPi * steps[0] / sum;
  if (encoder < 0 || encoder > 25600) return 0;
  // The limit puts encoder 25600 in the last interval instead of past the table. With equal steps,
  // encoder 3840 is halfway through interval 1, giving -0.3 pi.
  const int k = std::min(encoder / 2560, 9);
  return angles[k] + (angles[k + 1] - angles[k]) * (encoder - 2560 * k) / 2560.0;
}

OriLidar LidarStream::Chunk() const {
  OriLidar chunk;
  const LidarExtrinsics& e = extrinsics;
  const double values[7] = {e.offsetX, e.offsetY, e.offsetZ, e.yaw, e.roll, e.sweepOffset, e.beamAngle};
  std::memcpy(chunk.header, values, sizeof values);
  chunk.data = bytes;
  return chunk;
}

LidarStream MakeLidarStream(const LidarSceneOptions& o) {
  LidarStream stream;
  stream.extrinsics = o.extrinsics;
  const std::vector<Leg> legs = StandLegs(o);
  const LidarExtrinsics& e = o.extrinsics;
  const int packets = o.revolutions * o.packetsPerRevolution;
  stream.bytes.reserve(static_cast<size_t>(packets) * 49);
  stream.truth.reserve(static_cast<size_t>(packets) * 12);
  std::mt19937 random(o.seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const double sy = std::sin(e.yaw), cy = std::cos(e.yaw), sr = std::sin(e.roll), cr = std::cos(e.roll);
  const double sb = std::sin(e.beamAngle), cb = std::cos(e.beamAngle);

  for (int p = 0; p < packets; ++p) {
    // The product is widened to 64 bits because it passes the 32-bit range from packet 59653 on.
    // By default a packet starts 200 hundredths after the one before.
    const uint16_t start =
        static_cast<uint16_t>((o.startPhase + static_cast<int64_t>(p) * 36000 / o.packetsPerRevolution) % 36000);
    const uint16_t end = static_cast<uint16_t>((start + o.sweepSpan) % 36000);
    const uint16_t encoder = static_cast<uint16_t>(std::lround(25600.0 * p / packets));
    const double g = GeneratorMotorAngle(o.yawSteps, encoder);
    const double sg = std::sin(g), cg = std::cos(g);
    // Twelve samples span eleven gaps, hence 198000 = 11 * 18000. Adding 36000 handles a sweep
    // across zero: start 35900 and end 83 still give 183 hundredths.
    const double step = ((end - start + 36000) % 36000) * kPi / 198000.0;
    uint16_t distance[12];
    for (int k = 0; k < 12; ++k) {
      double sweep = k * step + start * kPi / 18000.0;
      if (sweep > 2 * kPi) sweep -= 2 * kPi;
      const double theta = sweep + e.sweepOffset;
      const double ux = sb * std::cos(theta), uy = -sb * std::sin(theta), uz = cb;
      const double q1 = uz * sr - uy * cr, q2 = uy * sr + uz * cr;
      const double a = q1 * cy - ux * sy, b = ux * cy + q1 * sy;
      // The motor turns both the beam direction and the sensor's offset about the vertical axis,
      // so the ray origin moves during the scan.
      const Vec d{a * cg - b * sg, a * sg + b * cg, q2};
      const Vec o0{e.offsetX * cg - e.offsetY * sg, e.offsetX * sg + e.offsetY * cg, e.offsetZ};

      LidarSampleTruth truth{};
      LidarSurface surface = LidarSurface::kNone;
      double t = HitRoom(o.room, o0, d, &surface);
      for (const Leg& leg : legs) {
        const double tl = HitLeg(leg, o0, d);
        if (tl < t) {
          t = tl;
          surface = LidarSurface::kLeg;
        }
      }
      for (const LidarBoard& board : o.boards) {
        // Boards are met just by rays heading towards +x, which also keeps the division away from
        // zero.
        if (!(d.x > 1e-12)) continue;
        const double tb = (board.distance - o0.x) / d.x;
        const Vec q = o0 + tb * d;
        const double dy = q.y - board.y, dz = q.z - board.z;
        if (tb > 0 && tb < t && dy * dy + dz * dz <= board.radius * board.radius) {
          t = tb;
          surface = LidarSurface::kBoard;
        }
      }
      const Vec hit = o0 + t * d;
      truth.point[0] = hit.x;
      truth.point[1] = hit.y;
      truth.point[2] = hit.z;
      truth.range = std::sqrt(Dot(hit, hit));
      for (const Leg& leg : legs) {
        // The ray from the centre uses the hit itself as direction, so t = 1 is the hit point. The
        // margin keeps a point on the near side of a leg from counting as hidden by its own
        // surface.
        const double tc = HitLeg(leg, Vec{0, 0, 0}, hit);
        if (tc < 1 - 1e-6) truth.hiddenFromCentre = true;
      }
      double mm = std::isfinite(t) ? std::round(t * 1000) : 0;
      // The draw comes before the surface test, so leg samples use up a random number too. With a
      // fraction of 0 nothing is drawn.
      if (o.outlierFraction > 0 && unit(random) < o.outlierFraction && surface != LidarSurface::kLeg &&
          surface != LidarSurface::kNone) {
        mm += 600 + 2400 * unit(random);
        // Just the label changes: point and range in truth still describe the undisturbed hit.
        surface = LidarSurface::kOutlier;
      }
      truth.surface = surface;
      // Clamped before the cast, which would otherwise wrap distances above 65535 mm.
      distance[k] = static_cast<uint16_t>(std::min(std::max(mm, 0.0), 65534.0));
      stream.truth.push_back(truth);
    }
    const Bytes record = MakeLidarRecord(start, end, distance, encoder, 180);
    stream.bytes.insert(stream.bytes.end(), record.begin(), record.end());
  }
  return stream;
}

}  // namespace testsupport
