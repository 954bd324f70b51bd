// Placeholder control thread and media loop (see TorvHandleControl.h).
#include "camera/TorvHandleControl.h"

#include <sys/stat.h>

#include "camera/TorvLog.h"
#include "camera/TorvStartup.h"
#include "camera/fpga_ctrl.h"
#include "camera/fpga_ctrl_services.h"
#include "platform/TorvSys.h"

namespace {

constexpr int kMcuAttempts = 1000;

long Clamp(long v, long low, long high) { return v < low ? low : v > high ? high : v; }

void TakeRemoteCapture(TagControlSignals* c) {
  const uint32_t cmd = c->remoteCapCmd;
  TORV_LOG("RemoteCap");
  c->strobeMode = static_cast<uint8_t>((cmd >> 28) & 3);
  c->delayMode = static_cast<uint8_t>(Clamp((cmd >> 24) & 15, 0, 8));
  c->captureMode = static_cast<uint8_t>((cmd >> 16) & 7);
  c->evCompVal = static_cast<int8_t>(Clamp((cmd >> 8) & 255, 112, 144) - 128);
  c->isoMode = static_cast<uint8_t>(cmd & 3);
  c->remoteCapCmd = 0;
  TorvSaveSetting(c);
  c->actionTime = TorvGetTime();
}

void FormatUdisk(TagControlSignals* c) {
  torvsys::RunCommand({"umount", "/mnt/udisk"});
  TorvSleepMs(100);
  torvsys::RunCommand({"mkdosfs", "-F", "32", "/dev/sda1"});
  TorvSleepMs(200);
  torvsys::RunCommand({"mount", "-t", "vfat", "/dev/sda1", "/mnt/udisk"});
  TorvGpioSetLedEn0(0);
  TorvGpioSetBuzzerOff(0, 0);
  TorvSleepMs(500);
  mkdir(torvsys::MapPath("/mnt/udisk/DCIM/").c_str(), 0777);
  TorvGpioSetLedEn0(1);
  TorvGpioSetBuzzerOff(1, 0);
  c->needUpdate = 255;
  c->needFormat = 0;
}

void PowerOff(TagControlSignals* c) {
  TorvGpioSetLedEn0(0);
  if (c->stcSpiMode) {
    for (int i = 0; i < kMcuAttempts; ++i)
      if (TorvStcSpiReadWrite(0, 0, 0, 1) != 0) return;
    TORV_LOG("TorvStcSpiReadWrite no answer");
  } else {
    TorvGpioSetSpiSs(0);
    TorvGpioSetSpiMosi(0);
    TorvGpioSetSpiSclk(0);
  }
}

void Quit(TagControlSignals* c) {
  TORV_LOG("Quit");
  c->needQuit = 1;
  TorvSleepMs(200);
  TorvGpioSetLedEn0(0);
  TorvGpioSetBuzzerOff(0, 0);
  TorvSleepMs(1000);
  TorvGpioSetLedEn0(1);
  TorvGpioSetBuzzerOff(1, 0);
  const uint32_t start = TorvGetTime();
  while (c->needQuit == 1 && TorvGetTime() - start < 30000) TorvSleepMs(10);
  PowerOff(c);
}

}  // namespace

void* TorvHandleControl(void* arg) {
  TagControlSignals* c = static_cast<TagControlSignals*>(arg);
  TorvUpdateFileList(c);
  c->actionTime = TorvGetTime();
  for (;;) {
    if (c->remoteCapCmd != 0) TakeRemoteCapture(c);
    if (c->needReadTemperature) c->needReadTemperature = 0;
    if (c->needUpdate == 255) {
      TorvUpdateStorageLED(c);
      TorvUpdateFileList(c);
      c->needUpdate = 0;
    }
    if (c->needShutdown == 255) {
      Quit(c);
      return nullptr;
    }
    if (c->needFormat == 255) FormatUdisk(c);
    if (c->needWirelessCamInfo == 255) c->needWirelessCamInfo = 0;
    if (c->needCompassCalibrate == 1 || c->needCompassCalibrate == 2) c->needCompassCalibrate = 255;
    TorvSleepMs(5);
  }
}
