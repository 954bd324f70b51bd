// Services of the control thread that the HTTP server uses too: system
// time, battery level and the capture list.
#include <dirent.h>
#include <fcntl.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>

#include "camera/TorvControlSignals.h"
#include "camera/TorvLog.h"
#include "camera/fpga_ctrl_services.h"
#include "platform/TorvSys.h"

// Sets the system clock first and the hardware clock second. When the second step fails the result
// is -1, although the system time has already changed.
int TorvSetSysTime(int year, int month, int day, int hour, int minute, int second) {
  struct tm tm {};
  // struct tm counts years from 1900 and months from 0, so March 2024 becomes 124 and 2. The
  // hardware clock below takes the plain numbers.
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // Lets mktime find out whether summer time applies.
  tm.tm_isdst = -1;
  struct timeval tv {};
  tv.tv_sec = mktime(&tm);
  if (tv.tv_sec == static_cast<time_t>(-1) || torvsys::SetWallTime(&tv) != 0) {
    TORV_LOG("HI_RTC_SET_TIME error");
    return -1;
  }
  const int fd = torvsys::Open("/dev/hi_rtc", O_RDWR);
  if (fd < 0) {
    TORV_LOG("open \"/dev/hi_rtc\" error");
    return -1;
  }
  TorvRtcTime rtc{};
  rtc.year = static_cast<unsigned>(year);
  rtc.month = static_cast<unsigned>(month);
  rtc.date = static_cast<unsigned>(day);
  rtc.hour = static_cast<unsigned>(hour);
  rtc.minute = static_cast<unsigned>(minute);
  rtc.second = static_cast<unsigned>(second);
  rtc.weekday = 0;
  const int rc = torvsys::Ioctl(fd, kTorvRtcSetTime, &rtc);
  torvsys::Close(fd);
  if (rc < 0) {
    TORV_LOG("HI_RTC_SET_TIME error");
    return -1;
  }
  return 0;
}

int TorvGetBatteryVoltageVal(const TagControlSignals* c) {
  // The ring starts filled with 127, which would win as the highest value until 64 real samples
  // have replaced it.
  if (c->batVoltageValIdx < 64) return 0;
  int highest = 0;
  for (const uint8_t v : c->batVoltageVal)
    if (v > highest) highest = v;
  return highest;
}

// Joins straight pieces in integer arithmetic: 59 gives 99, 53 gives 82, 52 gives 80 and 30 gives
// 21. Before the ring is full the answer is -1, so that "unknown" differs from an empty battery.
int TorvGetBatteryLevel(const TagControlSignals* c) {
  if (c->batVoltageValIdx < 64) return -1;
  const int v = TorvGetBatteryVoltageVal(c);
  if (v >= 60) return 100;
  if (v >= 53) return (2560 * v - 58052) / 936;
  if (v >= 45) return (2560 * v - 53222) / 996;
  if (v >= 30) return (2560 * v - 56852) / 936;
  if (v >= 14) return (2048 * v - 18889) / 2046;
  return (512 * v + 302) / 1628;
}

namespace {

// The capture list's lock: rebuilt by the control thread, read by requests.
std::mutex& FileListMutex() {
  static std::mutex mutex;
  return mutex;
}

// Takes a length because the file list passes names that still have ".ori" behind them.
bool Hidden(const TagControlSignals* c, const char* name, size_t length) {
  const int count = c->errFileNum < 512 ? c->errFileNum : 512;
  for (int i = 0; i < count; ++i)
    if (std::strlen(c->errFileList[i]) == length && std::memcmp(c->errFileList[i], name, length) == 0) return true;
  return false;
}

}  // namespace

void AddErrFile(TagControlSignals* c, const char* name) {
  const size_t length = std::strlen(name);
  // Names that are too long, already listed or beyond the 512 entries are dropped silently. At
  // most 31 characters fit, which leaves a zero at the end.
  if (length >= 32 || c->errFileNum >= 512 || Hidden(c, name, length)) return;
  std::memset(c->errFileList[c->errFileNum], 0, 32);
  std::memcpy(c->errFileList[c->errFileNum], name, length);
  ++c->errFileNum;
}

std::string TorvFileListNames(const TagControlSignals* c) {
  const std::lock_guard<std::mutex> lock(FileListMutex());
  return std::string(c->fileList + 16, strnlen(c->fileList + 16, sizeof c->fileList - 16));
}

void TorvUpdateFileList(TagControlSignals* c) {
  struct DirCloser {
    void operator()(DIR* d) const { closedir(d); }
  };
  std::unique_ptr<DIR, DirCloser> dir(opendir(torvsys::MapPath("/mnt/udisk/DCIM/").c_str()));
  // Built aside and copied in under the lock: a reader sees the list before
  // or after.
  char list[sizeof c->fileList - 16];
  size_t used = 0;
  bool full = false;
  if (dir) {
    while (const struct dirent* entry = readdir(dir.get())) {
      const char* name = entry->d_name;
      const size_t length = std::strlen(name);
      // Without the extension 19 to 30 characters remain, which leaves room for a user prefix of
      // up to 11. The length test also keeps name + length - 4 inside the string.
      if (length < 23 || length > 34 || std::strcmp(name + length - 4, ".ori") != 0) continue;
      bool plain = true;
      for (size_t i = 0; i < length; ++i)
        if (static_cast<unsigned char>(name[i]) < 0x20 || name[i] == 0x7F) plain = false;
      if (!plain || Hidden(c, name, length - 4)) continue;
      // Counts the name and its CR LF and keeps one byte free for the final zero.
      if (used + length - 4 + 2 >= sizeof list) {
        full = true;
        break;
      }
      std::memcpy(list + used, name, length - 4);
      used += length - 4;
      list[used++] = '\r';
      list[used++] = '\n';
    }
  }
  // If the directory cannot be opened, an empty list replaces the old one.
  list[used] = '\0';
  {
    const std::lock_guard<std::mutex> lock(FileListMutex());
    std::memcpy(c->fileList + 16, list, used + 1);
  }
  if (full) TORV_LOG("file list full");
}
