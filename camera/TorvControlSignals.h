// The one record that every thread of the camera program shares. It is made
// once, zero-filled, in main's frame and every thread gets its address.
// Requests travel through byte flags without locks: the requesting side
// writes 255 (or 1, 2 where a field says so), the serving side writes 0 when
// done; needCapture/needSave also carry 254 (countdown) and failing-step
// numbers. Multi-field requests write their settings first and the flag last.
#pragma once

#include <cstddef>
#include <cstdint>

struct TagControlSignals {
  uint8_t needQuit;             // 1: quit requested; main writes 0 after its tear-down
  uint8_t needCapture;          // capture handshake
  uint8_t needSave;             // save handshake
  uint8_t needUpdate;           // 255: refresh file list and storage LED
  uint8_t needShutdown;         // 255: power-off requested
  uint8_t needFormat;           // 255: format the USB disk
  uint8_t needExitTimeLapse;    // 255: stop the running time-lapse
  uint8_t needWirelessCamInfo;  // 255: send the Ready status line
  uint8_t needCompassCalibrate; // 1 start, 2 end; 0 done, 255 failed
  uint8_t needReadTemperature;  // 1: read the sensor temperatures
  uint8_t rawLoadInfo;          // layer in bits 7-6, sub-image in 5-0; 255 none
  uint8_t reqConnect;           // keeps its start value 85
  uint8_t captureMode;          // 0..7
  uint8_t strobeMode;           // anti-flicker 0..3
  uint8_t timeLapse;            // interval index 0..7, 0 off
  int8_t evCompVal;             // thirds of a stop, -16..16
  uint8_t isoMode;              // 0 hand-held, 1 tripod
  uint8_t delayMode;            // countdown index 0..7; 8 two-half capture
  uint8_t saveRaw;              // 1: raw DNG dump after the next shot
  uint8_t gyroCorrect;          // 1 take current tilt as level, 2 clear offsets
  uint8_t saveSingle;           // 0 panorama; n: single JPEG of camera n-1
  uint8_t btnSetting;           // button behaviour 0..2
  uint8_t shutdownMode;         // automatic power-off index 0..5
  uint8_t muteMode;             // 1: buzzer silent for countdowns and confirmations
  uint8_t thumbCamIdx;          // camera whose half-size image is the thumbnail
  uint8_t wirelessId;           // 0..9 on the serial remote
  uint8_t twoHalfIdx;           // 0 normal; 1, 2 halves of a two-half capture
  uint8_t usbMode;              // bit 0 Wi-Fi, bit 1 USB Ethernet, bit 2 USB-serial
  uint8_t stcSpiMode;           // 1 when the power and button micro-controller answers
  uint8_t ledCtrl0B, ledCtrl0G, ledCtrl0R;  // storage LED colour bits
  uint8_t batCharging;          // 1 while the battery charges
  uint8_t gpsState;             // 1 when the GPS delivered a position
  uint8_t batVoltageVal[64];    // ring of the last 64 battery samples
  int32_t batVoltageValIdx;     // battery samples taken
  uint32_t batVoltageTime;      // millisecond time of the last sample
  int32_t plusVertexX, plusVertexY;  // tilt offsets, radians x 1e8
  int32_t deviceId;             // camera kind written into every capture
  uint32_t serialNo;
  uint32_t remoteCapCmd;        // packed capture request; 0 none
  uint32_t actionTime;          // millisecond time of the last user action
  int32_t manualExpsUs;
  int32_t manualIso;
  int32_t vertexReady;          // 0 settling, 1 ready, -1 failed
  int32_t vertexX, vertexY;     // last tilt angles, radians x 1e8
  int32_t longitude, latitude;
  int32_t compassValue;         // hundredths of a degree
  int32_t lastExposure;         // microseconds
  int32_t lastIso;
  int32_t serialFd;             // -1 when none
  int32_t sessionNum;
  int32_t sessionList[64];
  char fileList[65536];         // 16-byte status line, then names each with CR LF
  int32_t errFileNum;
  char errFileList[512][32];    // capture names hidden from the list
  int32_t prefixLen;
  char prefix[12];              // user prefix of capture names, at most 11 characters
  char oriInfo[11];             // summary of the last capture for the serial remote
  int8_t camTemp[25];           // per-sensor temperature, 127 not read yet
};

static_assert(sizeof(TagControlSignals) == 82412, "control record is 82,412 bytes");
static_assert(offsetof(TagControlSignals, rawLoadInfo) == 10, "");
static_assert(offsetof(TagControlSignals, stcSpiMode) == 28, "");
static_assert(offsetof(TagControlSignals, ledCtrl0B) == 29, "");
static_assert(offsetof(TagControlSignals, gpsState) == 33, "");
static_assert(offsetof(TagControlSignals, batVoltageVal) == 34, "");
static_assert(offsetof(TagControlSignals, batVoltageValIdx) == 100, "");
static_assert(offsetof(TagControlSignals, deviceId) == 116, "");
static_assert(offsetof(TagControlSignals, remoteCapCmd) == 124, "");
static_assert(offsetof(TagControlSignals, serialFd) == 172, "");
static_assert(offsetof(TagControlSignals, sessionNum) == 176, "");
static_assert(offsetof(TagControlSignals, sessionList) == 180, "");
static_assert(offsetof(TagControlSignals, fileList) == 436, "");
static_assert(offsetof(TagControlSignals, errFileNum) == 65972, "");
static_assert(offsetof(TagControlSignals, errFileList) == 65976, "");
static_assert(offsetof(TagControlSignals, prefixLen) == 82360, "");
static_assert(offsetof(TagControlSignals, prefix) == 82364, "");
static_assert(offsetof(TagControlSignals, oriInfo) == 82376, "");
static_assert(offsetof(TagControlSignals, camTemp) == 82387, "");

// Zero-fills the record and sets the start values (rawLoadInfo 255,
// reqConnect 85, serialFd -1, thumbCamIdx 12, LED bits 1, battery samples and
// temperatures 127, deviceId 2).
void TorvInitControlSignals(TagControlSignals* ctrlSigs);
