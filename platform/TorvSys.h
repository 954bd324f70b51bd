// The camera program's one seam to its board and operating system.
//
// Every hardware and OS effect of the camera program goes through these
// functions: fixed paths, the clocks and sleeps, device nodes and their
// ioctls, physical register mappings and register accesses, file-system
// figures. The default build links the simulated board (platform/board/);
// a hardware build links platform/linux/, where each call is the plain
// system call. Ordinary file reads and writes use stdio on mapped paths; a
// file written over is replaced whole through common/ReplacingFile.h, given
// the mapped path.
#pragma once

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/statfs.h>
#include <sys/time.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

// The RTC device's time record and requests ("/dev/hi_rtc").
struct TorvRtcTime {
  unsigned int year;
  unsigned int month;   // 1..12
  unsigned int date;    // 1..31
  unsigned int hour;
  unsigned int minute;
  unsigned int second;
  unsigned int weekday; // 0..6
};
constexpr unsigned long kTorvRtcReadTime = _IOR('p', 0x09, TorvRtcTime);
constexpr unsigned long kTorvRtcSetTime = _IOW('p', 0x0A, TorvRtcTime);

namespace torvsys {

// A fixed camera path ("/mnt/udisk/DCIM/", "/dev/spidev0.0") as this board
// holds it. A relative name is a file of the program's working folder
// ("/mnt/local").
std::string MapPath(const std::string& path);

// The monotonic clock (CLOCK_MONOTONIC) and sleeps measured on it.
void MonotonicTime(struct timespec* ts);
void SleepUs(uint64_t microseconds);
// poll(2) whose time-out runs on the monotonic clock above.
int Poll(struct pollfd* fds, nfds_t count, int timeoutMs);

// The system's wall clock; setting it never touches the host's clock.
int GetWallTime(struct timeval* tv);
int SetWallTime(const struct timeval* tv);

// Device nodes and files: open(2), close(2), ioctl(2) on mapped paths.
int Open(const std::string& path, int flags);
int Close(int fd);
int Ioctl(int fd, unsigned long request, void* arg);

// Maps `length` bytes of physical memory from `physAddr` (page aligned)
// through an open "/dev/mem" descriptor; null when it cannot be mapped.
void* MapPhys(int memFd, uint64_t physAddr, size_t length);
// Ends a mapping made by MapPhys (the board keeps its memory; a register
// mapping is never unmapped).
int UnmapPhys(void* addr, size_t length);
// One 32-bit register access through a mapping made by MapPhys.
uint32_t RegRead(const volatile uint32_t* reg);
void RegWrite(volatile uint32_t* reg, uint32_t value);

// statfs(2) of a mapped path.
int StatFs(const std::string& path, struct statfs* out);

// Runs a system command: the program (searched on PATH) and its arguments,
// never through a shell. With `output` its standard output is collected.
// Returns the exit status, -1 when it could not be run.
int RunCommand(const std::vector<std::string>& argv, std::string* output = nullptr);

// The port of HTTP server `server` (0 command port, 1 file port): 8080 and
// 8081 on the camera; 0 takes a free one.
int ServerPort(int server);

// Binds the listening socket of HTTP server `server` to network device
// `device` and the port of that server (ServerPort). Returns the port bound,
// -1 on failure with errno set by the failed call.
int BindServer(int fd, int server, const char* device);

}  // namespace torvsys
