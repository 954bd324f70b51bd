// FPGA start-up, standby and wake sequences, the sensor start-up and the
// opening and closing of the camera's hardware.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "camera/TorvControlSignals.h"
#include "camera/TorvLog.h"
#include "camera/fpga_ctrl.h"
#include "camera/fpga_ctrl_services.h"
#include "platform/TorvSys.h"
#include "stitch/core/OriRecords.h"

void TorvResetMemLinks();         // fpga_ctrl_gpio.cpp
void TorvRestoreSensorTables();   // fpga_reg_tables.cpp

namespace {

constexpr unsigned long kClockResetCtrl = 0x12010040;
constexpr unsigned long kGpio5Dir = 0x12145400;

void WriteReg(unsigned long addr, uint32_t value) { himm(1, addr, &value); }

// Read-modify-write of the group 5 direction register that changes bit 7 alone: 0x01 becomes 0x81
// for output and 0x01 again for input. The pin has two roles: TorvSpiFpgaConf reads it as INIT_B
// and TorvGpioSetFpgaResetn drives it as the reset, so the direction must match the phase.
void SetInitBOutput(bool output) {
  uint32_t v = 0;
  himm(0, kGpio5Dir, &v);
  v = output ? (v | 0x80u) : (v & ~0x80u);
  himm(1, kGpio5Dir, &v);
}

// Reads one identity register of one sensor and logs a wrong answer, twice at most.
void CheckIdentity(uint8_t layer, uint8_t cam, uint16_t reg, int expected) {
  // A mismatch is only logged and nothing is returned, so one wrong sensor does not stop
  // TorvFpgaInit.
  int readReg = TorvSpiCciRead(layer, cam, reg, 500);
  if (readReg == expected) return;
  TORV_LOG("TorvSpiCciRead 0x%04X(0x%02X) error, layIdx = %d, camIdx = %d, readReg = %d\n", reg, expected, layer, cam,
           readReg);
  readReg = TorvSpiCciRead(layer, cam, reg, 500);
  if (readReg == expected) return;
  TORV_LOG("TorvSpiCciRead 0x%04X(0x%02X) error again, layIdx = %d, camIdx = %d, readReg = %d\n", reg, expected, layer,
           cam, readReg);
}

}  // namespace

// Suspend is raised last, after the reset pulse and the sensor resets. The failure paths of the
// start-up end here too, so it must work from a half-finished state.
void TorvFpgaStandby() {
  TorvGpioSetFpgaResetn(0);
  TorvSleepMs(1);
  TorvGpioSetFpgaResetn(1);
  TorvSleepMs(1);
  TorvSpiSetCamResetnAll(0);
  TorvSpiSetCamResetnAll(0);
  TorvSleepMs(1);
  TorvGpioSetFpgaSuspend(1);
}

// Returns the result of the ready wait and does not go back to standby when that fails; the caller
// has to do it.
int TorvFpgaAwake() {
  TorvGpioSetFpgaSuspend(0);
  TorvGpioSetFpgaResetn(0);
  TorvSleepMs(1);
  TorvGpioSetFpgaResetn(1);
  TorvSleepMs(1);
  TorvSpiSetCamResetnAll(1);
  TorvSpiMainDelaySetupAndRunAll(256);
  return TorvSpiWaitReady(500);
}

// The FPGA must be awake. Success leaves it awake with the tables written, while -1 and -3 leave
// it in standby.
int TorvInitAllCameras() {
  if (TorvSpiWaitReady(1000) != 0) {
    TORV_LOG("TorvSpiWaitReady error\n");
    TorvFpgaStandby();
    return -1;
  }
  TorvSpiCciBatchWriteAll(reg28Table, kReg28TableSize);
  TorvSpiCciBatchWriteAll(reg20TableA, kReg20TableASize);
  TorvSpiCciBatchWriteAll(reg20TableB, kReg20TableBSize);
  // Layer 0 gets its own values after the tables, so they stand over whatever the tables put into
  // these two registers.
  TorvSpiCciWriteOneLayer(0, 0x3820, 0x06);
  TorvSpiCciWriteOneLayer(0, 0x3821, 0x46);
  if (TorvSpiWaitReady(1000) != 0) {
    TORV_LOG("TorvSpiWaitReady error\n");
    TorvFpgaStandby();
    return -3;
  }
  return 0;
}

