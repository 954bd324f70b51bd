/*
 * Drives a two-wire bus by hand through GPIO registers and reads the tilt of the motion sensor
 * over it. Line levels build bits, bits build bytes, and bytes build the register transfers, which
 * TorvInitAngle hands to the motion kit as its port. TorvInitAngle has to succeed before
 * TorvReadAngle is used, because it installs that port and enables the quaternion output.
 * Transfers, start-up and angle reads share one lock.
 */
#include "camera/angle_reader.h"

#include <cmath>
#include <mutex>

#include "camera/TorvLog.h"
#include "camera/fpga_ctrl.h"
#include "platform/board/motion/MotionDriver.h"

namespace {

// Each data address selects the lines it acts on: its offset is the line mode times four, so 8
// gives 0x20, 16 gives 0x40 and 24 gives 0x60.
constexpr unsigned long kSdaData = 0x12146020;
constexpr unsigned long kSclData = 0x12146040;
constexpr unsigned long kBothData = 0x12146060;
constexpr unsigned long kDirection = 0x12146400;
// The 7-bit address 0x68 shifted left by one, with the lowest bit 0 for a write and 1 for a read.
constexpr uint8_t kWriteAddress = 0xD0, kReadAddress = 0xD1;

// One bus user at a time: a transfer, and a whole start-up or angle read
// (which are several transfers), hold it.
std::recursive_mutex g_i2cMutex;

unsigned long DataAddress(uint8_t mode) {
  return mode == kTorvI2cSda ? kSdaData : mode == kTorvI2cScl ? kSclData : mode == kTorvI2cBoth ? kBothData : 0;
}

void Drive(uint8_t mode, bool high) {
  const unsigned long data = DataAddress(mode);
  if (!data) return;
  uint32_t dir = 0;
  himm(0, kDirection, &dir);
  // Makes the chosen lines outputs and keeps the other direction bits. This is needed on every
  // call, since reading a bit leaves SDA as an input.
  dir |= mode;
  himm(1, kDirection, &dir);
  uint32_t v = high ? 0xFF : 0;
  himm(1, data, &v);
}

void KitLog(const char* function, int line, const char* text) { TorvLogLine(function, line, "%s", text); }

}  // namespace

void TorvI2cLow(uint8_t mode) { Drive(mode, false); }
void TorvI2cHigh(uint8_t mode) { Drive(mode, true); }

uint8_t TorvI2cReadBit() {
  uint32_t dir = 0;
  himm(0, kDirection, &dir);
  dir &= ~static_cast<uint32_t>(kTorvI2cSda);
  himm(1, kDirection, &dir);
  uint32_t v = 0;
  himm(0, kSdaData, &v);
  return v ? 1 : 0;
}

// The volatile counters keep the compiler from removing the empty loops. The wait depends on the
// processor's speed, so the bus clock does too.
void TorvI2cDelay() {
  for (volatile int i = 0; i < 5; ++i)
    for (volatile int j = 0; j < 47; ++j) {
    }
}

// SDA falling while SCL is high marks START. SCL is left low, so that SDA may change for the first
// data bit.
void TorvI2cStartBit() {
  TorvI2cDelay();
  TorvI2cHigh(kTorvI2cBoth);
  TorvI2cDelay();
  TorvI2cLow(kTorvI2cSda);
  TorvI2cDelay();
  TorvI2cDelay();
  TorvI2cLow(kTorvI2cScl);
  TorvI2cDelay();
}

// SDA is pulled low first so that it can rise while SCL is high, which marks STOP and leaves both
// lines high.
void TorvI2cStopBit() {
  TorvI2cDelay();
  TorvI2cLow(kTorvI2cSda);
  TorvI2cDelay();
  TorvI2cDelay();
  TorvI2cHigh(kTorvI2cScl);
  TorvI2cDelay();
  TorvI2cDelay();
  TorvI2cHigh(kTorvI2cSda);
  TorvI2cDelay();
}

namespace {

// One bit out: SDA to the level; D; SCL high; D; D; SCL low; D.
void ClockOut(bool high) {
  if (high) TorvI2cHigh(kTorvI2cSda);
  else TorvI2cLow(kTorvI2cSda);
  TorvI2cDelay();
  TorvI2cHigh(kTorvI2cScl);
  TorvI2cDelay();
  TorvI2cDelay();
  TorvI2cLow(kTorvI2cScl);
  TorvI2cDelay();
}

// One bit in: SDA to input; D; SCL high; D; read SDA; D; SCL low; D.
uint8_t ClockIn() {
  // SDA is released before SCL rises, so the sensor can put its bit on the line for the sample
  // taken in the high phase.
  uint32_t dir = 0;
  himm(0, kDirection, &dir);
  dir &= ~static_cast<uint32_t>(kTorvI2cSda);
  himm(1, kDirection, &dir);
  TorvI2cDelay();
  TorvI2cHigh(kTorvI2cScl);
  TorvI2cDelay();
  const uint8_t bit = TorvI2cReadBit();
  TorvI2cDelay();
  TorvI2cLow(kTorvI2cScl);
  TorvI2cDelay();
  return bit;
}

}  // namespace

