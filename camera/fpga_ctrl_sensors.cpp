// The control thread's FPGA users: sensor temperatures, GPS and compass,
// compass calibration; and the sub-image load of the raw dump.
#include <cmath>
#include <mutex>

#include "camera/TorvControlSignals.h"
#include "camera/TorvLoadOrder.h"
#include "camera/TorvLog.h"
#include "camera/TorvStartup.h"
#include "camera/angle_reader.h"
#include "camera/fpga_ctrl.h"
#include "camera/fpga_ctrl_services.h"

namespace {

// Has to match the layer to which the data path is switched, as TorvLoadNew chooses its switching
// from it.
uint8_t g_lastLoadLayer = 0;

void ResetFifos() {
  // The reset is a pulse: the second call releases the FIFOs again.
  TorvSpiSetFifoResetAll(1);
  TorvSpiSetFifoResetAll(0);
}

// Wakes the FPGA for a control-thread sequence; false (logged, back in
// standby) when it does not come up.
bool Awake() {
  if (TorvFpgaAwake() == 0) return true;
  TORV_LOG("TorvFpgaAwake error\n");
  // TorvFpgaAwake leaves the FPGA out of suspend when it fails, so standby is restored here.
  TorvFpgaStandby();
  return false;
}

}  // namespace

std::mutex& TorvFpgaUseLock() {
  // Built at the first call, which C++ makes thread-safe, so it does not depend on the order in
  // which files initialise their globals.
  static std::mutex lock;
  return lock;
}

void TorvSetLastLoadLayer(uint8_t layer) { g_lastLoadLayer = layer; }

// Switches the path only between neighbouring layers. The same layer again, or a jump between 0
// and 2, leaves the path as it is. The wait ends on 0 and on a negative result alike.
int TorvLoadNew(uint8_t layer, uint8_t subImage) {
  while (TorvSpiReadLoadBusy() > 0) TorvSleepMs(1);
  const uint8_t from = g_lastLoadLayer;
  if (from == 0 && layer == 1) {
    TorvSpiSetParalSendOneLayer(0, 0);
    TorvSpiSelectDataSrcOneLayer(1, 0);
  } else if (from == 1 && layer == 2) {
    TorvSpiSetParalSendOneLayer(1, 0);
    TorvSpiSelectDataSrcOneLayer(2, 0);
  } else if (from == 1 && layer == 0) {
    // Going back undoes the forward step in reverse order: first the source of the layer being
    // left, then the sending of the lower one.
    TorvSpiSelectDataSrcOneLayer(1, 1);
    TorvSpiSetParalSendOneLayer(0, 1);
  } else if (from == 2 && layer == 1) {
    TorvSpiSelectDataSrcOneLayer(2, 1);
    TorvSpiSetParalSendOneLayer(1, 1);
  }
  const int rc = TorvSpiCaptureLoadNew(layer, subImage);
  // Recorded even if the command failed, because the path has already been switched by then.
  g_lastLoadLayer = layer;
  return rc;
}

void GetCameraTemperature(TagControlSignals* c) {
  if (TorvSpiWaitReady(1000) != 0) {
    TORV_LOG("TorvSpiWaitReady error\n");
    TorvFpgaStandby();
    return;
  }
  TorvSpiCciWriteAll(0x4D12, 0);
  TorvSleepMs(1);
  TorvSpiCciWriteAll(0x4D12, 1);
  TorvSleepMs(1);
  for (int camera = 0; camera < 25; ++camera) {
    int layer = 0, position = 0;
    TorvCameraPosition(camera, &layer, &position);
    const int reading =
        TorvSpiCciRead(static_cast<uint8_t>(layer), static_cast<uint8_t>(position), 0x4D13, 500);
    // The offset makes a reading of 89 into 25 and one of 64 into 0. A sensor whose read fails
    // keeps its earlier value.
    if (reading >= 0) c->camTemp[camera] = static_cast<int8_t>(reading - 64);
  }
}

// The lock is not recursive, so a caller must not hold it already. It stays held until the FPGA is
// back in standby.
void ReadCameraTemperature(TagControlSignals* c) {
  std::lock_guard<std::mutex> lock(TorvFpgaUseLock());
  if (!Awake()) return;
  ResetFifos();
  if (TorvSpiWaitReady(1000) != 0) {
    TORV_LOG("TorvSpiWaitReady error\n");
    TorvFpgaStandby();
    return;
  }
  TorvSpiCciBatchWriteAll(reg20TableA, kReg20TableASize);
  TorvSpiCciBatchWriteAll(reg20TableB, kReg20TableBSize);
  // Written after both tables, so the sensors start with their settings in place; the 100 ms below
  // give them time before the first reading.
  TorvSpiCciWriteAll(0x0100, 1);
  if (TorvSpiWaitReady(1000) != 0) {
    TORV_LOG("TorvSpiWaitReady error\n");
    TorvFpgaStandby();
    return;
  }
  TorvSleepMs(100);
  GetCameraTemperature(c);
  TorvSpiSetCamResetnAll(0);
  TorvSpiSetCamResetnAll(0);
  TorvFpgaStandby();
}

