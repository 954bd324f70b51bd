/*
 * Checks the LiDAR byte-stream decoder, from check byte and packet framing to angles, directions
 * and flags. Bytes are pushed one at a time, and whenever a push completes a valid record its
 * twelve points are read from the decoder. A table of short handmade records covers the edge cases
 * with exact expected values. Generated scenes with known true positions test the split of the
 * sweep into halves, and damaged streams test that decoding and the later point passes survive
 * arbitrary input.
 */
#include "stitch/output/LidarDecoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "stitch/output/DepthClassification.h"
#include "stitch/output/tests/DepthFixtures.h"
#include "tests/support/LidarStream.h"

namespace {

using testsupport::Bytes;
using testsupport::MakeLidarRecord;

constexpr double kLidarDecoderPi = 3.141592653589793;

// Twelve distances in steps of 10, so 1000 gives 1000 to 1110. All differ, which makes a swapped
// or skipped sample visible.
std::vector<uint16_t> Distances(uint16_t first) {
  std::vector<uint16_t> d(12);
  for (int k = 0; k < 12; ++k) d[k] = static_cast<uint16_t>(first + 10 * k);
  return d;
}

// Feeds every byte; the points of each accepted packet in order.
std::vector<DepthPoint> Decode(LidarDecoder& decoder, const Bytes& bytes) {
  std::vector<DepthPoint> points;
  for (uint8_t b : bytes)
    if (decoder.PushByte(b))
      for (int k = 0; k < 12; ++k) points.push_back(decoder.Point(k));
  return points;
}

// All offsets are zero, so range equals the measured distance, 1000 becoming 1.0, and sweep angles
// come out exactly as the record states them. That lets the table give exact expectations.
LidarExtrinsics Centred() { return LidarExtrinsics{0, 0, 0, -kLidarDecoderPi / 2, kLidarDecoderPi / 2, 0, kLidarDecoderPi / 2}; }

TEST(LidarCrc8, TableMatchesTheBitwiseDefinition) {
  std::mt19937 random(5);
  // Covers empty input, a single byte, the 46 bytes that precede a record's check byte, and a
  // length beyond 256.
  for (int length : {0, 1, 46, 300}) {
    Bytes data(length);
    for (uint8_t& b : data) b = static_cast<uint8_t>(random());
    EXPECT_EQ(LidarCrc8(data.data(), length), testsupport::ReferenceCrc8(data.data(), length)) << length;
  }
  const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(LidarCrc8(check, 9), testsupport::ReferenceCrc8(check, 9));
  // Agreement alone would also hold if both functions returned zero for everything; this rules
  // that out.
  EXPECT_NE(LidarCrc8(check, 9), 0);
}

struct DecoderCase {
  const char* name;
  // A function rather than finished bytes, so the record is built when the test runs and not
  // during static initialisation.
  std::function<Bytes()> stream;
  size_t points;
  std::function<void(const LidarDecoder&, const std::vector<DepthPoint>&)> check;
  // Kept last with a default, so rows of the table can leave it out unless they need another pose.
  LidarExtrinsics extrinsics = Centred();
};

class DecoderCases : public ::testing::TestWithParam<DecoderCase> {};

TEST_P(DecoderCases, Decodes) {
  const DecoderCase& c = GetParam();
  LidarDecoder decoder;
  decoder.SetExtrinsics(c.extrinsics);
  const std::vector<DepthPoint> points = Decode(decoder, c.stream());
  // Must be an ASSERT, because the check functions index points without testing the size. Rows
  // without further expectations have a null check.
  ASSERT_EQ(points.size(), c.points);
  if (c.check) c.check(decoder, points);
}

// Angles are in hundredths of a degree: start 1000 and end 1183 run from 10 to 11.83 degrees. The
// twelve samples leave eleven gaps, each a step of 1.83 / 11 degrees.
Bytes Record(uint16_t start, uint16_t end, uint16_t encoder, uint16_t first = 1000) {
  const std::vector<uint16_t> d = Distances(first);
  return MakeLidarRecord(start, end, d.data(), encoder);
}

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

INSTANTIATE_TEST_SUITE_P(
    Table, DecoderCases,
    ::testing::Values(
        DecoderCase{"under49Bytes",
                    [] {
                      Bytes r = Record(0, 183, 0);
                      // Leaves 48 bytes of an otherwise valid record, so the decoder must go on
                      // waiting and not deliver an incomplete packet.
                      r.pop_back();
                      return r;
                    },
                    0, nullptr},
        DecoderCase{"oneRecord", [] { return Record(1000, 1183, 0); }, 12,
                    [](const LidarDecoder& d, const std::vector<DepthPoint>& p) {
                      EXPECT_EQ(d.PacketCount(), 1);
                      EXPECT_EQ(p[0].distance, 1000);
                      EXPECT_EQ(p[11].distance, 1110);
                      EXPECT_EQ(p[0].intensity, 200);
                      EXPECT_NEAR(p[0].sweepAngle, 10 * kLidarDecoderPi / 180, 1e-12);
                      EXPECT_NEAR(p[11].sweepAngle, 11.83 * kLidarDecoderPi / 180, 1e-12);
                      EXPECT_NEAR(p[0].range, 1.0, 1e-6);
                      for (const DepthPoint& q : p) EXPECT_EQ(q.next, -1);
                    }},
        DecoderCase{"wrongCheckByteSkippedValidRecordInsideAccepted",
                    [] {
                      Bytes bad = Record(0, 183, 0, 500);
                      bad[46] ^= 0x5A;
                      Bytes good = Record(2000, 2183, 0, 3000);
                      // The first header starts a 49-byte candidate made of these 20 bytes and 29
                      // bytes of the good record. When its check fails, the search has to resume
                      // within the bytes already held; dropping all 49 would lose the good record
                      // as well.
                      Bytes s(bad.begin(), bad.begin() + 20);
                      s.insert(s.end(), good.begin(), good.end());
                      return s;
                    },
                    12,
                    [](const LidarDecoder&, const std::vector<DepthPoint>& p) { EXPECT_EQ(p[0].distance, 3000); }},
        DecoderCase{"wrongCheckByteAlone",
                    [] {
                      Bytes bad = Record(0, 183, 0);
                      bad[46] ^= 1;
                      return bad;
                    },
                    0, nullptr},
        DecoderCase{"recordsBackToBack", [] { return Join({Record(0, 183, 0), Record(200, 383, 0)}); }, 24,
                    nullptr},
        DecoderCase{"endBelowStartGivesAPositiveStep", [] { return Record(35900, 83, 0); }, 12,
                    [](const LidarDecoder& d, const std::vector<DepthPoint>& p) {
                      // From 35900 to 83 is 183 across the zero point, not -35817. Over eleven
                      // gaps that is 183 / 100 * pi / 180 / 11, or 183 * pi / 198000.
                      EXPECT_NEAR(d.StepSum(), 183 * kLidarDecoderPi / 198000, 1e-15);
                      // The last sample is at 360.83 degrees before reduction and comes out as
                      // 0.83.
                      EXPECT_NEAR(p[11].sweepAngle, (359 + 1.83) * kLidarDecoderPi / 180 - 2 * kLidarDecoderPi, 1e-12);
                    }},
        DecoderCase{"startOf36000OrMoreIsReduced", [] { return Record(36100, 283, 0); }, 12,
                    [](const LidarDecoder&, const std::vector<DepthPoint>& p) {
                      EXPECT_NEAR(p[0].sweepAngle, kLidarDecoderPi / 180, 1e-12);
                    }},
        DecoderCase{"encoderTableEnds",
                    [] { return Join({Record(0, 183, 25600), Record(0, 183, 25601), Record(0, 183, 2560)}); }, 36,
                    [](const LidarDecoder&, const std::vector<DepthPoint>& p) {
                      // Points 0, 12 and 24 are the first of each packet. Encoder value 25600 is
                      // the last one in the table and gives a full negative turn, 25601 lies past
                      // it and gives 0, and 2560 is one tenth of the range.
                      EXPECT_NEAR(p[0].motorAngle, -2 * kLidarDecoderPi, 1e-12);
                      EXPECT_EQ(p[12].motorAngle, 0.0);
                      EXPECT_NEAR(p[24].motorAngle, -2 * kLidarDecoderPi / 10, 1e-12);
                    }},
        // A beam along the sensor axis, pointing straight up: x = y = 0 exactly.
        DecoderCase{"sampleStraightUp", [] { return Record(27000, 27183, 0); }, 12,
                    [](const LidarDecoder&, const std::vector<DepthPoint>& p) {
                      // With x and y both zero the longitude is undefined mathematically; the
                      // decoder settles on -pi / 2, the same value that VectorToDirection gives
                      // for (0, 0, 2).
                      EXPECT_NEAR(p[0].longitude, -kLidarDecoderPi / 2, 1e-12);
                      EXPECT_EQ(p[0].polar, 0.0);
                      EXPECT_NEAR(p[0].range, 1.0, 1e-12);
                    },
                    LidarExtrinsics{0, 0, 0, 0, 0, 0, 0}},
        DecoderCase{"noReturnIsFlaggedInvalid",
                    [] {
                      // Both ends of the 16-bit range mean no return, 0 and 65535. Their
                      // neighbours 1 and 65534 must stay valid, which fixes the limits exactly.
                      uint16_t d[12] = {0, 0xFFFF, 1, 2000, 0, 0, 0, 0, 0, 0, 0, 65534};
                      return MakeLidarRecord(0, 183, d, 0);
                    },
                    12,
                    [](const LidarDecoder&, const std::vector<DepthPoint>& p) {
                      const uint8_t expected[12] = {1, 1, 0, 0, 1, 1, 1, 1, 1, 1, 1, 0};
                      for (int k = 0; k < 12; ++k) EXPECT_EQ(p[k].flags & kDepthInvalid, expected[k]) << k;
                    }}),
    [](const ::testing::TestParamInfo<DecoderCase>& info) { return std::string(info.param.name); });

TEST(LidarDecoder, VectorToDirection) {
  LidarDecoder decoder;
  // Polar is measured from +z, so (0, -1, -1) gives 135 degrees. Longitude lies in a half-open
  // range: (-1, 0, 0) has to give -pi and not +pi, so that one direction never has two values.
  struct Case {
    double x, y, z, lon, polar;
  } cases[] = {{0, 0, 2, -kLidarDecoderPi / 2, 0},          {1, 0, 0, 0, kLidarDecoderPi / 2},       {0, 1, 0, kLidarDecoderPi / 2, kLidarDecoderPi / 2},
               {-1, 0, 0, -kLidarDecoderPi, kLidarDecoderPi / 2},       {0, -1, -1, -kLidarDecoderPi / 2, 0.75 * kLidarDecoderPi}, {1, 1, 0, kLidarDecoderPi / 4, kLidarDecoderPi / 2},
               {-1, -1e-12, 0, -kLidarDecoderPi, kLidarDecoderPi / 2}};
  for (const Case& c : cases) {
    double lon, polar;
    decoder.VectorToDirection(c.x, c.y, c.z, &lon, &polar);
    EXPECT_NEAR(lon, c.lon, 1e-6) << c.x << " " << c.y << " " << c.z;
    EXPECT_NEAR(polar, c.polar, 1e-6) << c.x << " " << c.y << " " << c.z;
    EXPECT_GE(lon, -kLidarDecoderPi);
    EXPECT_LT(lon, kLidarDecoderPi);
  }
}

TEST(EncoderTable, FollowsTheColumnYawSteps) {
  // The uneven step at index 0 shows how steps map to intervals. The first interval gets 1/13 of
  // the turn and the last one, from entry 9 to entry 10, gets 4/13, so index 0 belongs to the end
  // of the table.
  const double steps[10] = {4, 1, 1, 1, 1, 1, 1, 1, 1, 1};  // sum 13
  const EncoderAngleTable t = BuildEncoderTable(steps);
  EXPECT_EQ(t.breakpoints[10], 25600);
  EXPECT_NEAR(t.angles[1], -2 * kLidarDecoderPi / 13, 1e-12);
  EXPECT_NEAR(t.angles[9], -2 * kLidarDecoderPi * 9 / 13, 1e-12);
  EXPECT_NEAR(t.angles[10], -2 * kLidarDecoderPi, 1e-12);
  LidarDecoder decoder;
  decoder.SetEncoderTable(t);
  // 1280 is half of the first 2560-count interval, hence half of -2 * pi / 13. The next line does
  // the same from the far end, half of the 4/13 interval short of a full turn.
  EXPECT_NEAR(decoder.MotorAngle(1280), -kLidarDecoderPi / 13, 1e-12);
  EXPECT_NEAR(decoder.MotorAngle(25600 - 1280), -2 * kLidarDecoderPi + 4 * kLidarDecoderPi / 13, 1e-12);
}

TEST(EncoderTable, UnusableStepsGiveEqualSteps) {
  const double nan = std::nan("");
  // A zero sum, one negative step, one NaN and one infinity: each must make the table fall back to
  // ten equal steps rather than pass bad angles on to the points.
  const double sets[][10] = {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                             {1, 1, 1, -1, 1, 1, 1, 1, 1, 1},
                             {1, 1, 1, nan, 1, 1, 1, 1, 1, 1},
                             {1, 1, 1, INFINITY, 1, 1, 1, 1, 1, 1}};
  for (const auto& steps : sets) {
    const EncoderAngleTable t = BuildEncoderTable(steps);
    for (int k = 0; k <= 10; ++k) EXPECT_NEAR(t.angles[k], -2 * kLidarDecoderPi * k / 10, 1e-12) << k;
  }
}

// Each half of the sweep holds half of every revolution, with either built-in
// sweep offset.
TEST(LidarDecoder, BackHalfIsHalfOfTheSweep) {
  for (int set : {1, 2}) {
    testsupport::LidarSceneOptions options;
    options.extrinsics = BuiltInLidarExtrinsics(set);
    options.revolutions = 4;
    const testsupport::LidarStream stream = testsupport::MakeLidarStream(options);
    LidarDecoder decoder;
    decoder.SetExtrinsics(options.extrinsics);
    const std::vector<DepthPoint> points = Decode(decoder, stream.bytes);
    // Equal sizes are needed because points[i] is paired with truth[i] below; one lost packet
    // would shift all later pairs.
    ASSERT_EQ(points.size(), stream.truth.size());
    size_t back = 0;
    for (const DepthPoint& p : points) back += (p.flags & kDepthBackHalf) != 0;
    EXPECT_NEAR(static_cast<double>(back) / points.size(), 0.5, 0.01) << "set " << set;
    // The back half is the -x side of the turning frame, whatever the offset.
    for (size_t i = 0; i < points.size(); ++i) {
      // Turns the true position back by the motor angle and keeps the x component, which is
      // negative behind the sensor.
      const double a = stream.truth[i].point[0] * std::cos(points[i].motorAngle) +
                       stream.truth[i].point[1] * std::sin(points[i].motorAngle);
      // Points close to the dividing plane are left out, since there a small sensor offset can put
      // a point on the other side from its beam direction.
      if (std::fabs(a) < 0.2) continue;
      ASSERT_EQ((points[i].flags & kDepthBackHalf) != 0, a < 0) << "set " << set << " point " << i;
    }
  }
}

// Random and cut streams: every byte is read inside the ring and the record,
// and the passes run on whatever comes out.
TEST(LidarDecoder, RandomAndTruncatedStreams) {
  testsupport::LidarSceneOptions options;
  options.revolutions = 2;
  const testsupport::LidarStream stream = testsupport::MakeLidarStream(options);
  // A fixed seed makes each round repeatable. The 40 rounds give ten of each kind of damage.
  std::mt19937 random(11);
  for (int round = 0; round < 40; ++round) {
    Bytes bytes;
    switch (round % 4) {
      case 0:  // noise
        bytes.resize(20000 + random() % 20000);
        for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
        break;
      case 1:  // noise full of headers
        bytes.resize(30000);
        // A header pair every seven bytes gives many overlapping false starts, so the check byte
        // has to reject nearly everything and the search restarts constantly.
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = (i % 7 == 0) ? 0x54 : (i % 7 == 1 ? 0x2C : random());
        break;
      case 2:  // a valid stream cut anywhere
        bytes.assign(stream.bytes.begin(), stream.bytes.begin() + random() % stream.bytes.size());
        break;
      default:  // a valid stream with bytes flipped, dropped and doubled
        bytes = stream.bytes;
        for (int k = 0; k < 300; ++k) {
          const size_t at = random() % bytes.size();
          // The mask is 1 to 255 and never 0, so this edit really changes the byte. Erasing and
          // inserting shift what follows and test finding the framing again.
          if (k % 3 == 0) bytes[at] ^= static_cast<uint8_t>(1 + random() % 255);
          if (k % 3 == 1) bytes.erase(bytes.begin() + at);
          if (k % 3 == 2) bytes.insert(bytes.begin() + at, bytes[at]);
        }
    }
    LidarDecoder decoder;
    LidarExtrinsics e = BuiltInLidarExtrinsics(1 + round % 2);
    // Up to 9.99 rad extra, more than one full turn, so the longitude range below holds only if
    // the result is wrapped.
    e.yaw += (random() % 1000) * 0.01;
    decoder.SetExtrinsics(e);
    std::vector<DepthPoint> points = Decode(decoder, bytes);
    // Each accepted record uses up 49 bytes of its own, so 100 bytes can give at most 2 records
    // and 24 points. A higher count would mean that bytes had been used twice.
    EXPECT_LE(points.size(), bytes.size() / 49 * 12);
    for (const DepthPoint& p : points) {
      ASSERT_TRUE(std::isfinite(p.longitude) && std::isfinite(p.polar) && std::isfinite(p.range));
      ASSERT_GE(p.longitude, -kLidarDecoderPi);
      ASSERT_LT(p.longitude, kLidarDecoderPi);
    }
    // Nothing is asserted about the results; the passes just have to finish on whatever was
    // decoded, including an empty vector when no record was accepted.
    FilterDepthPoints(points);
    MarkOccludedDepthPoints(points, 0, decoder.MeanStep());
    MarkOccludedDepthPoints(points, 1, decoder.MeanStep());
    MarkLegSectorPoints(points);
  }
}

}  // namespace