void TorvI2cWriteByte(uint8_t data) {
  // The highest bit goes first: 0xD0 leaves as 1, 1, 0, 1, 0, 0, 0, 0.
  for (int bit = 7; bit >= 0; --bit) ClockOut((data >> bit) & 1);
}

uint8_t TorvI2cReadByte() {
  uint8_t data = 0;
  for (int bit = 0; bit < 8; ++bit) data = static_cast<uint8_t>(data << 1 | ClockIn());
  return data;
}

// The sensor acknowledges by pulling SDA low, hence the inversion.
uint8_t TorvI2cReadAck() { return ClockIn() ? 0 : 1; }

void TorvI2cWriteAck(uint8_t finish) { ClockOut(finish != 0); }

// Every failure falls through to the single STOP at the end, so the bus is released whatever the
// result. With dataLen 0 only the address and register bytes are sent.
int TorvI2cWrite(uint8_t regAddr, uint8_t dataLen, const uint8_t* data) {
  std::lock_guard<std::recursive_mutex> lock(g_i2cMutex);
  int rc = 0;
  TorvI2cStartBit();
  TorvI2cWriteByte(kWriteAddress);
  if (!TorvI2cReadAck()) {
    rc = -1;
  } else {
    TorvI2cWriteByte(regAddr);
    if (!TorvI2cReadAck()) {
      rc = -2;
    } else {
      for (int i = 0; i < dataLen; ++i) {
        TorvI2cWriteByte(data[i]);
        if (!TorvI2cReadAck()) {
          rc = -3;
          break;
        }
      }
    }
  }
  TorvI2cStopBit();
  return rc;
}

int TorvI2cRead(uint8_t regAddr, uint8_t dataLen, uint8_t* data) {
  std::lock_guard<std::recursive_mutex> lock(g_i2cMutex);
  TorvI2cStartBit();
  TorvI2cWriteByte(kWriteAddress);
  if (!TorvI2cReadAck()) {
    TorvI2cStopBit();
    return -1;
  }
  TorvI2cWriteByte(regAddr);
  if (!TorvI2cReadAck()) {
    TorvI2cStopBit();
    return -2;
  }
  // The register number is set in a write transfer that is closed with STOP before the read
  // begins. The lock held across both keeps another transfer from changing the register in
  // between. Until the read address is acknowledged, data stays untouched.
  TorvI2cStopBit();
  TorvI2cStartBit();
  TorvI2cWriteByte(kReadAddress);
  if (!TorvI2cReadAck()) {
    TorvI2cStopBit();
    return -3;
  }
  for (int i = 0; i < dataLen; ++i) {
    data[i] = TorvI2cReadByte();
    // The last byte is answered with not-acknowledge, which tells the sensor to stop sending and
    // free SDA for STOP.
    TorvI2cWriteAck(i + 1 == dataLen ? 1 : 0);
  }
  TorvI2cStopBit();
  return 0;
}

void delay_ms(unsigned long ms) { TorvSleepMs(static_cast<uint32_t>(ms)); }

namespace {

// Pushes the self-test biases to the motion processor, only when gyroscope,
// accelerometer and the no-compass bit all passed.
void run_self_test() {
  long gyro[3] = {}, accel[3] = {};
  if (mpu_run_self_test(gyro, accel) != 0x7) return;
  float gyroSens = 0;
  mpu_get_gyro_sens(&gyroSens);
  // The kit's biases are scaled by the current sensitivities before they are set. A failed
  // self-test sets none, and start-up continues without them.
  for (long& g : gyro) g = static_cast<long>(static_cast<float>(g) * gyroSens);
  dmp_set_gyro_bias(gyro);
  uint16_t accelSens = 0;
  mpu_get_accel_sens(&accelSens);
  for (long& a : accel) a *= accelSens;
  dmp_set_accel_bias(accel);
}

}  // namespace

