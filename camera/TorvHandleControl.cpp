// The control thread and, until the media pipeline is in place, the media
// loop that stands for it.
#include "camera/TorvHandleControl.h"

#include <sys/stat.h>

#include <csignal>
#include <mutex>

#include "camera/TorvLog.h"
#include "camera/TorvStartup.h"
#include "camera/TorvStatusLine.h"
#include "camera/angle_reader.h"
#include "camera/fpga_ctrl.h"
#include "camera/fpga_ctrl_services.h"
#include "platform/TorvSys.h"

namespace {

// A controller that answered the start-up probe answers within a few
// exchanges; the bound keeps a silent one from stopping the thread for good.
constexpr int kMcuAttempts = 1000;
constexpr uint32_t kCountdownMs[8] = {0, 1000, 2000, 5000, 10000, 15000, 20000, 30000};
constexpr uint32_t kShutdownMs[5] = {300000, 600000, 900000, 1200000, 1800000};
constexpr uint32_t kTimeLapseMs[2][7] = {{30000, 45000, 60000, 90000, 120000, 180000, 240000},
                                         {15000, 20000, 30000, 45000, 60000, 90000, 120000}};
// 256 MB in KB; TorvNeedCapture refuses a capture at or below it.
constexpr uint64_t kDiskFullKb = 262144;
constexpr uint32_t kQuitWaitMs = 30000;
constexpr uint32_t kTiltSettleMs = 3000;

// Written by the signal handler and polled by the control loop; volatile sig_atomic_t is a type
// the language lets a handler write.
volatile std::sig_atomic_t g_quitSignal = 0;

// Milliseconds from now until `t`; not positive once `t` has passed (valid
// for times within 24 days of each other, across the clock's wrap).
int32_t Until(uint32_t t) { return static_cast<int32_t>(t - TorvGetTime()); }

uint32_t ClampU(uint32_t v, uint32_t low, uint32_t high) { return v < low ? low : v > high ? high : v; }

// Moves the capture hand-over to its next state: 254 counting down, 255 requested, 0 idle or done,
// 16 disk full, 17 failed. needSave is written first, because the media loop acts on needCapture.
void SetBothFlags(TagControlSignals* c, uint8_t value) {
  c->needSave = value;
  c->needCapture = value;
}

// Battery and storage levels of the status lines, taken when a capture starts.
struct StatusLevels {
  int storage = 0, battery = 0;
};

StatusLevels Levels(const TagControlSignals* c) {
  StatusLevels l;
  if (c->serialFd < 0) return l;
  const int battery = TorvGetBatteryLevel(c);
  l.battery = battery < 0 ? 0 : battery > 99 ? 99 : battery;
  l.storage = TorvStorageLevel();
  return l;
}

// Ends a running time-lapse series from inside its countdown.
void EndTimeLapse(TagControlSignals* c) {
  TorvGpioSetAdEn(1);
  c->needExitTimeLapse = 0;
  // Also ends the series loop in RemoteCapture, which runs while timeLapse is not 0.
  c->timeLapse = 0;
  SetBothFlags(c, 0);
}

void FormatUdisk(TagControlSignals* c) {
  // The disk must be unmounted before mkdosfs rewrites it, and mounted again before DCIM can be
  // made on it.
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

void Quit(TagControlSignals* c) {
  TORV_LOG("Quit");
  // Ends the media loop. The wait below stops early once main has changed needQuit from 1 to
  // another value.
  c->needQuit = 1;
  TorvSleepMs(200);
  TorvGpioSetLedEn0(0);
  TorvGpioSetBuzzerOff(0, 0);
  TorvSleepMs(1000);
  TorvGpioSetLedEn0(1);
  TorvGpioSetBuzzerOff(1, 0);
  const uint32_t start = TorvGetTime();
  while (c->needQuit == 1 && TorvGetTime() - start < kQuitWaitMs) TorvSleepMs(10);
  // main never finished its tear-down: a save may still be under way, and a
  // cut during it would damage the disk.
  if (c->needQuit == 1) torvsys::RunCommand({"sync"});
  torvStcNeedShutdown(c);
}

// Reads the click pattern after a first press was released: countdown index
// and ISO mode.
void ClickPattern(TagControlSignals* c, int* delayIndex, uint8_t* isoMode) {
  *delayIndex = 0;
  *isoMode = 0;
  // A result other than 0 means that no further press came within the window. Two clicks give
  // index 3 (5 s), three give 4 (10 s), four give 6 (20 s).
  if (TorvWaitBtnOut(c, 0, TorvGetTime() + 500) != 0) return;  // one click: hand-held, no countdown
  TorvWaitBtnOut(c, 1, 0);
  *isoMode = 1;
  *delayIndex = 3;
  if (TorvWaitBtnOut(c, 0, TorvGetTime() + 800) != 0) return;
  TorvWaitBtnOut(c, 1, 0);
  *delayIndex = 4;
  if (TorvWaitBtnOut(c, 0, TorvGetTime() + 800) != 0) return;
  TorvWaitBtnOut(c, 1, 0);
  *delayIndex = 6;
}

// A press seen by the main loop. False when the press asked to quit.
bool ButtonPressed(TagControlSignals* c) {
  // Still pressed after 3 s means quit; an earlier release goes on to the click pattern.
  if (TorvWaitBtnOut(c, 1, TorvGetTime() + 3000) == 0) return false;
  if (c->btnSetting >= 2) return true;
  int delayIndex = 0;
  uint8_t isoMode = 0;
  ClickPattern(c, &delayIndex, &isoMode);
  // Setting 0 puts the capture options back to fixed values; setting 1 keeps the stored ones and
  // takes just the countdown from the clicks.
  if (c->btnSetting == 0) {
    c->evCompVal = 0;
    c->strobeMode = 0;
    c->captureMode = 0;
    c->saveRaw = 0;
    c->isoMode = isoMode;
  }
  c->delayMode = static_cast<uint8_t>(delayIndex);
  c->twoHalfIdx = 0;
  TorvNeedCapture(c, TorvGetTime() + kCountdownMs[delayIndex]);
  return true;
}

void RemoteCapture(TagControlSignals* c, uint32_t passTime) {
  TORV_LOG("RemoteCap");
  TorvUnpackRemoteCap(c);
  TorvSaveSetting(c);
  const int index = c->delayMode;
  uint32_t t = 0;
  // Index 0..7 is a countdown, possibly followed by a time-lapse series; 8 takes two captures,
  // marked by twoHalfIdx 1 and 2, each after 2 s.
  if (index < 8) {
    t = TorvGetTime() + kCountdownMs[index];
    c->twoHalfIdx = 0;
  } else {
    t = TorvGetTime() + 2000;
    c->twoHalfIdx = 1;
  }
  c->actionTime = passTime;
  TorvNeedCapture(c, t);
  if (index < 8) {
    while (c->timeLapse != 0) {
      // Adds the interval to the planned time, not to the present, so delays do not add up. If the
      // last capture overran, the next is set 1 s ahead: planned for 115,000 at time 117,000, it
      // moves to 118,000.
      t += TorvTimeLapseMs(c->deviceId, c->timeLapse);
      const uint32_t earliest = TorvGetTime() + 1000;
      if (static_cast<int32_t>(t - earliest) < 0) t = earliest;
      c->actionTime = TorvGetTime();
      TorvNeedCapture(c, t);
    }
  } else if (c->needCapture == 0 && c->needSave == 0) {
    // Reached only when the first capture was saved; a full disk or an error leaves 16 or 17 in
    // the flags.
    c->twoHalfIdx = 2;
    TorvNeedCapture(c, TorvGetTime() + 2000);
  }
}

void WirelessCamInfo(TagControlSignals* c) {
  const int battery = TorvGetBatteryLevel(c);
  const int gps = TorvGetGpsState(c);
  TorvSendStatus(c, TorvStatus::Ready, TorvStorageLevel(), battery < 0 ? 0 : battery > 99 ? 99 : battery,
                 gps == 1 ? 'Y' : 'N');
}

}  // namespace

uint32_t TorvCountdownMs(int delayMode) { return delayMode >= 0 && delayMode < 8 ? kCountdownMs[delayMode] : 0; }
uint32_t TorvShutdownMs(int shutdownMode) {
  return shutdownMode >= 1 && shutdownMode <= 5 ? kShutdownMs[shutdownMode - 1] : 0;
}
uint32_t TorvTimeLapseMs(int deviceId, int timeLapse) {
  if (timeLapse < 1) return 0;
  return kTimeLapseMs[deviceId == 2 ? 0 : 1][timeLapse > 7 ? 6 : timeLapse - 1];
}

int TorvStorageLevel() {
  uint64_t freeKb = 0, totalKb = 0;
  TorvCheckStorage(&freeKb, &totalKb);
  // Below 100 KB the divisor totalKb / 100 would be 0. With 31,000,000 KB in all and 7,750,000
  // free the level is 25.
  if (totalKb < 100) return 0;
  const uint64_t level = freeKb / (totalKb / 100);
  return level > 99 ? 99 : static_cast<int>(level);
}

uint8_t TorvStcGetBtnOut(TagControlSignals* c) {
  if (!c->stcSpiMode) return TorvGpioGetSpiMiso();
  uint8_t reply = 0;
  for (int i = 0; i < kMcuAttempts && reply == 0; ++i)
    reply = TorvStcSpiReadWrite(c->ledCtrl0B, c->ledCtrl0G, c->ledCtrl0R, 0);
  if (reply == 0) return 1;  // no answer: taken as released, no sample
  const uint32_t now = TorvGetTime();
  // Reply bits: 7 button released, 6 not charging, 0..5 voltage sample. 0xAB means released,
  // charging, sample 43.
  c->batCharging = (reply & 0x40) ? 0 : 1;
  // Fills the 64-entry ring with every exchange first, then adds at most about one sample a
  // second, however often the button is polled.
  if (c->batVoltageValIdx < 64 || now - c->batVoltageTime > 1000) {
    c->batVoltageVal[c->batVoltageValIdx % 64] = static_cast<uint8_t>(reply & 0x3F);
    ++c->batVoltageValIdx;
    c->batVoltageTime = now;
  }
  return static_cast<uint8_t>(reply >> 7);
}

uint8_t TorvWaitBtnOut(TagControlSignals* c, uint8_t level, uint32_t deadline) {
  const uint32_t start = TorvGetTime();
  // The unsigned difference stays right when the clock wraps before the deadline; a deadline
  // already past would give a wait of many days.
  const uint32_t period = deadline - start;
  for (;;) {
    uint8_t btn = TorvStcGetBtnOut(c);
    if (btn == level) {
      TorvSleepMs(10);
      btn = TorvStcGetBtnOut(c);
      if (btn == level) return btn;
    }
    if (deadline != 0 && TorvGetTime() - start >= period) return btn;
    TorvSleepMs(1);
  }
}

void torvStcNeedShutdown(TagControlSignals* c) {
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

void TorvUnpackRemoteCap(TagControlSignals* c) {
  // 0x13028801 unpacks to strobe mode 1, delay mode 3, capture mode 2, evCompVal 136 - 128 = 8 and
  // ISO mode 1. The clamp keeps evCompVal within -16..16.
  const uint32_t cmd = c->remoteCapCmd;
  c->strobeMode = static_cast<uint8_t>((cmd >> 28) & 3);
  c->delayMode = static_cast<uint8_t>(ClampU((cmd >> 24) & 15, 0, 8));
  c->captureMode = static_cast<uint8_t>((cmd >> 16) & 7);
  c->evCompVal = static_cast<int8_t>(static_cast<int>(ClampU((cmd >> 8) & 255, 112, 144)) - 128);
  c->isoMode = static_cast<uint8_t>(cmd & 3);
  c->remoteCapCmd = 0;
}

// Runs one capture from countdown to saved file and blocks the control thread throughout.
// TorvGpioSetAdEn(0) at the start is matched by TorvGpioSetAdEn(1) on every way out. The two flags
// tell callers the outcome: both 0 after a save or an ended series, 16 for a full disk, 17 for an
// error.
void TorvNeedCapture(TagControlSignals* c, uint32_t captureTime) {
  TORV_LOG("NeedCapture");
  TorvGpioSetAdEn(0);
  SetBothFlags(c, 254);
  const StatusLevels levels = Levels(c);

  uint64_t freeKb = 0, totalKb = 0;
  TorvCheckStorage(&freeKb, &totalKb);
  if (freeKb <= kDiskFullKb) {
    TorvBlink(6, 0);
    TorvGpioSetAdEn(1);
    // A full disk ends a series too; the error path below leaves timeLapse set, so there the
    // series goes on.
    c->needExitTimeLapse = 0;
    c->timeLapse = 0;
    SetBothFlags(c, 16);
    TorvSendStatus(c, TorvStatus::DiskFull, levels.storage, levels.battery);
    return;
  }

  TorvSendStatus(c, TorvStatus::Capture, levels.storage, levels.battery);
  while (Until(captureTime) > 0) {
    // With more than 2 s left a blink comes about once a second (900 + 100 ms), after that every
    // 200 ms.
    TorvSleepMs(Until(captureTime) > 2000 ? 900 : 100);
    const bool timeLapse = c->timeLapse != 0;
    TorvGpioSetLedEn0(0);
    if (!timeLapse) TorvGpioSetBuzzerOff(0, c->muteMode);
    TorvSleepMs(100);
    TorvGpioSetLedEn0(1);
    TorvGpioSetBuzzerOff(1, c->muteMode);
    if (timeLapse && c->delayMode <= 7) {
      if (TorvStcGetBtnOut(c) == 0) {
        EndTimeLapse(c);
        // Waits for the release, so that the control loop does not take this press as a new
        // capture.
        TorvWaitBtnOut(c, 1, 0);
        TorvSleepMs(2000);
        return;
      }
      if (c->needExitTimeLapse == 255) {
        EndTimeLapse(c);
        TorvSleepMs(2000);
        return;
      }
    }
  }

  TORV_LOG("StartCapture");
  SetBothFlags(c, 255);
  while (c->needCapture == 255) TorvSleepMs(1);

  // 0 means the exposures are done and saving may still go on; any other value falls through to
  // the error path.
  if (c->needCapture == 0) {
    TorvBlink(2, c->muteMode);
    TorvSendStatus(c, TorvStatus::Save, levels.storage, levels.battery);
    bool firstLoad = true;
    while (c->needSave == 255 && (c->needCapture == 0 || c->needCapture == 255)) {
      const uint8_t info = c->rawLoadInfo;
      if (info == 255) {
        TorvSleepMs(1);
        continue;
      }
      // The top two bits and the low six are separate arguments: 0x45 gives 1 and 5.
      TorvLoadNew(static_cast<uint8_t>(ClampU(info >> 6, 0, 2)), static_cast<uint8_t>(ClampU(info & 63, 0, 53)));
      TorvSleepMs(80);
      if (firstLoad) TorvUpdateFileList(c);
      firstLoad = false;
    }
    if (c->needSave == 0 && c->needCapture == 0) {
      TorvBlink(4, c->muteMode);
      TorvGpioSetAdEn(1);
      TorvUpdateStorageLED(c);
      TorvUpdateFileList(c);
      TorvSendStatus(c, TorvStatus::Saved, levels.storage, levels.battery);
      return;
    }
  }
  TORV_LOG("Cap error need_capture:%d  need_save:%d", c->needCapture, c->needSave);
  TorvBlink(8, 0);
  TorvGpioSetAdEn(1);
  SetBothFlags(c, 17);
  TorvSendStatus(c, TorvStatus::Error, levels.storage, levels.battery);
}

// Starts up, then polls about once a millisecond. Request flags are served only while the button
// rests released, one per pass in the order tested, so a remote capture goes before a power-off.
// Captures and formatting run inside the pass and hold up everything else. The loop is left only
// through Quit.
void* TorvHandleControl(void* arg) {
  TagControlSignals* c = static_cast<TagControlSignals*>(arg);
  uint8_t lastBtn = TorvStcGetBtnOut(c);
  if (TorvInitAngle() != 0) c->vertexReady = -1;
  const uint32_t angleStart = TorvGetTime();
  TorvBlink(4, 0);
  TorvUpdateFileList(c);
  c->actionTime = TorvGetTime();

  for (;;) {
    if (g_quitSignal) c->needShutdown = 255;
    if (c->vertexReady == 0) {
      // Readings overwrite each other until 3 s after the start, and the last one stands.
      if (TorvGetTime() - angleStart < kTiltSettleMs) {
        TorvReadAngle(&c->vertexX, &c->vertexY);
      } else {
        c->vertexReady = 1;
        TORV_LOG("vertexReady OK");
      }
    }
    const uint32_t now = TorvGetTime();
    const int battery = TorvGetBatteryVoltageVal(c);
    uint8_t btn = TorvStcGetBtnOut(c);

    if (btn != lastBtn) {
      // A change counts only when it still shows 10 ms later, which filters contact bounce.
      TorvSleepMs(10);
      btn = TorvStcGetBtnOut(c);
      if (btn != lastBtn) {
        c->actionTime = now;
        lastBtn = btn;
        if (btn == 0) {
          if (!ButtonPressed(c)) {
            Quit(c);
            return nullptr;
          }
          lastBtn = 1;  // every branch waited for the release
        }
      }
    } else if (btn == 1) {
      const uint32_t shutdownMs = TorvShutdownMs(c->shutdownMode);
      if (c->remoteCapCmd != 0) {
        RemoteCapture(c, now);
      } else if (c->needReadTemperature) {
        ReadCameraTemperature(c);
        c->needReadTemperature = 0;
      } else if (c->needUpdate == 255) {
        TorvUpdateStorageLED(c);
        TorvUpdateFileList(c);
        c->needUpdate = 0;
      } else if ((battery >= 1 && battery <= 9) || c->needShutdown == 255 ||
                 (shutdownMs != 0 && now - c->actionTime >= shutdownMs)) {
        // A battery value of 1 to 9 leads here, while 0 or less does not.
        Quit(c);
        return nullptr;
      } else if (c->needFormat == 255) {
        FormatUdisk(c);
      } else if (c->needWirelessCamInfo == 255) {
        WirelessCamInfo(c);
        c->needWirelessCamInfo = 0;
      } else if (c->needCompassCalibrate == 1 || c->needCompassCalibrate == 2) {
        // Request 1 passes true, 2 passes false. The outcome, 0 or 255, is neither, so the
        // calibration runs once per request.
        c->needCompassCalibrate = TorvCompassCalibrate(c->needCompassCalibrate == 1) == 0 ? 0 : 255;
      }
    }
    TorvSleepMs(1);
  }
}

void SAMPLE_VENC_HandleSig(int /*signo*/) { g_quitSignal = 1; }

// Stands in for the media pipeline: waits for the quit and, having no
// capture chain yet, answers a capture request with a failed exposure run.
int SAMPLE_VENC_1080P_MJPEG_JPEG(TagControlSignals* c) {
  while (c->needQuit == 0) {
    // 1 is neither 255 nor 0, so TorvNeedCapture stops waiting and takes its error path.
    if (c->needCapture == 255) c->needCapture = 1;
    TorvSleepMs(10);
  }
  return 0;
}
