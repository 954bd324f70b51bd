/*
 * Drives the motion sensor through the callbacks of g_port and remembers in g_kit what was
 * configured. The usual path is motion_set_port, mpu_init, loading the processor image, setting
 * its features and rate, switching it on with mpu_set_dmp_state and then calling dmp_read_fifo
 * repeatedly. The processor settings are refused until the image is loaded, and mpu_init clears
 * the record, so loading must be repeated after it. dmp_read_fifo unpacks a packet according to
 * the recorded features, which therefore have to match what the sensor was told.
 */
#include "platform/board/motion/MotionDriver.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/board/motion/MotionRegisters.h"

namespace {

using namespace motion;

// Starts with null callbacks, so until motion_set_port is called register transfers fail with -1,
// while delays and log lines do nothing.
MotionKitPort g_port{};

// The kit's state record.
struct KitState {
  bool initialised = false;
  uint8_t sensors = 0;
  uint8_t fifoSensors = 0;
  uint16_t sampleRate = 0;
  bool dmpLoaded = false;
  bool dmpOn = false;
  uint16_t features = 0;
  int packetLength = 0;
} g_kit;

void KitLog(const char* function, int line, const char* format, ...) __attribute__((format(printf, 3, 4)));
void KitLog(const char* function, int line, const char* format, ...) {
  if (!g_port.log) return;
  // Longer messages are cut to 255 characters plus the terminator.
  char text[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  g_port.log(function, line, text);
}
#define KIT_LOG(...) KitLog(__func__, __LINE__, __VA_ARGS__)

// A missing callback and any nonzero result from it both become -1.
int Write(uint8_t reg, uint8_t length, const uint8_t* data) {
  return g_port.i2cWrite && g_port.i2cWrite(reg, length, data) == 0 ? 0 : -1;
}
int WriteByte(uint8_t reg, uint8_t value) { return Write(reg, 1, &value); }
int Read(uint8_t reg, uint8_t length, uint8_t* data) {
  return g_port.i2cRead && g_port.i2cRead(reg, length, data) == 0 ? 0 : -1;
}
void Delay(unsigned long ms) {
  if (g_port.delayMs) g_port.delayMs(ms);
}

int WriteMem(uint16_t address, uint8_t length, const uint8_t* data) {
  // High byte first, since the bank register is followed by the start address within the bank:
  // 0x0123 is sent as 0x01, 0x23.
  const uint8_t at[2] = {static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address)};
  if ((address & 0xFF) + length > kDmpBankSize) return -1;  // a piece never crosses a bank
  if (Write(kRegBankSel, 2, at) != 0) return -1;
  return Write(kRegMemRw, length, data);
}

int ReadMem(uint16_t address, uint8_t length, uint8_t* data) {
  const uint8_t at[2] = {static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address)};
  // Same limit as in WriteMem: the sensor advances only the address within a bank, so a longer
  // read would wrap to the bank's start.
  if ((address & 0xFF) + length > kDmpBankSize) return -1;
  if (Write(kRegBankSel, 2, at) != 0) return -1;
  return Read(kRegMemRw, length, data);
}

int WriteWord(uint16_t address, uint16_t value) {
  const uint8_t bytes[2] = {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
  return WriteMem(address, 2, bytes);
}

int WriteLongs(uint16_t address, const long* values) {
  uint8_t bytes[12];
  for (int i = 0; i < 3; ++i) {
    // The unsigned 32-bit form makes the shifts well defined for negative values and drops the
    // upper half of a 64-bit long: -2 is sent as FF FF FF FE.
    const uint32_t v = static_cast<uint32_t>(values[i]);
    bytes[4 * i] = static_cast<uint8_t>(v >> 24);
    bytes[4 * i + 1] = static_cast<uint8_t>(v >> 16);
    bytes[4 * i + 2] = static_cast<uint8_t>(v >> 8);
    bytes[4 * i + 3] = static_cast<uint8_t>(v);
  }
  return WriteMem(address, 12, bytes);
}

// The processor image: generated once, a fixed pseudo-random program body.
struct Image {
  uint8_t bytes[kDmpImageSize];
  Image() {
    // The seed must not be 0, because these xor and shift steps would then yield 0 for ever. A
    // fixed seed gives the same bytes in every run.
    uint32_t x = 0x6050DA7Au;
    for (uint8_t& b : bytes) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      b = static_cast<uint8_t>(x >> 24);
    }
  }
};

const Image& TheImage() {
  static const Image image;
  return image;
}

}  // namespace

void motion_set_port(const MotionKitPort& port) { g_port = port; }

const uint8_t* dmp_motion_driver_image() { return TheImage().bytes; }