int TorvInitAngle() {
  std::lock_guard<std::recursive_mutex> lock(g_i2cMutex);
  motion_set_port(MotionKitPort{TorvI2cWrite, TorvI2cRead, delay_ms, KitLog});
  // The sensor's axes x and y point opposite to the body's: rows (-1,0,0),
  // (0,-1,0), (0,0,1) give 4 | 5 << 3 | 2 << 6.
  constexpr uint16_t kOrientation = 4 | 5 << 3 | 2 << 6;
  constexpr uint16_t kFeatures = DMP_FEATURE_TAP | DMP_FEATURE_ANDROID_ORIENT | DMP_FEATURE_6X_LP_QUAT |
                                 DMP_FEATURE_GYRO_CAL | DMP_FEATURE_SEND_RAW_ACCEL | DMP_FEATURE_SEND_CAL_GYRO;
  static_assert(kOrientation == 172 && kFeatures == 0x173, "sensor mounting and features");
  if (mpu_init() != 0) {
    TORV_LOG("mpu_init error\n");
    return -1;
  }
  if (mpu_set_sensors(INV_XYZ_GYRO | INV_XYZ_ACCEL) != 0) {
    TORV_LOG("mpu_set_sensor come across error\n");
    return -2;
  }
  if (mpu_configure_fifo(INV_XYZ_GYRO | INV_XYZ_ACCEL) != 0) {
    TORV_LOG("mpu_configure_fifo come across error\n");
    return -3;
  }
  if (mpu_set_sample_rate(100) != 0) {
    TORV_LOG("mpu_set_sample_rate error\n");
    return -4;
  }
  // The firmware image must be loaded before the orientation, features and rate, because these are
  // written into the motion processor's memory that the image fills.
  if (dmp_load_motion_driver_firmware() != 0) {
    TORV_LOG("dmp_load_motion_driver_firmware come across error\n");
    return -5;
  }
  if (dmp_set_orientation(kOrientation) != 0) {
    TORV_LOG("dmp_set_orientation come across error\n");
    return -6;
  }
  if (dmp_enable_feature(kFeatures) != 0) {
    TORV_LOG("dmp_enable_feature come across error\n");
    return -7;
  }
  if (dmp_set_fifo_rate(100) != 0) {
    TORV_LOG("dmp_set_fifo_rate come across error\n");
    return -8;
  }
  run_self_test();
  // The motion processor is switched on last, once its settings and biases are in place.
  if (mpu_set_dmp_state(1) != 0) {
    TORV_LOG("mpu_set_dmp_state come across error\n");
    return -9;
  }
  TorvLogText("TorvInitAngle OK\n");
  return 0;
}

// Dividing by 2^30 turns Q30 into a unit quaternion. With w and x both about 0.7071 and y and z 0,
// the pitch is 0 and the roll is atan2(1, 0), stored as about 157079632. The largest roll, pi,
// gives about 314159265 and still fits 32 bits.
void TorvQuatToAngles(const long* quat, int32_t* vertexX, int32_t* vertexY) {
  const double q0 = static_cast<double>(quat[0]) / 1073741824.0;
  const double q1 = static_cast<double>(quat[1]) / 1073741824.0;
  const double q2 = static_cast<double>(quat[2]) / 1073741824.0;
  const double q3 = static_cast<double>(quat[3]) / 1073741824.0;
  // asin is defined on [-1, 1]; rounding can put the argument just outside.
  double s = 2 * q0 * q2 - 2 * q1 * q3;
  s = s > 1 ? 1 : s < -1 ? -1 : s;
  const double pitch = std::asin(s);
  const double roll = std::atan2(2 * q2 * q3 + 2 * q0 * q1, 1 - 2 * q1 * q1 - 2 * q2 * q2);
  *vertexX = static_cast<int32_t>(pitch * 1e8);
  *vertexY = static_cast<int32_t>(roll * 1e8);
}

int TorvReadAngle(int32_t* vertexX, int32_t* vertexY) {
  std::lock_guard<std::recursive_mutex> lock(g_i2cMutex);
  for (int attempt = 0; attempt < 10; ++attempt) {
    short gyro[3], accel[3], sensors = 0;
    long quat[4];
    unsigned char more = 0;
    if (dmp_read_fifo(gyro, accel, quat, &sensors, &more) == 0) {
      // A successful FIFO read need not contain a quaternion, so quat is used only when its flag
      // is set.
      if (sensors & INV_WXYZ_QUAT) {
        TorvQuatToAngles(quat, vertexX, vertexY);
        return 0;
      }
      TORV_LOG("INV_WXYZ_QUAT error\n");
    }
    // Packets come at 100 Hz, one every 10 ms, so two waits span a period. Ten failed attempts
    // hold the bus lock for at least 50 ms.
    delay_ms(5);
  }
  return -1;
}
