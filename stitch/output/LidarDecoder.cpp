/*
 * Turns a raw byte stream into points with a direction and range. PushByte keeps recent bytes in a
 * ring and tests the last 49 after each byte; an accepted record goes to DecodePacket, which finds
 * the motor angle from the encoder table and sends each sample through SampleDirection.
 * MeasureDirection uses that same path for single measurements, so calibration and decoding share
 * one geometry. The pose and encoder table should be set before bytes are fed, because points
 * already decoded are not recomputed.
 */
#include "stitch/output/LidarDecoder.h"

#include <cmath>

#include "stitch/core/LensPose.h"
#include "stitch/core/TrigTables.h"

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 2 * kPi;
constexpr uint8_t kHeaderByte = 0x54;  // "T"
constexpr uint8_t kLengthByte = 0x2C;
constexpr double kHundredthDegree = 0.00017453292519943296;
// One eleventh of a hundredth of a degree, in radians: the span from the
// first to the twelfth sample divided into the eleven steps between them.
constexpr double kStepPerHundredth = 5.050505050505051e-6 * kPi;

// Each entry is the CRC of one single byte, so the checksum needs one lookup a byte. Entry 1
// shifts up to 0x80 and then folds once into 0x4D.
struct Crc8Table {
  uint8_t entries[256];
  Crc8Table() {
    for (int i = 0; i < 256; ++i) {
      uint8_t crc = static_cast<uint8_t>(i);
      for (int bit = 0; bit < 8; ++bit) crc = static_cast<uint8_t>((crc & 0x80) ? (crc << 1) ^ 0x4D : crc << 1);
      entries[i] = crc;
    }
  }
};

const Crc8Table kCrc8;

// Reads low byte first, one byte at a time, so odd offsets such as the encoder's at 47 are fine:
// 0x10, 0x27 gives 10000.
uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

}  // namespace

uint8_t LidarCrc8(const uint8_t* data, int length) {
  uint8_t crc = 0;
  for (int i = 0; i < length; ++i) crc = kCrc8.entries[crc ^ data[i]];
  return crc;
}

EncoderAngleTable BuildEncoderTable(const double yawSteps[10]) {
  double steps[10];
  double sum = 0;
  bool usable = true;
  for (int k = 0; k < 10; ++k) {
    steps[k] = yawSteps ? yawSteps[k] : 0.0;
    if (!std::isfinite(steps[k]) || steps[k] < 0) usable = false;
    sum += steps[k];
  }
  // The negated comparison also catches a NaN sum, and a zero sum must not reach the divisions
  // below.
  if (!usable || !(sum > 0) || !std::isfinite(sum)) {
    for (double& s : steps) s = 1.0;
    sum = 10.0;
  }
  EncoderAngleTable table{};
  for (int k = 0; k <= 10; ++k) table.breakpoints[k] = static_cast<uint16_t>(2560 * k);
  table.angles[0] = 0;
  // The first interval uses step 1 and the last uses step 0. Dividing by the sum makes the ten
  // intervals add up to one full turn.
  for (int k = 1; k <= 9; ++k) table.angles[k] = table.angles[k - 1] - kTwoPi * steps[k] / sum;
  table.angles[10] = table.angles[9] - kTwoPi * steps[0] / sum;
  return table;
}

LidarDecoder::LidarDecoder() : tables_(TrigTables::Instance()), tableRef_(TrigTableRef::First()) {
  SetEncoderTable(BuildEncoderTable(nullptr));
}

// The cached sines and cosines must match the stored pose, so a pose may only be changed through
// here.
void LidarDecoder::SetExtrinsics(const LidarExtrinsics& extrinsics) {
  extrinsics_ = extrinsics;
  tables_->SinCos(extrinsics.yaw, &sinYaw_, &cosYaw_);
  tables_->SinCos(extrinsics.roll, &sinRoll_, &cosRoll_);
  tables_->SinCos(extrinsics.beamAngle, &sinBeam_, &cosBeam_);
  stepSum_ = 0;
  packetCount_ = 0;
}

void LidarDecoder::SetEncoderTable(const EncoderAngleTable& table) { encoderTable_ = table; }

double LidarDecoder::MotorAngle(uint16_t encoder) const {
  const EncoderAngleTable& t = encoderTable_;
  for (int k = 0; k < 10; ++k) {
    // A shared breakpoint falls to the lower interval. With equal steps encoder 1280 gives -pi/10,
    // 25600 gives -2 pi, and anything above falls through to 0.
    if (t.breakpoints[k] <= encoder && encoder <= t.breakpoints[k + 1]) {
      const int span = t.breakpoints[k + 1] - t.breakpoints[k];
      // Equal breakpoints would otherwise divide by zero.
      if (span <= 0) return t.angles[k];
      return t.angles[k] + (t.angles[k + 1] - t.angles[k]) * (encoder - t.breakpoints[k]) / span;
    }
  }
  return 0.0;
}

void LidarDecoder::VectorToDirection(double x, double y, double z, double* longitude, double* polar) const {
  double lon;
  DirectionToSphere(tableRef_, x, y, z, &lon, polar);
  // Longitudes stay below pi: the half-open range of the point list.
  if (lon >= kPi) lon -= kTwoPi;
  *longitude = lon;
}