// Ends in standby on success as well as on failure, so each later user has to wake the FPGA first.
int TorvFpgaInit() {
  TorvGpioSetFpgaSuspend(0);
  TorvSleepMs(1);
  WriteReg(kClockResetCtrl, 4);
  SetInitBOutput(false);
  const int rlt = TorvSpiFpgaConf(confData, kTorvConfDataSize);
  // The pin becomes an output again before the result is tested, because TorvFpgaStandby on the
  // error path drives the reset through it.
  SetInitBOutput(true);
  if (rlt != 0) {
    TORV_LOG("TorvSpiFpgaConf error\n");
    TorvFpgaStandby();
    return -1;
  }
  // 20 is 4 + 16: the bit written before the configuration stays set and one more is added.
  WriteReg(kClockResetCtrl, 20);
  TorvSleepMs(100);
  TorvGpioSetFpgaResetn(0);
  TorvSleepMs(1);
  TorvGpioSetFpgaResetn(1);
  TorvSleepMs(5);
  TorvSpiSetCamResetnAll(1);
  TorvSleepMs(1);
  if (TorvSpiWaitReady(500) != 0) {
    TORV_LOG("TorvSpiWaitReady error\n");
    TorvFpgaStandby();
    return -3;
  }
  for (int layer = 2; layer >= 0; --layer) {
    // 9 + 8 + 8 gives the 25 sensors that GetCameraTemperature also walks.
    const int cameras = layer == 0 ? 9 : 8;
    for (int cam = 0; cam < cameras; ++cam) {
      CheckIdentity(static_cast<uint8_t>(layer), static_cast<uint8_t>(cam), 0x300B, 0x88);
      CheckIdentity(static_cast<uint8_t>(layer), static_cast<uint8_t>(cam), 0x300C, 0x65);
    }
  }
  TorvFpgaStandby();
  return 0;
}

void TorvFpgaReInit() {
  TorvGpioSetPowerEn(0);
  TorvSleepMs(200);
  TorvGpioSetPowerEn(1);
  TorvSleepMs(100);
  TorvFpgaInit();
}

// The order matters: the GPIO lines carry the MCU exchange, its answer decides how the LED is
// driven, and the SPI link must be open before the FPGA is configured.
int TorvDeviceOpen(TagControlSignals* ctrlSigs) {
  TorvGetRtcTime();
  TorvGpioInit();

  const uint8_t first = TorvStcSpiReadWrite(1, 1, 1, 0);
  const uint8_t second = TorvStcSpiReadWrite(1, 1, 1, 0);
  TORV_LOG("TorvStcSpiReadWrite:%d\n", second);
  // One plausible answer out of two is enough: 0 then 90 gives 1, 0 then 255 gives 0. 0 is also
  // what the exchange returns for a garbled reply.
  ctrlSigs->stcSpiMode = ((first != 0 && first != 255) || (second != 0 && second != 255)) ? 1 : 0;

  TorvUpdateStorageLED(ctrlSigs);

  const std::string dcim = torvsys::MapPath("/mnt/udisk/DCIM/");
  // mkdir also fails for a directory that exists but cannot be written, so a write-protected disk
  // ends in -1 too.
  if (access(dcim.c_str(), W_OK) != 0 && mkdir(dcim.c_str(), 0777) != 0) {
    TorvBlink(6, 0);
    TORV_LOG("mkdir error\n");
    return -1;
  }

  if (TorvSpiInit() != 0) {
    TORV_LOG("TorvSpiInit error\n");
    return -2;
  }
  if (TorvFpgaInit() != 0) {
    TORV_LOG("TorvFpgaInit error\n");
    return -3;
  }

  // A file shorter than its 25 records counts as missing: captures carry them whole.
  TagCameraConfInfo records[kOriLensCount];
  FILE* f = std::fopen(torvsys::MapPath("CameraConf_800").c_str(), "rb");
  const size_t got = f ? std::fread(records, 1, sizeof records, f) : 0;
  if (f) std::fclose(f);
  if (got != sizeof records) {
    TORV_LOG("Read CameraConf_800 error\n");
    return -4;
  }
  TorvApplyLensTypeTable(records[0].lensType);
  return 0;
}

// Standby runs while the SPI descriptor is still open; closing comes last.
void TorvDeviceClose() {
  TorvFpgaStandby();
  TorvSpiExit();
}

void TorvResetBoardLinks() {
  TorvSpiExit();
  TorvResetMemLinks();
  TorvRestoreSensorTables();
}
