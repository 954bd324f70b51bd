/*
 * Sets up a serial terminal device for raw byte traffic and moves bytes over it with a bounded
 * wait. A caller opens the descriptor, applies the line settings to it, then receives and sends,
 * and closes it at the end. No state is kept between calls; the descriptor carries the settings.
 * The numeric settings are first turned into termios flags by small lookup functions, which refuse
 * values they don't list.
 */
#include "camera/TorvSerialLine.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

#include "camera/TorvLog.h"
#include "platform/TorvSys.h"

namespace {

constexpr int kRecvTimeoutMs = 30000;

bool SpeedOf(int speed, speed_t* out) {
  switch (speed) {
    case 115200: *out = B115200; return true;
    case 19200: *out = B19200; return true;
    case 9600: *out = B9600; return true;
    case 4800: *out = B4800; return true;
    case 2400: *out = B2400; return true;
    case 1200: *out = B1200; return true;
    case 300: *out = B300; return true;
    default: return false;
  }
}

bool DataBitsOf(int bits, tcflag_t* out) {
  switch (bits) {
    case 5: *out = CS5; return true;
    case 6: *out = CS6; return true;
    case 7: *out = CS7; return true;
    case 8: *out = CS8; return true;
    default: return false;
  }
}

// Parity flags of c_cflag: none, odd, even or space (mark-or-space parity
// with the odd bit clear).
bool ParityOf(int parity, tcflag_t* out) {
  // toupper lets 'n' and 'N' select the same case.
  switch (std::toupper(parity)) {
    case 'N': *out = 0; return true;
    case 'O': *out = PARENB | PARODD; return true;
    case 'E': *out = PARENB; return true;
    case 'S': *out = PARENB | CMSPAR; return true;
    default: return false;
  }
}

}  // namespace

int HI_Serial_Open(const char* path) {
  // O_NDELAY keeps the open from waiting for a carrier signal, which a line without modem control
  // may not raise.
  const int fd = torvsys::Open(path, O_RDWR | O_NOCTTY | O_NDELAY);
  if (fd < 0) {
    TORV_LOG("Can't Open Serial Device");
    return -1;
  }
  // Clearing the status flags removes O_NDELAY again, so that later reads wait as the VMIN and
  // VTIME settings say.
  if (fcntl(fd, F_SETFL, 0) < 0) {
    TORV_LOG("Serial fcntl error!");
    torvsys::Close(fd);
    return -1;
  }
  return fd;
}

bool TorvSerialTermios(struct termios* t, int speed, int flowCtrl, int dataBits, int stopBits, int parity) {
  speed_t baud;
  tcflag_t size, parityFlags;
  // All values are checked before the first write to t, which is what leaves t unchanged on false.
  if (!SpeedOf(speed, &baud) || (flowCtrl != 0 && flowCtrl != 1) || !DataBitsOf(dataBits, &size) ||
      (stopBits != 1 && stopBits != 2) || !ParityOf(parity, &parityFlags))
    return false;
  cfsetispeed(t, baud);
  cfsetospeed(t, baud);
  t->c_cflag |= CLOCAL | CREAD;
  // Old size, parity, stop and flow bits are cleared first, because the new ones are ORed in and
  // would mix with them.
  t->c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
  t->c_cflag |= size | parityFlags;
  if (flowCtrl == 1) t->c_cflag |= CRTSCTS;
  if (stopBits == 2) t->c_cflag |= CSTOPB;
  t->c_iflag &= ~(IXON | IXOFF | IXANY | ICRNL | INLCR | IGNCR | ISTRIP | BRKINT | PARMRK | INPCK);
  // Input parity checking is switched on only with a parity mode; with 'N' there is no parity bit
  // to check.
  if (parityFlags != 0) t->c_iflag |= INPCK;
  t->c_lflag &= ~(ICANON | ECHO | ECHOE | ECHONL | ISIG | IEXTEN);
  t->c_oflag &= ~OPOST;
  t->c_cc[VTIME] = 1;  // 0.1 s after the last byte
  t->c_cc[VMIN] = 16;  // or one whole frame
  return true;
}

int HI_Serial_Set(int fd, int speed, int flowCtrl, int dataBits, int stopBits, int parity) {
  // A trial run on an empty record finds bad parameters before the device is touched.
  struct termios probe {};
  if (!TorvSerialTermios(&probe, speed, flowCtrl, dataBits, stopBits, parity)) {
    TORV_LOG("Serial param error!");
    return -1;
  }
  struct termios t;
  if (tcgetattr(fd, &t) != 0) {
    TORV_LOG("Serial tcgetattr error!");
    return -1;
  }
  TorvSerialTermios(&t, speed, flowCtrl, dataBits, stopBits, parity);
  // Input received under the old settings is dropped, since it may have been read at the wrong
  // speed.
  tcflush(fd, TCIFLUSH);
  if (tcsetattr(fd, TCSANOW, &t) != 0) {
    TORV_LOG("Serial tcsetattr error!");
    return -1;
  }
  return 0;
}

int HI_Serial_Init(int fd, int speed, int flowCtrl, int dataBits, int stopBits, int parity) {
  return HI_Serial_Set(fd, speed, flowCtrl, dataBits, stopBits, parity);
}

int HI_Serial_Recv(int fd, uint8_t* buf, size_t size) {
  struct pollfd p = {fd, POLLIN, 0};
  const int rc = torvsys::Poll(&p, 1, kRecvTimeoutMs);
  if (rc == 0) {
    TORV_LOG("Serial haven't data receive!");
    errno = ETIMEDOUT;
    return -1;
  }
  if (rc < 0) return -1;
  // Input is already waiting here, so the inter-byte timer runs: 10 bytes followed by silence come
  // back as 10 after 0.1 s.
  const ssize_t n = read(fd, buf, size);
  if (n == 0) {
    errno = EIO;  // the device is gone
    return -1;
  }
  return static_cast<int>(n);
}

int HI_Serial_Send(int fd, const uint8_t* data, size_t length) {
  const ssize_t n = write(fd, data, length);
  // A partly sent message counts as failed, and its unsent rest is flushed so that it doesn't run
  // into the next one.
  if (n < 0 || static_cast<size_t>(n) != length) {
    tcflush(fd, TCOFLUSH);
    return -1;
  }
  return static_cast<int>(n);
}

void HI_Serial_Close(int fd) {
  // Also lets a caller pass -1 from a failed open.
  if (fd > 0) torvsys::Close(fd);
}
