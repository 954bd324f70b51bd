// Small services of the control thread that the hardware start-up uses:
// the RTC, the USB disk's figures and the storage LED.
#pragma once

#include <cstdint>

struct TagControlSignals;

// Sets the system clock (local time) from the RTC ("/dev/hi_rtc"). 0, or -1
// after logging 'open "/dev/hi_rtc" error' or "HI_RTC_SET_TIME error".
int TorvGetRtcTime();

// Free and total KB of the USB disk (/mnt/udisk); both 0 after logging
// "statfs error" when it cannot be measured.
void TorvCheckStorage(uint64_t* freeKb, uint64_t* totalKb);
// Free space above 262,144 KB.
bool TorvStorageEnough();

// Storage LED from the free space: up to 1,310,719 KB red; up to 2,621,439 KB
// red and green; up to 6,553,599 KB green; below 13,107,200 KB blue and green;
// else blue. The bits are kept in the control record and go to the MCU (the
// exchange repeated until it answers) or, without the MCU, to its select,
// data-out and clock lines (blue, green, red).
void TorvUpdateStorageLED(TagControlSignals* ctrlSigs);

// Sets the system clock (local time) and then the RTC (weekday 0). 0, or -1
// after logging 'open "/dev/hi_rtc" error' or "HI_RTC_SET_TIME error".
int TorvSetSysTime(int year, int month, int day, int hour, int minute, int second);

// The highest of the 64 battery samples; 0 until 64 samples exist.
int TorvGetBatteryVoltageVal(const TagControlSignals* ctrlSigs);
// Battery level 0..100 from the highest sample; -1 until 64 samples exist.
int TorvGetBatteryLevel(const TagControlSignals* ctrlSigs);

// Rebuilds fileList from byte 16 on: every capture of /mnt/udisk/DCIM/ (a
// name of 23 to 34 characters ending in ".ori", without control characters)
// that is not hidden, as the name without extension and CR LF, in directory
// order. A list that is full stops growing (logged).
void TorvUpdateFileList(TagControlSignals* ctrlSigs);
// Hides a capture name from the list: a name shorter than 32 characters that
// is not held yet is added while fewer than 512 are held.
void AddErrFile(TagControlSignals* ctrlSigs, const char* name);
