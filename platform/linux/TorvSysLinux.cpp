// The seam on the camera itself: every call is the plain system call and
// paths are used as they are. Built only with TORVAN_HARDWARE=ON.
#include "platform/TorvSys.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace torvsys {

std::string MapPath(const std::string& path) { return path; }

void MonotonicTime(struct timespec* ts) { clock_gettime(CLOCK_MONOTONIC, ts); }

// Splits the time into whole seconds and nanoseconds: 1500000 becomes 1 s and 500000000 ns. When a
// signal cuts the sleep short, nanosleep writes the time still left into ts, so the loop sleeps
// only the remainder instead of starting again.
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

// mmap reports failure as MAP_FAILED, which is not null, so it is turned into null here. The file
// offset must be a multiple of the page size; aligning physAddr is left to the caller.
void* MapPhys(int memFd, uint64_t physAddr, size_t length) {
  void* p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, memFd, static_cast<off_t>(physAddr));
  return p == MAP_FAILED ? nullptr : p;
}

int UnmapPhys(void* addr, size_t length) { return munmap(addr, length); }

uint32_t RegRead(const volatile uint32_t* reg) { return *reg; }
void RegWrite(volatile uint32_t* reg, uint32_t value) { *reg = value; }

int StatFs(const std::string& path, struct statfs* out) { return statfs(path.c_str(), out); }

// Runs argv[0] without a shell, so arguments need no quoting, and returns its exit status (0 to
// 255). Returns -1 for an empty argv, a failed pipe, fork or wait, or a child ended by a signal.
// Standard error is not captured.
int RunCommand(const std::vector<std::string>& argv, std::string* output) {
  if (argv.empty()) return -1;
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int pipeFds[2] = {-1, -1};
  if (output && pipe(pipeFds) != 0) return -1;
  const pid_t child = fork();
  if (child < 0) {
    if (output) {
      close(pipeFds[0]);
      close(pipeFds[1]);
    }
    return -1;
  }
  if (child == 0) {
    if (output) {
      dup2(pipeFds[1], 1);
      close(pipeFds[0]);
      close(pipeFds[1]);
    }
    execvp(args[0], args.data());
    // Reached only when execvp fails. _exit skips the exit handlers and stdio flushing inherited
    // from the parent; 127 is the shell's status for a command it cannot find.
    _exit(127);
  }
  if (output) {
    // Until the parent closes its own write end, read would never report end of file. The output
    // is drained before waitpid because a child that fills the pipe blocks until somebody reads.
    close(pipeFds[1]);
    output->clear();
    char buffer[1024];
    ssize_t n;
    while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
      if (n > 0) output->append(buffer, static_cast<size_t>(n));
    close(pipeFds[0]);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int ServerPort(int server) { return server == 0 ? 8080 : 8081; }

int BindServer(int fd, int server, const char* device) {
  if (device && setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, device, static_cast<socklen_t>(std::strlen(device)) + 1) != 0)
    return -1;
  const int port = ServerPort(server);
  struct sockaddr_in addr;
  std::memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) return -1;
  return port;
}

}  // namespace torvsys
