// Small services of the control thread that the hardware start-up uses:
// the RTC, the USB disk's figures and the storage LED.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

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
// order. A list that is full stops growing (logged). The control thread
// rebuilds it while the HTTP threads read it: both go through the list's
// lock, so a reader gets the list before or after, never part of each.
void TorvUpdateFileList(TagControlSignals* ctrlSigs);
// The list's names (from byte 16 on), as they stand.
std::string TorvFileListNames(const TagControlSignals* ctrlSigs);
// Hides a capture name from the list: a name shorter than 32 characters that
// is not held yet is added while fewer than 512 are held.
void AddErrFile(TagControlSignals* ctrlSigs, const char* name);

// ---- FPGA users beside the capture ----------------------------------------------

// The FPGA's use lock: a wake-to-standby sequence of the control thread
// (temperature, GPS, compass) and a capture from its start to its end hold
// it, so that one never interleaves with the other.
std::mutex& TorvFpgaUseLock();

// Sends stored sub-image `subImage` of `layer` to the video input: waits
// while a load is in progress, switches the data path from the last loaded
// layer and sends the load command. The command's result.
int TorvLoadNew(uint8_t layer, uint8_t subImage);
// The last loaded layer (0 after a capture has reset the data path).
void TorvSetLastLoadLayer(uint8_t layer);

// Reads every sensor's temperature into camTemp (reading - 64) after the
// 0x4D12 strobe; the FPGA must be awake with running sensors.
void GetCameraTemperature(TagControlSignals* ctrlSigs);
// Wakes the FPGA, starts the sensors, reads their temperatures and returns
// the FPGA to standby; each failure is logged and leaves the values.
void ReadCameraTemperature(TagControlSignals* ctrlSigs);
// GPS position (degrees x 1e7) and compass heading (hundredths of a degree,
// tilt compensated when `tiltReady`) from the pseudo-registers of camera 0
// of layer 0; the FPGA must be awake. 0, or -1 when a read failed (outputs
// untouched).
int TorvReadGpsCompass(int32_t* longitude, int32_t* latitude, int32_t* compass, uint8_t* gpsState, int tiltReady);
// The receiver's degrees-and-minutes value as degrees x 1e7.
int32_t TorvGpsToDegrees(int32_t value);
// Heading in hundredths of a degree from raw compass values and the tilt
// angles (radians x 1e8).
int32_t TorvCompassHeading(int16_t x, int16_t y, int16_t z, int32_t tiltX, int32_t tiltY);
// -1 without a USB-serial dongle; -2 when the FPGA does not wake; else reads
// GPS and compass into the record and returns gpsState.
int TorvGetGpsState(TagControlSignals* ctrlSigs);
// Compass calibration start (1) or end (0): -1 FPGA not awake, -2 the status
// register did not read 0, else 0.
int TorvCompassCalibrate(int start);
