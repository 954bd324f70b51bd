// The serial remote: a thread that reads 16-byte request frames from the
// USB-serial dongle ("/dev/ttyUSB0", 9,600 baud, 8N1, raw). A frame is
//
//   "X", "0" + wirelessId, command ("I" status, "H" hand-held capture,
//   "T" tripod capture), year (2000 +), month, day, hour, minute, second as
//   two decimal digits each, one byte not examined.
//
// A frame for this camera sets the clock and the RTC (when its date and time
// are valid) and counts as a user action; when no time-lapse runs, no
// capture request is pending and no save is under way, "I" asks the control
// thread for the Ready status line and "H"/"T" packs a capture request from
// the stored settings into remoteCapCmd. The control thread writes every
// status line to serialFd.
#pragma once

#include <cstdint>

#include "camera/TorvControlSignals.h"

constexpr const char* kTorvSerialDevice = "/dev/ttyUSB0";

// Thread entry; arg is the control record. Ends when needQuit is set, after
// closing the device (serialFd back to -1).
void* TorvSerialMain(void* arg);

// Serves one 16-byte frame.
void TorvSerialHandleFrame(TagControlSignals* ctrlSigs, const uint8_t frame[16]);

// Date and time of a frame: year (two digits), month, day, hour, minute,
// second. True when all twelve bytes are digits and the date and time exist
// (month 1..12, a day of that month, hour 0..23, minute and second 0..59).
bool TorvSerialFrameTime(const uint8_t frame[16], int fields[6]);