// The input holds degrees x 10^7 plus minutes x 10^5. 22 degrees 30 minutes is 223000000:
// 220000000 stays and 3000000 x 5 / 3 adds 5000000, giving 225000000. Division and remainder keep
// the sign, so negative positions convert the same way.
int32_t TorvGpsToDegrees(int32_t value) { return (value / 10000000) * 10000000 + (value % 10000000) * 5 / 3; }

// Turns y and z by the second tilt angle, then x and the new z by the first, and takes the angle
// of the levelled vector. The result runs from -18000 to 18000: without tilt, x = 0 and y = 7000
// give 9000. The divisor 7000 is common to all axes and cancels out.
int32_t TorvCompassHeading(int16_t x, int16_t y, int16_t z, int32_t tiltX, int32_t tiltY) {
  const double X = x / 7000.0, Y = y / 7000.0, Z = z / 7000.0;
  const double a = tiltX * 1e-8, b = tiltY * 1e-8;
  const double y1 = Y * std::cos(b) - Z * std::sin(b);
  const double z1 = Y * std::sin(b) + Z * std::cos(b);
  const double x1 = X * std::cos(a) + z1 * std::sin(a);
  return static_cast<int32_t>(std::atan2(y1, x1) / 3.1415926535897 * 180 * 100);
}

int TorvReadGpsCompass(int32_t* longitude, int32_t* latitude, int32_t* compass, uint8_t* gpsState, int tiltReady) {
  uint8_t regs[14];
  // All 14 bytes are collected before an output is written, so a failure halfway leaves the
  // caller's values whole.
  for (int i = 0; i < 14; ++i) {
    const int v = TorvSpiCciRead(0, 0, static_cast<uint16_t>(0xFF00 + i), 500);
    if (v < 0) {
      TORV_LOG("Read GPS error\n");
      return -1;
    }
    regs[i] = static_cast<uint8_t>(v);
  }
  // Lowest byte first: 0x01, 0x02, 0, 0 is 513. The bytes are shifted as unsigned, because the top
  // one may reach the sign bit.
  auto word32 = [&](int at) {
    return static_cast<int32_t>(static_cast<uint32_t>(regs[at]) | static_cast<uint32_t>(regs[at + 1]) << 8 |
                                static_cast<uint32_t>(regs[at + 2]) << 16 | static_cast<uint32_t>(regs[at + 3]) << 24);
  };
  auto word16 = [&](int at) { return static_cast<int16_t>(regs[at] | regs[at + 1] << 8); };
  const int32_t lat = TorvGpsToDegrees(word32(0));
  const int32_t lon = TorvGpsToDegrees(word32(4));
  const int16_t x = word16(8), y = word16(10), z = word16(12);
  int32_t tiltX = 0, tiltY = 0;
  // If the angle read fails, both angles go back to 0 and the heading is computed without
  // compensation, not with half a result.
  if (tiltReady && TorvReadAngle(&tiltX, &tiltY) != 0) tiltX = tiltY = 0;
  const int32_t heading = TorvCompassHeading(x, y, z, tiltX, tiltY);
  *latitude = lat;
  *longitude = lon;
  *compass = heading;
  *gpsState = (lat != 0 || lon != 0) ? 1 : 0;
  TORV_LOG("Read GPS: longitude:%d, latitude:%d, compassValX:%d, compassValY:%d, compassValZ:%d, compassValue:%d\n",
           lon, lat, x, y, z, heading);
  return 0;
}

int TorvGetGpsState(TagControlSignals* c) {
  // Tested before the lock, so a camera without the dongle does not wait for a capture to end.
  if (!(c->usbMode & kTorvUsbSerial)) return -1;
  std::lock_guard<std::mutex> lock(TorvFpgaUseLock());
  if (!Awake()) return -2;
  ResetFifos();
  // A failed read leaves the record alone, and the value returned below is then the state from the
  // last good read.
  TorvReadGpsCompass(&c->longitude, &c->latitude, &c->compassValue, &c->gpsState, c->vertexReady == 1);
  TorvFpgaStandby();
  return c->gpsState;
}

int TorvCompassCalibrate(int start) {
  std::lock_guard<std::mutex> lock(TorvFpgaUseLock());
  if (!Awake()) return -1;
  ResetFifos();
  // Read before the command is sent, but the command goes out whatever the status is. A failed
  // read is nonzero and also ends in -2.
  const int status = TorvSpiCciRead(0, 0, 0xFF00, 500);
  TorvSpiCciWriteOneCamera(0, 0, start ? 0xFF0E : 0xFF0F, 255);
  TorvFpgaStandby();
  return status != 0 ? -2 : 0;
}
