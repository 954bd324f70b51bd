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
