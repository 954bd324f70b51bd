// Status lines of the serial remote: 19 bytes, "X", the camera's id digit,
// an 11-character field, the storage level, a blank, the battery level and
// "0". They go to serialFd when a serial device is open.
#pragma once

#include "camera/TorvControlSignals.h"

enum class TorvStatus { Capture, Save, Saved, Error, DiskFull, Ready };

// Formats the line (the Saved line carries oriInfo, the Ready line `gps`
// 'Y' or 'N'); storage and battery are 0..99.
int TorvFormatStatus(char out[20], const TagControlSignals* ctrlSigs, TorvStatus status, int storage, int battery,
                     char gps = 'N');
// Sends it to serialFd; nothing without one.
void TorvSendStatus(const TagControlSignals* ctrlSigs, TorvStatus status, int storage, int battery, char gps = 'N');
