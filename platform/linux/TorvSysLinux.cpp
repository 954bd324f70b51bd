// The seam on the camera itself: every call is the plain system call and
// paths are used as they are. Built only with TORVAN_HARDWARE=ON.
#include "platform/TorvSys.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace torvsys {

std::string MapPath(const std::string& path) { return path; }

void MonotonicTime(struct timespec* ts) { clock_gettime(CLOCK_MONOTONIC, ts); }

void SleepUs(uint64_t microseconds) {
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(microseconds / 1000000);
  ts.tv_nsec = static_cast<long>(microseconds % 1000000) * 1000;
  while (nanosleep(&ts, &ts) != 0) {
  }
}

int Poll(struct pollfd* fds, nfds_t count, int timeoutMs) { return poll(fds, count, timeoutMs); }

int GetWallTime(struct timeval* tv) { return gettimeofday(tv, nullptr); }
int SetWallTime(const struct timeval* tv) { return settimeofday(tv, nullptr); }

int Open(const std::string& path, int flags) { return open(path.c_str(), flags); }
int Close(int fd) { return close(fd); }
int Ioctl(int fd, unsigned long request, void* arg) { return ioctl(fd, request, arg); }

void* MapPhys(int memFd, uint64_t physAddr, size_t length) {
  void* p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, memFd, static_cast<off_t>(physAddr));
  return p == MAP_FAILED ? nullptr : p;
}

uint32_t RegRead(const volatile uint32_t* reg) { return *reg; }
void RegWrite(volatile uint32_t* reg, uint32_t value) { *reg = value; }

int StatFs(const std::string& path, struct statfs* out) { return statfs(path.c_str(), out); }

}  // namespace torvsys
