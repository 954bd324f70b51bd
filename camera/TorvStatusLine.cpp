/*
 * Turns a capture state into the fixed-width text of the serial remote and writes it to the open
 * serial descriptor. The sender formats into its own buffer and passes on only a complete line, so
 * the remote never gets a partly formatted one.
 */
#include "camera/TorvStatusLine.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

int TorvFormatStatus(char out[20], const TagControlSignals* c, TorvStatus status, int storage, int battery, char gps) {
  const char id = static_cast<char>('0' + c->wirelessId);
  // Both levels must fit two digits: %02d would widen for 100 or a negative number and break the
  // line's length. So 100 becomes 99 and -5 becomes 0.
  storage = storage < 0 ? 0 : storage > 99 ? 99 : storage;
  battery = battery < 0 ? 0 : battery > 99 ? 99 : battery;
  switch (status) {
    case TorvStatus::Capture: return std::snprintf(out, 20, "X%cCapture    %02d %02d0", id, storage, battery);
    case TorvStatus::Save: return std::snprintf(out, 20, "X%cSave       %02d %02d0", id, storage, battery);
    case TorvStatus::Error: return std::snprintf(out, 20, "X%cError      %02d %02d0", id, storage, battery);
    case TorvStatus::DiskFull: return std::snprintf(out, 20, "X%cDisk Full  %02d %02d0", id, storage, battery);
    case TorvStatus::Ready: return std::snprintf(out, 20, "X%cReady    %c %02d %02d0", id, gps, storage, battery);
    case TorvStatus::Saved: {
      // The ten bytes are terminated here, so oriInfo needs no terminator of its own; shorter text
      // is padded to ten columns.
      char info[11];
      std::memcpy(info, c->oriInfo, 10);
      info[10] = '\0';
      return std::snprintf(out, 20, "X%c%-10s %02d %02d0", id, info, storage, battery);
    }
  }
  return 0;
}

void TorvSendStatus(const TagControlSignals* c, TorvStatus status, int storage, int battery, char gps) {
  if (c->serialFd < 0) return;
  char line[20];
  const int n = TorvFormatStatus(line, c, status, storage, battery, gps);
  if (n == 19 && write(c->serialFd, line, 19) != 19) {
    // A remote that is gone misses the line; the capture goes on.
  }
}