bool LidarDecoder::PushByte(uint8_t byte) {
  const uint64_t c = received_;
  ring_[c & 0xFF] = byte;
  received_ = c + 1;
  // Requiring 49 new bytes keeps packets from overlapping, and keeps the subtraction below from
  // going under zero early in the stream.
  if (received_ - lastPacketEnd_ < static_cast<uint64_t>(kLidarRecordBytes)) return false;
  const uint64_t first = c + 1 - kLidarRecordBytes;
  if (ring_[first & 0xFF] != kHeaderByte || ring_[(first + 1) & 0xFF] != kLengthByte) return false;
  uint8_t record[kLidarRecordBytes];
  // The record may wrap around the ring's end, so it is copied into a straight array first.
  for (int k = 0; k < kLidarRecordBytes; ++k) record[k] = ring_[(first + k) & 0xFF];
  // The check covers bytes 0 to 45 and not the encoder value behind it. A mismatch leaves the last
  // packet's end unchanged, so the search resumes with the next byte.
  if (LidarCrc8(record, 46) != record[46]) return false;
  lastPacketEnd_ = c + 1;
  DecodePacket(record);
  return true;
}

void LidarDecoder::DecodePacket(const uint8_t* record) {
  LidarPacket& p = packet_;
  p.header = U16(record);
  p.speed = U16(record + 2);
  p.startAngle = U16(record + 4);
  for (int k = 0; k < kLidarPacketSamples; ++k) {
    p.distance[k] = U16(record + 6 + 3 * k);
    p.intensity[k] = record[8 + 3 * k];
  }
  p.endAngle = U16(record + 42);
  p.timestamp = U16(record + 44);
  p.check = record[46];
  p.encoder = U16(record + 47);

  const double motor = MotorAngle(p.encoder);
  // The span is taken modulo a full turn with a non-negative remainder, so a
  // sweep through 0 degrees (end below start) still gives a positive step.
  const int span = ((static_cast<int>(p.endAngle) - static_cast<int>(p.startAngle)) % 36000 + 36000) % 36000;
  // From 35900 to 100 the span is 200 hundredths of a degree, giving steps of about 0.00317
  // radian.
  const double step = span * kStepPerHundredth;
  const uint16_t start = p.startAngle < 36000 ? p.startAngle : static_cast<uint16_t>(p.startAngle - 36000);
  const double startAngle = start * kHundredthDegree;
  stepSum_ += step;
  ++packetCount_;

  double sinMotor, cosMotor;
  tables_->SinCos(motor, &sinMotor, &cosMotor);
  const LidarExtrinsics& e = extrinsics_;
  for (int k = 0; k < kLidarPacketSamples; ++k) {
    DepthPoint& point = points_[k];
    point.motorAngle = motor;
    double sweep = k * step + startAngle;
    if (sweep > kTwoPi) sweep -= kTwoPi;
    point.sweepAngle = sweep;
    point.distance = p.distance[k];
    point.intensity = p.intensity[k];
    point.next = -1;
    // Invalid samples are flagged but still get a direction, so readers must test the flag.
    point.flags = (p.distance[k] == 0 || p.distance[k] == 0xFFFF) ? kDepthInvalid : 0;
    const double theta = sweep + e.sweepOffset;
    // Reduces the angle to one turn, negative values included, for the half test only; the stored
    // sweep angle excludes the offset.
    const double m = theta - kTwoPi * std::floor(theta / kTwoPi);
    if (m >= kPi / 2 && m < 3 * kPi / 2) point.flags |= kDepthBackHalf;

    SampleDirection(sinMotor, cosMotor, theta, p.distance[k] * 0.001, &point.longitude, &point.polar, &point.range);
  }
}

// Builds the beam vector in the sensor frame, applies roll, then yaw and offset, and last the
// motor's turn about z. Adding the offset before that turn makes the sensor centre swing with the
// motor, so the range is measured from the camera centre and can differ from X.
void LidarDecoder::SampleDirection(double sinMotor, double cosMotor, double theta, double X, double* longitude,
                                   double* polar, double* range) const {
  const LidarExtrinsics& e = extrinsics_;
  double sinTheta, cosTheta;
  tables_->SinCos(theta, &sinTheta, &cosTheta);
  const double px = X * sinBeam_ * cosTheta;
  const double py = -X * sinBeam_ * sinTheta;
  const double pz = X * cosBeam_;
  const double q1 = pz * sinRoll_ - py * cosRoll_;
  const double q2 = py * sinRoll_ + pz * cosRoll_;
  const double a = q1 * cosYaw_ - px * sinYaw_ + e.offsetX;
  const double b = px * cosYaw_ + q1 * sinYaw_ + e.offsetY;
  const double z = q2 + e.offsetZ;
  const double x = a * cosMotor - b * sinMotor;
  const double y = a * sinMotor + b * cosMotor;
  VectorToDirection(x, y, z, longitude, polar);
  *range = std::sqrt(x * x + y * y + z * z);
}

void LidarDecoder::MeasureDirection(double motorAngle, double sweepAngle, double X, double* longitude,
                                    double* polar) const {
  double sinMotor, cosMotor, range;
  tables_->SinCos(motorAngle, &sinMotor, &cosMotor);
  // The sweep offset is added here, so callers must pass the angle without it.
  SampleDirection(sinMotor, cosMotor, sweepAngle + extrinsics_.sweepOffset, X, longitude, polar, &range);
}