int mpu_init() {
  // Clearing the record first also marks the processor as off; otherwise mpu_set_sample_rate below
  // would refuse and mpu_configure_fifo would do nothing.
  g_kit = KitState();
  if (WriteByte(kRegPwrMgmt1, 0x80) != 0) return -1;  // device reset
  // The device needs time to finish its reset before it is woken.
  Delay(100);
  if (WriteByte(kRegPwrMgmt1, 0x00) != 0) return -1;  // wake
  uint8_t who = 0;
  if (Read(kRegWhoAmI, 1, &who) != 0) return -1;
  if (who != kI2cAddress) {
    KIT_LOG("Unknown sensor 0x%02X\n", who);
    return -1;
  }
  if (WriteByte(kRegGyroConfig, 3 << 3) != 0) return -1;   // +-2000 dps
  if (WriteByte(kRegAccelConfig, 0 << 3) != 0) return -1;  // +-2 g
  if (WriteByte(kRegConfig, 3) != 0) return -1;            // 42 Hz low-pass
  if (mpu_set_sample_rate(50) != 0) return -1;
  if (mpu_configure_fifo(0) != 0) return -1;
  g_kit.initialised = true;
  return 0;
}

int mpu_set_sensors(uint8_t sensors) {
  uint8_t standby = 0;
  // A set bit in the standby register switches an axis off, hence the inverted tests.
  // Accelerometer alone (0x08) gives standby 0x07 and clock 0; no sensors at all gives 0x3F and
  // puts the device to sleep with 0x40.
  if (!(sensors & INV_X_GYRO)) standby |= 0x04;
  if (!(sensors & INV_Y_GYRO)) standby |= 0x02;
  if (!(sensors & INV_Z_GYRO)) standby |= 0x01;
  if (!(sensors & INV_XYZ_ACCEL)) standby |= 0x38;
  const uint8_t clock = (sensors & INV_XYZ_GYRO) ? 1 : 0;  // gyro PLL when a gyro runs
  if (WriteByte(kRegPwrMgmt1, sensors ? clock : 0x40) != 0) return -1;
  if (WriteByte(kRegPwrMgmt2, standby) != 0) return -1;
  g_kit.sensors = sensors;
  Delay(50);
  return 0;
}

int mpu_reset_fifo() {
  uint8_t ctrl = 0;
  // Interrupts, FIFO sources and the processor are stopped before the FIFO is cleared, so nothing
  // refills it halfway.
  if (WriteByte(kRegIntEnable, 0) != 0 || WriteByte(kRegFifoEnable, 0) != 0 || WriteByte(kRegUserCtrl, 0) != 0)
    return -1;
  if (g_kit.dmpOn) {
    if (WriteByte(kRegUserCtrl, kUserCtrlFifoRst | kUserCtrlDmpRst) != 0) return -1;
    Delay(50);
    // In this mode the processor fills the FIFO itself, so the direct sensor sources stay
    // disabled.
    ctrl = kUserCtrlDmpEn | kUserCtrlFifoEn;
  } else {
    if (WriteByte(kRegUserCtrl, kUserCtrlFifoRst) != 0) return -1;
    ctrl = g_kit.fifoSensors ? kUserCtrlFifoEn : 0;
  }
  if (WriteByte(kRegUserCtrl, ctrl) != 0) return -1;
  return g_kit.dmpOn ? 0 : WriteByte(kRegFifoEnable, g_kit.fifoSensors);
}

int mpu_configure_fifo(uint8_t sensors) {
  // Reports success without changing anything, since the processor owns the FIFO while it runs.
  if (g_kit.dmpOn) return 0;
  g_kit.fifoSensors = static_cast<uint8_t>(sensors & (INV_XYZ_GYRO | INV_XYZ_ACCEL));
  return mpu_reset_fifo();
}

int mpu_set_sample_rate(uint16_t rate) {
  if (g_kit.dmpOn) return -1;
  // The lower limit keeps the divider within a byte: 1000 / 4 - 1 = 249.
  if (rate < 4) rate = 4;
  if (rate > 1000) rate = 1000;
  if (WriteByte(kRegSampleRateDiv, static_cast<uint8_t>(1000 / rate - 1)) != 0) return -1;
  // Records the rate really reached: a request for 300 gives 1000 / 300 = 3, divider 2 and a rate
  // of 333.
  g_kit.sampleRate = static_cast<uint16_t>(1000 / (1000 / rate));
  return 0;
}

// The value holds for the range mpu_init sets; changing that range means changing this figure and
// the divisor in mpu_run_self_test.
int mpu_get_gyro_sens(float* sens) {
  *sens = 16.4f;  // +-2000 dps
  return 0;
}

