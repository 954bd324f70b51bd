// Decoder of the LiDAR byte stream of a depth capture: finds the sensor's
// 49-byte packets in the stream (header, CRC-8 check byte, distance from the
// previous packet), turns the motor encoder value into a motor angle and each
// of the packet's twelve samples into a DepthPoint seen from the camera centre.
#pragma once

#include <cstdint>

#include "stitch/output/DepthPoint.h"
#include "stitch/output/LidarExtrinsics.h"

class TrigTables;
struct TrigTableRef;

constexpr int kLidarRecordBytes = 49;
constexpr int kLidarPacketSamples = 12;
constexpr int kLidarEncoderTurn = 25600;  // encoder counts of one motor turn

// CRC-8 of the packets: polynomial 0x4D, initial value 0, not reflected, no
// final XOR.
uint8_t LidarCrc8(const uint8_t* data, int length);

// Encoder breakpoints and the motor angles at them.
struct EncoderAngleTable {
  uint16_t breakpoints[11];
  double angles[11];
};

// The table of the ten camera columns: breakpoint k = 2560 k; the angle falls
// from 0 to -2 pi in steps proportional to the column yaw steps Y1..Y9, Y0.
// Steps that are not all finite and non-negative with a positive sum give
// equal steps of 2 pi / 10.
EncoderAngleTable BuildEncoderTable(const double yawSteps[10]);

// One sensor packet as recorded.
struct LidarPacket {
  uint16_t header;
  uint16_t speed;
  uint16_t startAngle;  // hundredths of a degree
  uint16_t distance[kLidarPacketSamples];
  uint8_t intensity[kLidarPacketSamples];
  uint16_t endAngle;  // hundredths of a degree
  uint16_t timestamp;
  uint8_t check;
  uint16_t encoder;
};

class LidarDecoder {
public:
  LidarDecoder();

  // Takes the sensor pose; resets the step statistics.
  void SetExtrinsics(const LidarExtrinsics& extrinsics);
  void SetEncoderTable(const EncoderAngleTable& table);

  // Feeds one byte; true when it completed an accepted packet, whose twelve
  // points Point(0..11) then hold.
  bool PushByte(uint8_t byte);
  const DepthPoint& Point(int k) const { return points_[k]; }
  const LidarPacket& Packet() const { return packet_; }

  // Motor angle of an encoder value: linear within the table's intervals, 0
  // outside them.
  double MotorAngle(uint16_t encoder) const;
  // Direction of a camera-frame vector: longitude in [-pi, pi), polar angle.
  void VectorToDirection(double x, double y, double z, double* longitude, double* polar) const;

  // Direction of a measurement as a decoded sample would get it: the motor
  // angle, the sweep angle before the sweep offset and the distance X in
  // metres.
  void MeasureDirection(double motorAngle, double sweepAngle, double X, double* longitude, double* polar) const;

  // Sum of the per-packet angular steps between neighbouring samples and the
  // number of accepted packets since the extrinsics were set.
  double StepSum() const { return stepSum_; }
  int PacketCount() const { return packetCount_; }
  // StepSum / PacketCount, 0 without packets.
  double MeanStep() const { return packetCount_ > 0 ? stepSum_ / packetCount_ : 0.0; }
  const LidarExtrinsics& Extrinsics() const { return extrinsics_; }

private:
  void DecodePacket(const uint8_t* record);
  // Camera-frame direction and range of distance X along sweep angle theta
  // (sweep offset included) at the given motor angle.
  void SampleDirection(double sinMotor, double cosMotor, double theta, double X, double* longitude, double* polar,
                       double* range) const;

  TrigTables* tables_;
  TrigTableRef* tableRef_;
  LidarExtrinsics extrinsics_{};
  double sinYaw_ = 0, cosYaw_ = 1, sinRoll_ = 0, cosRoll_ = 1, sinBeam_ = 1, cosBeam_ = 0;
  EncoderAngleTable encoderTable_{};
  uint8_t ring_[256] = {};
  uint64_t received_ = 0;
  uint64_t lastPacketEnd_ = 0;
  LidarPacket packet_{};
  DepthPoint points_[kLidarPacketSamples] = {};
  double stepSum_ = 0;
  int packetCount_ = 0;
};
