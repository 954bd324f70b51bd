/*
 * Turns request frames from the serial remote into fields of the shared control record. The thread
 * opens and configures the device, publishes its descriptor in serialFd, then loops: receive into
 * the ring, cut out complete frames, serve them. A served frame sets the clock first and then
 * leaves a status or capture request in the record, where the control thread picks it up.
 */
#include "camera/TorvSerialRemote.h"

#include <cerrno>

#include "camera/TorvLog.h"
#include "camera/TorvSerialLine.h"
#include "camera/TorvSerialRing.h"
#include "camera/fpga_ctrl.h"
#include "camera/fpga_ctrl_services.h"

namespace {

// February has 29 here; the leap-year test in TorvSerialFrameTime rejects that day in other years.
constexpr int kDaysInMonth[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

int TwoDigits(const uint8_t* p) { return (p[0] - '0') * 10 + (p[1] - '0'); }
bool IsDigit(uint8_t b) { return b >= '0' && b <= '9'; }

bool LeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The packed capture request of an "H" or "T" frame from the stored settings.
uint32_t PackCapture(const TagControlSignals* c, bool tripod) {
  // Strobe 1, delay 2, mode 4, evCompVal 0 and tripod give 0x12048001. The exposure byte is stored
  // with 128 added and held to 112..144, so a packed request is never 0, the value that means
  // "none pending" in remoteCapCmd.
  const uint32_t strobe = c->strobeMode & 3u;
  const uint32_t delay = static_cast<uint32_t>(LMin(LMax(c->delayMode, 0), 8));
  const uint32_t mode = c->captureMode & 7u;
  const uint32_t ev = static_cast<uint32_t>(LMin(LMax(c->evCompVal + 128, 112), 144));
  return (strobe << 28) + (delay << 24) + (mode << 16) + (ev << 8) + (tripod ? 1u : 0u);
}

}  // namespace

bool TorvSerialFrameTime(const uint8_t frame[16], int fields[6]) {
  bool digits = true;
  for (int i = 3; i < 15; ++i) digits = digits && IsDigit(frame[i]);
  // The fields are filled even for a bad frame, because the caller still prints them in its log
  // line.
  for (int k = 0; k < 6; ++k) fields[k] = TwoDigits(frame + 3 + 2 * k);
  if (!digits) return false;
  const int month = fields[1], day = fields[2];
  // The month is tested first, as it indexes the day table.
  if (month < 1 || month > 12 || day < 1 || day > kDaysInMonth[month - 1]) return false;
  if (month == 2 && day == 29 && !LeapYear(2000 + fields[0])) return false;
  return fields[3] <= 23 && fields[4] <= 59 && fields[5] <= 59;
}

void TorvSerialHandleFrame(TagControlSignals* c, const uint8_t frame[16]) {
  const uint8_t command = frame[2];
  if (frame[1] != '0' + c->wirelessId || (command != 'I' && command != 'H' && command != 'T')) return;
  int t[6];
  if (TorvSerialFrameTime(frame, t)) TorvSetSysTime(2000 + t[0], t[1], t[2], t[3], t[4], t[5]);
  else TORV_LOG("Serial Recv: invalid date, clock kept");
  c->actionTime = TorvGetTime();
  // The clock and actionTime are already updated at this point, so a frame that comes while the
  // camera is busy still counts for both.
  if (c->timeLapse != 0 || c->remoteCapCmd != 0 || c->needSave > 253) return;
  if (command == 'I') {
    c->needWirelessCamInfo = 255;
    TORV_LOG("Serial Recv: GetInfo %02d-%02d-%02d %02d-%02d-%02d", t[0], t[1], t[2], t[3], t[4], t[5]);
    return;
  }
  const bool tripod = command == 'T';
  const uint32_t request = PackCapture(c, tripod);
  c->needExitTimeLapse = 0;
  c->timeLapse = 0;
  c->saveRaw = 0;
  c->gyroCorrect = 0;
  c->saveSingle = 0;
  c->remoteCapCmd = request;  // last: the control thread acts on it
  TORV_LOG("Serial Recv: %sCapture %02d-%02d-%02d %02d-%02d-%02d", tripod ? "Tripod" : "Hand", t[0], t[1], t[2], t[3],
           t[4], t[5]);
}

void* TorvSerialMain(void* arg) {
  TagControlSignals* c = static_cast<TagControlSignals*>(arg);
  const int fd = HI_Serial_Open(kTorvSerialDevice);
  if (fd < 0) return nullptr;
  if (HI_Serial_Set(fd, 9600, 0, 8, 1, 'N') != 0) {
    HI_Serial_Close(fd);
    return nullptr;
  }
  c->serialFd = fd;
  TORV_LOG("Serial Init: 9600, 0, 8, 1, N");

  TorvSerialRing ring;
  uint8_t buf[TorvSerialRing::kSize];
  uint8_t frame[TorvSerialRing::kFrameSize];
  while (c->needQuit == 0) {
    // The ring was drained below 16 bytes in the previous round, so at least 1,009 bytes are free
    // and the read size can't be 0.
    const int n = HI_Serial_Recv(fd, buf, static_cast<size_t>(ring.Free()));
    if (n < 0) {
      if (errno == ETIMEDOUT) TORV_LOG("Serial haven't data receive ");
      else TorvSleepMs(100);  // a failing device: try again without spinning
      continue;
    }
    ring.Append(buf, n);
    while (ring.NextFrame(frame)) TorvSerialHandleFrame(c, frame);
  }
  // The descriptor is withdrawn from the record before it is closed, since the control thread
  // writes to it.
  c->serialFd = -1;
  HI_Serial_Close(fd);
  return nullptr;
}