int mpu_get_accel_sens(uint16_t* sens) {
  *sens = 16384;  // +-2 g
  return 0;
}

int mpu_run_self_test(long* gyro, long* accel) {
  // The sensor at rest: the mean of a few samples is the bias, in degrees
  // per second and g as 16.16 fixed point; it passes when the gyroscope bias
  // stays below 20 dps and gravity reads 1 g +- 0.3 on z.
  constexpr int kSamples = 8;
  long sum[6] = {};
  for (int i = 0; i < kSamples; ++i) {
    uint8_t raw[14];
    // A failed read returns the compass bit alone, so neither sensor counts as passed, and leaves
    // both bias arrays unwritten.
    if (Read(kRegAccelOut, sizeof raw, raw) != 0) return 0x4;
    for (int axis = 0; axis < 3; ++axis) {
      sum[axis] += static_cast<int16_t>(raw[2 * axis] << 8 | raw[2 * axis + 1]);
      // Gyroscope data starts at byte 8, because bytes 6 and 7 between the two groups hold the
      // temperature.
      sum[3 + axis] += static_cast<int16_t>(raw[8 + 2 * axis] << 8 | raw[9 + 2 * axis]);
    }
    Delay(5);
  }
  int result = 0x4;  // no compass on this sensor
  bool gyroOk = true, accelOk = true;
  for (int axis = 0; axis < 3; ++axis) {
    // A mean of 16384 counts is 1 g and becomes 65536.
    accel[axis] = static_cast<long>(static_cast<double>(sum[axis]) / kSamples / 16384.0 * 65536.0);
    gyro[axis] = static_cast<long>(static_cast<double>(sum[3 + axis]) / kSamples / 16.4 * 65536.0);
    if (gyro[axis] > 20L * 65536 || gyro[axis] < -20L * 65536) gyroOk = false;
  }
  const long gravity = 65536;
  // Tested while gravity is still included: accepted values run from 45875 to 85196. The x and y
  // axes are not checked.
  if (accel[2] < gravity * 7 / 10 || accel[2] > gravity * 13 / 10) accelOk = false;
  accel[2] -= gravity;  // the bias is what remains beside gravity
  if (gyroOk) result |= 0x1;
  if (accelOk) result |= 0x2;
  return result;
}

int mpu_set_dmp_state(uint8_t enable) {
  if (enable) {
    if (!g_kit.dmpLoaded) return -1;
    if (WriteByte(kRegFifoEnable, 0) != 0) return -1;
    // Set before the reset, because mpu_reset_fifo chooses between processor and plain sensor mode
    // by this flag.
    g_kit.dmpOn = true;
    return mpu_reset_fifo();
  }
  g_kit.dmpOn = false;
  return mpu_reset_fifo();
}

int dmp_load_motion_driver_firmware() {
  const uint8_t* image = TheImage().bytes;
  for (int at = 0; at < kDmpImageSize; at += kDmpLoadChunk) {
    // The last piece is shorter: 191 pieces of 16 bytes cover 3056 of the 3062, leaving 6.
    const uint8_t length = static_cast<uint8_t>(kDmpImageSize - at < kDmpLoadChunk ? kDmpImageSize - at : kDmpLoadChunk);
    uint8_t back[kDmpLoadChunk];
    if (WriteMem(static_cast<uint16_t>(at), length, image + at) != 0) return -1;
    if (ReadMem(static_cast<uint16_t>(at), length, back) != 0) return -1;
    // Each piece is read back at once, so a bad transfer stops the load at the address where it
    // happened.
    if (std::memcmp(back, image + at, length) != 0) {
      KIT_LOG("Firmware compare failed at 0x%04X\n", at);
      return -1;
    }
  }
  const uint8_t start[2] = {static_cast<uint8_t>(kProgramStart >> 8), static_cast<uint8_t>(kProgramStart)};
  if (Write(kRegPrgmStart, 2, start) != 0) return -1;
  // Set last, so a load that fails on the first attempt leaves the processor settings and start
  // refused.
  g_kit.dmpLoaded = true;
  return 0;
}

int dmp_set_orientation(uint16_t orient) {
  if (!g_kit.dmpLoaded) return -1;
  return WriteWord(kDmpCfgOrientation, orient);
}

int dmp_enable_feature(uint16_t mask) {
  if (!g_kit.dmpLoaded) return -1;
  if (WriteWord(kDmpCfgFeatures, mask) != 0) return -1;
  // Updated only after the sensor accepted the mask, because dmp_read_fifo relies on both fields
  // to cut up packets. The mask replaces the previous one and is not added to it.
  g_kit.features = mask;
  g_kit.packetLength = PacketLength(mask);
  return 0;
}

