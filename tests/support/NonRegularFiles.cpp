/*
 * Creates directory entries that are awkward to open and read, and runs a call under a time limit
 * without leaving its thread behind. The makers report failure as false; TimedCall frees a reader
 * stuck on a listed FIFO by briefly becoming its writer.
 */
#include "tests/support/NonRegularFiles.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <future>
#include <thread>

namespace testsupport {

bool MakeNonRegularFile(const std::string& path, NonRegularFile kind) {
  switch (kind) {
    case NonRegularFile::kFifo:
      return mkfifo(path.c_str(), 0600) == 0;
    case NonRegularFile::kFolder: {
      std::error_code error;
      return std::filesystem::create_directory(path, error);
    }
    case NonRegularFile::kDevice:
      return symlink("/dev/null", path.c_str()) == 0;
    case NonRegularFile::kSocket: {
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      // The terminating zero has to fit too, so a path as long as the array is refused.
      if (path.size() >= sizeof address.sun_path) return false;
      std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
      const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
      if (fd < 0) return false;
      // The socket's file stays after the socket is closed.
      const bool bound = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
      close(fd);
      return bound;
    }
  }
  return false;
}

bool WriteZeroFilledFile(const std::string& path, uint16_t magic, uint64_t size) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const unsigned char head[2] = {static_cast<unsigned char>(magic & 0xFF), static_cast<unsigned char>(magic >> 8)};
  // ftruncate extends the file with zeros without writing them; a size below 2 would cut into the
  // magic.
  const bool written = write(fd, head, 2) == 2 && ftruncate(fd, static_cast<off_t>(size)) == 0;
  // close stands first so that the descriptor is released even when writing failed.
  return close(fd) == 0 && written;
}

TimedResult TimedCall(const std::function<void()>& call, std::chrono::milliseconds limit,
                      const std::vector<std::string>& fifos) {
  std::packaged_task<void()> task(call);
  std::future<void> done = task.get_future();
  const auto start = std::chrono::steady_clock::now();
  std::thread runner(std::move(task));
  TimedResult result;
  result.inTime = done.wait_for(limit) == std::future_status::ready;
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The limit bounds the measurement, not this loop, which lasts until the call returns. Without a
  // reader the non-blocking open fails at once, so it is tried again every 100 ms.
  while (done.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
    for (const std::string& fifo : fifos) {
      const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) close(fd);
    }
  }
  runner.join();
  // Rethrows what the call threw, after the join because destroying a joinable thread terminates
  // the program.
  done.get();
  return result;
}

}  // namespace testsupport
