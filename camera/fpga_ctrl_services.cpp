/*
 * Sets the system clock from the RTC, measures the USB disk and shows its free space on the
 * storage LED. TorvCheckStorage feeds both the space test and the LED; its zeros after a failure
 * make the disk count as full and the LED red. The LED bits go to the MCU or straight to three
 * GPIO lines depending on stcSpiMode, so that field must be set before the LED is updated.
 */
#include "camera/fpga_ctrl_services.h"

#include <fcntl.h>

#include <ctime>

#include "camera/TorvControlSignals.h"
#include "camera/TorvLog.h"
#include "camera/fpga_ctrl.h"
#include "platform/TorvSys.h"

namespace {
// An MCU that answered the start-up probe answers within a few exchanges; a
// bound keeps a silent one from stopping the caller for good.
constexpr int kMcuAttempts = 1000;
}  // namespace

int TorvGetRtcTime() {
  const int fd = torvsys::Open("/dev/hi_rtc", O_RDWR);
  if (fd < 0) {
    TORV_LOG("open \"/dev/hi_rtc\" error\n");
    return -1;
  }
  TorvRtcTime rtc{};
  const int rc = torvsys::Ioctl(fd, kTorvRtcReadTime, &rtc);
  torvsys::Close(fd);
  struct tm tm {};
  // struct tm counts years from 1900 and months from 0: March 2024 becomes 124 and 2.
  tm.tm_year = static_cast<int>(rtc.year) - 1900;
  tm.tm_mon = static_cast<int>(rtc.month) - 1;
  tm.tm_mday = static_cast<int>(rtc.date);
  tm.tm_hour = static_cast<int>(rtc.hour);
  tm.tm_min = static_cast<int>(rtc.minute);
  tm.tm_sec = static_cast<int>(rtc.second);
  // Lets mktime work out from the time zone whether summer time applies.
  tm.tm_isdst = -1;
  // A failed RTC read takes on mktime's own error value, so one test below covers both.
  const time_t t = rc < 0 ? static_cast<time_t>(-1) : mktime(&tm);
  struct timeval tv {};
  tv.tv_sec = t;
  if (t == static_cast<time_t>(-1) || torvsys::SetWallTime(&tv) != 0) {
    TORV_LOG("HI_RTC_SET_TIME error\n");
    return -1;
  }
  return 0;
}

void TorvCheckStorage(uint64_t* freeKb, uint64_t* totalKb) {
  struct statfs st;
  if (torvsys::StatFs("/mnt/udisk", &st) != 0) {
    TORV_LOG("statfs error\n");
    *freeKb = *totalKb = 0;
    return;
  }
  *freeKb = static_cast<uint64_t>(st.f_bfree) * static_cast<uint64_t>(st.f_bsize) / 1024;
  *totalKb = static_cast<uint64_t>(st.f_blocks) * static_cast<uint64_t>(st.f_bsize) / 1024;
}

bool TorvStorageEnough() {
  uint64_t freeKb = 0, totalKb = 0;
  TorvCheckStorage(&freeKb, &totalKb);
  // 256 MiB; exactly that much is not enough.
  return freeKb > 262144;
}

void TorvUpdateStorageLED(TagControlSignals* ctrlSigs) {
  uint64_t freeKb = 0, totalKb = 0;
  TorvCheckStorage(&freeKb, &totalKb);
  uint8_t b = 0, g = 0, r = 0;
  if (freeKb <= 1310719) r = 1;
  else if (freeKb <= 2621439) r = g = 1;
  else if (freeKb <= 6553599) g = 1;
  else if (freeKb < 13107200) b = g = 1;
  else b = 1;
  ctrlSigs->ledCtrl0B = b;
  ctrlSigs->ledCtrl0G = g;
  ctrlSigs->ledCtrl0R = r;
  if (ctrlSigs->stcSpiMode) {
    for (int i = 0; i < kMcuAttempts; ++i)
      if (TorvStcSpiReadWrite(b, g, r, 0) != 0) return;
    TORV_LOG("TorvStcSpiReadWrite no answer\n");
  } else {
    // Without an MCU the link's three lines carry the LED levels directly.
    TorvGpioSetSpiSs(b);
    TorvGpioSetSpiMosi(g);
    TorvGpioSetSpiSclk(r);
  }
}
