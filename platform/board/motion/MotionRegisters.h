// Register numbers of the six-axis motion sensor (MPU-6050 family, I2C
// address 0x68) and the layout our motion kit gives the motion processor's
// memory. The kit (MotionDriver) writes them; the board's sensor model reads
// them back.
#pragma once

#include <cstdint>

namespace motion {

constexpr uint8_t kI2cAddress = 0x68;

// Registers.
constexpr uint8_t kRegSampleRateDiv = 0x19;  // sample rate = 1 kHz / (1 + value)
constexpr uint8_t kRegConfig = 0x1A;         // low-pass filter
constexpr uint8_t kRegGyroConfig = 0x1B;     // full scale in bits 4..3
constexpr uint8_t kRegAccelConfig = 0x1C;    // full scale in bits 4..3
constexpr uint8_t kRegFifoEnable = 0x23;     // sensors written to the FIFO
constexpr uint8_t kRegIntEnable = 0x38;
constexpr uint8_t kRegIntStatus = 0x3A;      // bit 4: FIFO overflow
constexpr uint8_t kRegAccelOut = 0x3B;       // accel x, y, z, temperature, gyro x, y, z: 14 bytes big-endian
constexpr uint8_t kRegGyroOut = 0x43;
constexpr uint8_t kRegUserCtrl = 0x6A;       // bit 7 motion processor on, 6 FIFO on, 3 processor reset, 2 FIFO reset
constexpr uint8_t kRegPwrMgmt1 = 0x6B;       // bit 7 device reset, bit 6 sleep, bits 2..0 clock
constexpr uint8_t kRegPwrMgmt2 = 0x6C;       // standby bits of the six axes
constexpr uint8_t kRegBankSel = 0x6D;        // motion-processor memory bank
constexpr uint8_t kRegMemStartAddr = 0x6E;   // address within the bank
constexpr uint8_t kRegMemRw = 0x6F;          // memory byte at bank:address, address increments
constexpr uint8_t kRegPrgmStart = 0x70;      // program start address, 2 bytes big-endian
constexpr uint8_t kRegFifoCount = 0x72;      // bytes in the FIFO, 2 bytes big-endian
constexpr uint8_t kRegFifoRw = 0x74;         // next FIFO byte
constexpr uint8_t kRegWhoAmI = 0x75;         // answers 0x68

constexpr uint8_t kUserCtrlDmpEn = 0x80, kUserCtrlFifoEn = 0x40, kUserCtrlDmpRst = 0x08, kUserCtrlFifoRst = 0x04;
constexpr uint8_t kIntStatusFifoOverflow = 0x10;
constexpr int kFifoSize = 1024;

// Motion-processor memory: 4,096 bytes in banks of 256. The processor image
// (3,062 bytes) is loaded from address 0 and started at kProgramStart.
constexpr int kDmpMemorySize = 4096;
constexpr int kDmpBankSize = 256;
constexpr int kDmpImageSize = 3062;
constexpr int kDmpLoadChunk = 16;
constexpr uint16_t kProgramStart = 0x0400;
// Configuration words behind the image, each big-endian.
constexpr uint16_t kDmpCfgOrientation = 0x0C00;  // 2 bytes: orientation scalar
constexpr uint16_t kDmpCfgFeatures = 0x0C02;     // 2 bytes: feature mask
constexpr uint16_t kDmpCfgFifoRateDiv = 0x0C04;  // 2 bytes: packet rate = 200 Hz / (1 + value)
constexpr uint16_t kDmpCfgGyroBias = 0x0C08;     // 3 x 4 bytes
constexpr uint16_t kDmpCfgAccelBias = 0x0C14;    // 3 x 4 bytes
constexpr int kDmpBaseRateHz = 200;

// FIFO packet of the motion processor with the features below: quaternion
// (w, x, y, z as 4-byte Q30), raw accelerometer (3 x 2), gyroscope (3 x 2),
// gesture word (4); all big-endian.
constexpr uint16_t kFeatureTap = 0x001, kFeatureOrientGesture = 0x002, kFeatureLpQuat = 0x004,
                   kFeature6xLpQuat = 0x010, kFeatureGyroCal = 0x020, kFeatureSendRawAccel = 0x040,
                   kFeatureSendRawGyro = 0x080, kFeatureSendCalGyro = 0x100;

// Bytes of one FIFO packet for a feature mask.
inline int PacketLength(uint16_t features) {
  int length = 0;
  if (features & (kFeatureLpQuat | kFeature6xLpQuat)) length += 16;
  if (features & kFeatureSendRawAccel) length += 6;
  if (features & (kFeatureSendRawGyro | kFeatureSendCalGyro)) length += 6;
  if (features & (kFeatureTap | kFeatureOrientGesture)) length += 4;
  return length;
}

}  // namespace motion
