// The camera's seam on the simulated board.
#include "platform/TorvSys.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/board/Board.h"

namespace torvsys {
namespace {

using board::Board;
using board::DeviceKind;

// Compares the path as the camera names it, before it is mapped into the board folder. *kind is
// set only when the result is true.
bool DeviceForPath(const std::string& path, DeviceKind* kind) {
  if (path == "/dev/mem") *kind = DeviceKind::Mem;
  else if (path == "/dev/spidev0.0") *kind = DeviceKind::Spidev;
  else if (path == "/dev/hi_rtc") *kind = DeviceKind::Rtc;
  else return false;
  return true;
}

// Follows the ioctl convention of 0, or -1 with errno set. Ioctl calls it with the board's lock
// held.
int RtcIoctl(Board& b, unsigned long request, void* arg) {
  TorvRtcTime* t = static_cast<TorvRtcTime*>(arg);
  if (!t) {
    errno = EFAULT;
    return -1;
  }
  if (request == kTorvRtcReadTime) {
    const time_t now = b.Clock().RtcTime();
    struct tm tm;
    // The fields carry local time, and setting the clock converts back with mktime, so both
    // directions use the same time zone. struct tm counts years from 1900 and months from 0, hence
    // the offsets.
    localtime_r(&now, &tm);
    t->year = static_cast<unsigned>(tm.tm_year + 1900);
    t->month = static_cast<unsigned>(tm.tm_mon + 1);
    t->date = static_cast<unsigned>(tm.tm_mday);
    t->hour = static_cast<unsigned>(tm.tm_hour);
    t->minute = static_cast<unsigned>(tm.tm_min);
    t->second = static_cast<unsigned>(tm.tm_sec);
    t->weekday = static_cast<unsigned>(tm.tm_wday);
    return 0;
  }
  if (request == kTorvRtcSetTime) {
    struct tm tm {};
    tm.tm_year = static_cast<int>(t->year) - 1900;
    tm.tm_mon = static_cast<int>(t->month) - 1;
    tm.tm_mday = static_cast<int>(t->date);
    tm.tm_hour = static_cast<int>(t->hour);
    tm.tm_min = static_cast<int>(t->minute);
    tm.tm_sec = static_cast<int>(t->second);
    // Lets mktime work out whether daylight saving applies; the zero from the initialiser would
    // claim that it does not.
    tm.tm_isdst = -1;
    const time_t v = mktime(&tm);
    // mktime normalises fields out of range instead of failing, turning month 13 into January of
    // the next year, so the caller's own month and date are checked as well.
    if (v == static_cast<time_t>(-1) || t->month < 1 || t->month > 12 || t->date < 1 || t->date > 31) {
      errno = EINVAL;
      return -1;
    }
    b.Clock().SetRtcTime(v);
    b.Event("RTC_SET " + std::to_string(static_cast<long long>(v)));
    return 0;
  }
  errno = ENOTTY;
  return -1;
}

}  // namespace

std::string MapPath(const std::string& path) { return Board::Get().MapPath(path); }

// Splits the board's microseconds: 12345678 becomes 12 s and 345678000 ns.
void MonotonicTime(struct timespec* ts) {
  const uint64_t us = Board::Get().Clock().NowUs();
  ts->tv_sec = static_cast<time_t>(us / 1000000);
  ts->tv_nsec = static_cast<long>(us % 1000000) * 1000;
}

void SleepUs(uint64_t microseconds) {
  Board& b = Board::Get();
  // Comes before the clock call, so in step mode it runs while the clock still shows the time
  // before this sleep.
  b.BeforeSleep();
  b.Clock().SleepUs(microseconds);
}

// Takes the time-out in simulated milliseconds and waits the matching host time: at speed 2, 100
// ms become 50000000 ns. A negative time-out waits without limit and needs no scaling.
int Poll(struct pollfd* fds, nfds_t count, int timeoutMs) {
  if (timeoutMs < 0) return ppoll(fds, count, nullptr, nullptr);
  Board& b = Board::Get();
  const int64_t ns = b.Clock().HostNs(timeoutMs);
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(ns / 1000000000);
  ts.tv_nsec = static_cast<long>(ns % 1000000000);
  for (;;) {
    // A fresh copy for each round, so a repeated wait gets the full time again even if the call
    // changes its argument.
    struct timespec left = ts;
    const int rc = ppoll(fds, count, &left, nullptr);
    // Ready descriptors and errors, such as an interrupting signal, go straight back to the
    // caller; only a time-out goes on to the probe.
    if (rc != 0) return rc;
    // A frame still being coded on the host is not late on the board: the
    // wait goes on until it arrives or nothing is coming. One handed over
    // between the end of the wait and the probe arrived in time too: look
    // once more before reporting the time-out.
    if (!b.PollPending(fds, count)) {
      struct timespec none = {0, 0};
      return ppoll(fds, count, &none, nullptr);
    }
  }
}

int GetWallTime(struct timeval* tv) {
  int64_t s = 0, us = 0;
  Board::Get().Clock().WallTime(&s, &us);
  tv->tv_sec = static_cast<time_t>(s);
  tv->tv_usec = static_cast<suseconds_t>(us);
  return 0;
}

// Shifts only the wall clock's base: the monotonic clock and the RTC keep their values, so the RTC
// has to be set separately.
int SetWallTime(const struct timeval* tv) {
  Board& b = Board::Get();
  std::lock_guard<std::recursive_mutex> lock(b.Mutex());
  b.Clock().SetWallTime(tv->tv_sec, tv->tv_usec);
  b.Event("WALL_SET " + std::to_string(static_cast<long long>(tv->tv_sec)));
  return 0;
}

// Opens the mapped file and records what the descriptor stands for, which Ioctl and MapPhys look
// up later. A path that is neither a known device nor has a handler stays unrecorded, and its
// ioctls go to the host.
int Open(const std::string& path, int flags) {
  Board& b = Board::Get();
  // Device nodes are plain files in the board folder: a missing one cannot be opened.
  const int fd = ::open(b.MapPath(path).c_str(), flags | O_CLOEXEC);
  DeviceKind kind;
  if (fd >= 0 && DeviceForPath(path, &kind)) {
    std::lock_guard<std::recursive_mutex> lock(b.Mutex());
    b.AddDevice(fd, kind);
  } else if (fd >= 0) {
    std::lock_guard<std::recursive_mutex> lock(b.Mutex());
    if (b.HasHandler(path)) b.AddHandledDevice(fd, path);
  }
  return fd;
}

int Close(int fd) {
  Board& b = Board::Get();
  {
    std::lock_guard<std::recursive_mutex> lock(b.Mutex());
    // The entry goes before the descriptor is closed. Once closed, the number can be given to
    // another thread's Open, and a late removal would then drop that new entry.
    b.RemoveDevice(fd);
  }
  return ::close(fd);
}

int Ioctl(int fd, unsigned long request, void* arg) {
  Board& b = Board::Get();
  // A unique_lock, because the SPI branch has to release it early; the other branches keep it
  // until they return.
  std::unique_lock<std::recursive_mutex> lock(b.Mutex());
  DeviceKind kind;
  if (!b.DeviceOf(fd, &kind)) return ::ioctl(fd, request, arg);
  switch (kind) {
    case DeviceKind::Spidev: {
      // The result is kept while the lock is held and returned after the link transfer, which does
      // not alter it.
      const int rc = b.Fpga().Ioctl(request, arg, b.NowMs());
      // A load puts its sub-image on the link, outside the board's lock (the
      // SoC's calls take the board's lock under their own).
      board::LinkSubImage image;
      const bool load = b.Fpga().TakeLinkLoad(&image.lens, &image.shutterLines, &image.lineLength, &image.gain);
      lock.unlock();
      if (load) b.SendOverLink(image);
      return rc;
    }
    case DeviceKind::Rtc: return RtcIoctl(b, request, arg);
    case DeviceKind::Other: {
      // The handler runs with the board's lock held. The mutex is recursive, so it may call back
      // into functions that take the lock on the same thread.
      const board::IoctlHandler handler = b.HandlerOf(fd);
      if (handler) return handler(request, arg);
      errno = ENOTTY;
      return -1;
    }
    // The memory device arrives here: it is used through MapPhys and has no ioctls.
    default: errno = ENOTTY; return -1;
  }
}

// Failure is a null pointer with errno set, not mmap's MAP_FAILED. memFd must come from Open on
// "/dev/mem". Access the result through RegRead and RegWrite, which turn the pointer back into a
// physical address for the register model.
void* MapPhys(int memFd, uint64_t physAddr, size_t length) {
  Board& b = Board::Get();
  std::lock_guard<std::recursive_mutex> lock(b.Mutex());
  DeviceKind kind;
  if (!b.DeviceOf(memFd, &kind) || kind != DeviceKind::Mem) {
    errno = ENODEV;
    return nullptr;
  }
  if (b.Settings().memMapFail) {
    errno = ENOMEM;
    return nullptr;
  }
  return b.Registers().Map(physAddr, length);
}

int UnmapPhys(void* addr, size_t /*length*/) {
  uint64_t phys = 0;
  // Only checks that the address belongs to a mapping; the physical address found is not used.
  if (!board::RegisterMap::Resolve(addr, &phys)) {
    errno = EINVAL;
    return -1;
  }
  return 0;  // the board's memory stands for the process's lifetime
}

uint32_t RegRead(const volatile uint32_t* reg) {
  Board& b = Board::Get();
  std::lock_guard<std::recursive_mutex> lock(b.Mutex());
  uint64_t phys = 0;
  if (!board::RegisterMap::Resolve(reg, &phys)) {
    raise(SIGSEGV);  // an access outside every mapping is the fault it would be on the camera
    // Reached only if the signal is ignored or its handler returns.
    return 0;
  }
  return b.Registers().Load(phys);
}

void RegWrite(volatile uint32_t* reg, uint32_t value) {
  Board& b = Board::Get();
  std::lock_guard<std::recursive_mutex> lock(b.Mutex());
  uint64_t phys = 0;
  if (!board::RegisterMap::Resolve(reg, &phys)) {
    raise(SIGSEGV);
    return;
  }
  b.Registers().Store(phys, value);
}

// With both overrides at -1 the host's figures pass through unchanged; setting either one switches
// the whole result to 1,024-byte blocks.
int StatFs(const std::string& path, struct statfs* out) {
  Board& b = Board::Get();
  const int rc = ::statfs(b.MapPath(path).c_str(), out);
  if (rc != 0) return rc;
  const board::BoardSettings& s = b.Settings();
  if (s.storageTotalKb < 0 && s.storageFreeKb < 0) return 0;
  // Overridden figures are given in 1,024-byte blocks, exactly.
  const uint64_t bsize = out->f_bsize > 0 ? static_cast<uint64_t>(out->f_bsize) : 4096;
  // A figure without an override is converted to the new unit: 1000 host blocks of 4096 bytes
  // become 4000.
  out->f_blocks = static_cast<fsblkcnt_t>(s.storageTotalKb >= 0 ? static_cast<uint64_t>(s.storageTotalKb)
                                                                 : out->f_blocks * bsize / 1024);
  out->f_bfree = static_cast<fsblkcnt_t>(s.storageFreeKb >= 0 ? static_cast<uint64_t>(s.storageFreeKb)
                                                               : out->f_bfree * bsize / 1024);
  // Blocks the host reserves for root therefore count as available.
  out->f_bavail = out->f_bfree;
  out->f_bsize = 1024;
  out->f_frsize = 1024;
  return 0;
}

}  // namespace torvsys
