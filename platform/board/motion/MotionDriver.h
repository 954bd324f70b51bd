// Our motion kit for the MPU-6050 family sensor with its on-chip motion
// processor: the mpu_ and dmp_ operations the camera calls, each returning 0
// on success and a negative value on failure. The kit reaches the sensor only
// through the port it is given (register read and write on address 0x68, a
// millisecond sleep and a log line in the "%s:%d: " form), keeps its own
// state record, and delivers the processor's quaternion stream.
#pragma once

#include <cstdint>

struct MotionKitPort {
  int (*i2cWrite)(uint8_t regAddr, uint8_t dataLen, const uint8_t* data);
  int (*i2cRead)(uint8_t regAddr, uint8_t dataLen, uint8_t* data);
  void (*delayMs)(unsigned long ms);
  void (*log)(const char* function, int line, const char* text);
};

// Sensor bits of mpu_set_sensors / mpu_configure_fifo and of dmp_read_fifo.
constexpr uint8_t INV_X_GYRO = 0x40, INV_Y_GYRO = 0x20, INV_Z_GYRO = 0x10;
constexpr uint8_t INV_XYZ_GYRO = INV_X_GYRO | INV_Y_GYRO | INV_Z_GYRO;
constexpr uint8_t INV_XYZ_ACCEL = 0x08;
constexpr uint16_t INV_WXYZ_QUAT = 0x100;

// Feature bits of dmp_enable_feature.
constexpr uint16_t DMP_FEATURE_TAP = 0x001, DMP_FEATURE_ANDROID_ORIENT = 0x002, DMP_FEATURE_LP_QUAT = 0x004,
                   DMP_FEATURE_PEDOMETER = 0x008, DMP_FEATURE_6X_LP_QUAT = 0x010, DMP_FEATURE_GYRO_CAL = 0x020,
                   DMP_FEATURE_SEND_RAW_ACCEL = 0x040, DMP_FEATURE_SEND_RAW_GYRO = 0x080,
                   DMP_FEATURE_SEND_CAL_GYRO = 0x100;

void motion_set_port(const MotionKitPort& port);

int mpu_init();
int mpu_set_sensors(uint8_t sensors);
int mpu_configure_fifo(uint8_t sensors);
int mpu_set_sample_rate(uint16_t rate);
int mpu_run_self_test(long* gyro, long* accel);  // bits: 0x1 gyro passed, 0x2 accel passed, 0x4 no compass
int mpu_get_gyro_sens(float* sens);               // LSB per degree per second
int mpu_get_accel_sens(uint16_t* sens);           // LSB per g
int mpu_set_dmp_state(uint8_t enable);
int mpu_reset_fifo();

// The processor image (3,062 bytes), written and read back in 16-byte pieces,
// started at 0x0400.
int dmp_load_motion_driver_firmware();
int dmp_set_orientation(uint16_t orient);
int dmp_enable_feature(uint16_t mask);
int dmp_set_fifo_rate(uint16_t rate);
int dmp_set_gyro_bias(const long* bias);
int dmp_set_accel_bias(const long* bias);
// One FIFO packet: gyro and accel raw, the quaternion (Q30), the sensor bits
// present and the number of packets still waiting. Fails when the FIFO holds
// less than a packet, overflowed (it is reset) or the quaternion's norm is
// off (the FIFO is reset).
int dmp_read_fifo(short* gyro, short* accel, long* quat, short* sensors, unsigned char* more);

// The processor image this kit loads.
const uint8_t* dmp_motion_driver_image();
