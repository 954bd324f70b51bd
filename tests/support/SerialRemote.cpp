/*
 * Plays the far end of a serial line over a pseudo-terminal. Attach comes first: it opens the
 * master and slave descriptors and publishes the slave under the board folder. Send, Read and
 * Drain then move bytes through the master alone, and the destructor closes whichever descriptors
 * were opened, also after an Attach that stopped halfway.
 */
#include "tests/support/SerialRemote.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>

namespace testsupport {

SerialRemote::~SerialRemote() {
  if (slave_ >= 0) close(slave_);
  if (master_ >= 0) close(master_);
}

bool SerialRemote::Attach(const std::string& boardFolder) {
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return false;
  const char* name = ptsname(master_);
  if (!name) return false;
  const std::string slavePath = name;
  slave_ = open(slavePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave_ < 0) return false;
  struct termios t;
  if (tcgetattr(slave_, &t) != 0) return false;
  cfmakeraw(&t);
  if (tcsetattr(slave_, TCSANOW, &t) != 0) return false;
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path link = fs::path(boardFolder) / "dev" / "ttyUSB0";
  fs::create_directories(link.parent_path(), ec);
  fs::remove(link, ec);
  fs::create_symlink(slavePath, link, ec);
  // The filesystem calls reset ec, so this is the symlink's result alone: a missing old link is no
  // error, and a folder that could not be made shows up as a failed link.
  return !ec;
}

bool SerialRemote::Send(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(master_, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool SerialRemote::Read(std::string* out, size_t size, int timeoutMs) {
  out->clear();
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (out->size() < size) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    struct pollfd p = {master_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char c[64];
    // Takes no more than is still wanted, so later bytes wait in the terminal: with 10 of 19 bytes
    // read, at most 9.
    const ssize_t n = read(master_, c, std::min(sizeof c, size - out->size()));
    if (n <= 0) return false;
    out->append(c, static_cast<size_t>(n));
  }
  return true;
}

std::string SerialRemote::Drain(int timeoutMs) {
  std::string all, part;
  // Read normally runs to its deadline here and returns false, with the bytes so far left in part.
  Read(&part, 1 << 20, timeoutMs);
  all += part;
  return all;
}

std::string SerialFrame(int id, char command, const std::string& yymmddhhmmss) {
  std::string f = "X";
  f += static_cast<char>('0' + id);
  f += command;
  f += yymmddhhmmss;
  f += '_';
  return f;
}

}  // namespace testsupport