int dmp_set_fifo_rate(uint16_t rate) {
  if (!g_kit.dmpLoaded || rate == 0 || rate > kDmpBaseRateHz) return -1;
  // The division rounds down, so a rate that does not divide the base rate evenly yields a faster
  // one than requested. Asking for the base rate itself gives divider 0.
  return WriteWord(kDmpCfgFifoRateDiv, static_cast<uint16_t>(kDmpBaseRateHz / rate - 1));
}

int dmp_set_gyro_bias(const long* bias) { return g_kit.dmpLoaded ? WriteLongs(kDmpCfgGyroBias, bias) : -1; }
int dmp_set_accel_bias(const long* bias) { return g_kit.dmpLoaded ? WriteLongs(kDmpCfgAccelBias, bias) : -1; }

int dmp_read_fifo(short* gyro, short* accel, long* quat, short* sensors, unsigned char* more) {
  *sensors = 0;
  *more = 0;
  // The two outputs above are cleared before this, so they are defined even on failure; gyro,
  // accel and quat are written only when their feature is enabled.
  const int length = g_kit.packetLength;
  if (!g_kit.dmpOn || length <= 0) return -1;
  uint8_t count[2];
  if (Read(kRegFifoCount, 2, count) != 0) return -1;
  const int waiting = count[0] << 8 | count[1];
  if (waiting < length) return -1;
  // The overflow flag costs another bus read, so it is fetched only when the FIFO is more than
  // half full, as it must be after an overflow.
  if (waiting > kFifoSize / 2) {
    uint8_t status = 0;
    if (Read(kRegIntStatus, 1, &status) != 0) return -1;
    if (status & kIntStatusFifoOverflow) {
      // After an overflow the packet boundaries can no longer be trusted, so the whole FIFO is
      // dropped; -2 tells this case from other failures.
      mpu_reset_fifo();
      return -2;
    }
  }
  uint8_t packet[64];
  // The whole packet is taken, including bytes not unpacked below, so the next read starts on a
  // boundary. With 70 bytes waiting and 32 per packet, 70 / 32 - 1 = 1 packet remains.
  if (Read(kRegFifoRw, static_cast<uint8_t>(length), packet) != 0) return -1;
  *more = static_cast<unsigned char>(waiting / length - 1);
  int at = 0;
  if (g_kit.features & (DMP_FEATURE_LP_QUAT | DMP_FEATURE_6X_LP_QUAT)) {
    for (int i = 0; i < 4; ++i)
      quat[i] = static_cast<int32_t>(static_cast<uint32_t>(packet[4 * i]) << 24 | packet[4 * i + 1] << 16 |
                                     packet[4 * i + 2] << 8 | packet[4 * i + 3]);
    // Later fields move with the enabled features: without a quaternion the next one starts at
    // byte 0.
    at = 16;
    // The quaternion's squared norm on the upper 16 bits of each part must
    // lie near 1.0 (2^28); else the stream is out of step.
    long long norm = 0;
    for (int i = 0; i < 4; ++i) {
      // A part equal to 1.0 is 0x40000000; its upper half is 16384, whose square is 2^28. The
      // limits allow a sixteenth either way.
      const long long q = quat[i] >> 16;
      norm += q * q;
    }
    if (norm < 0x0F000000LL || norm > 0x11000000LL) {
      // Dropping the stream lets the next packet start aligned. quat already holds the rejected
      // values here, while the sensor bits are still 0.
      mpu_reset_fifo();
      return -1;
    }
    *sensors |= static_cast<short>(INV_WXYZ_QUAT);
  }
  if (g_kit.features & DMP_FEATURE_SEND_RAW_ACCEL) {
    for (int i = 0; i < 3; ++i) accel[i] = static_cast<short>(packet[at + 2 * i] << 8 | packet[at + 2 * i + 1]);
    at += 6;
    *sensors |= INV_XYZ_ACCEL;
  }
  // Raw and calibrated gyro share one six-byte field, so enabling both still reads a single set of
  // three values.
  if (g_kit.features & (DMP_FEATURE_SEND_RAW_GYRO | DMP_FEATURE_SEND_CAL_GYRO)) {
    for (int i = 0; i < 3; ++i) gyro[i] = static_cast<short>(packet[at + 2 * i] << 8 | packet[at + 2 * i + 1]);
    at += 6;
    *sensors |= INV_XYZ_GYRO;
  }
  return 0;  // the gesture word is read with the packet and ignored: no callbacks
}
