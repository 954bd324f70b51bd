// The control thread: the button, capture requests, countdowns and time-lapse
// series, the capture hand-over to the recorder through needCapture and
// needSave, the other request flags of the control record, the file list and
// storage LED, battery samples and the power-off.
//
// Time comparisons use unsigned differences of the millisecond clock, so
// every wait and the automatic power-off keep working across its wrap.
#pragma once

#include <cstdint>

#include "camera/TorvControlSignals.h"

// Countdown of delayMode 0..7, automatic power-off of shutdownMode 1..5 and
// time-lapse interval of timeLapse 1..7 (deviceId 2 or any other), in ms;
// 0 outside the tables.
uint32_t TorvCountdownMs(int delayMode);
uint32_t TorvShutdownMs(int shutdownMode);
uint32_t TorvTimeLapseMs(int deviceId, int timeLapse);

// Thread entry; arg is the control record. Returns after the power-off command.
void* TorvHandleControl(void* arg);

// One capture with its countdown until capture time `captureTime` (ms of
// the millisecond clock), handed to the recorder and waited for.
void TorvNeedCapture(TagControlSignals* ctrlSigs, uint32_t captureTime);
// Button level: 1 released, 0 pressed. With the MCU one exchange carrying the
// storage LED bits (repeated until the reply is not 0) also yields a battery
// sample and the charging bit; without it the MCU data-in line.
uint8_t TorvStcGetBtnOut(TagControlSignals* ctrlSigs);
// Polls the button every 1 ms until it shows `level` (confirmed 10 ms later)
// or, with a deadline other than 0, the clock passes the deadline; the last level.
uint8_t TorvWaitBtnOut(TagControlSignals* ctrlSigs, uint8_t level, uint32_t deadline);
// LED 0 off and the power cut: the MCU exchange with the power-off bit
// (repeated until it answers), or the three MCU lines low without it.
void torvStcNeedShutdown(TagControlSignals* ctrlSigs);
// Unpacks remoteCapCmd into the capture settings (clamped) and clears it.
void TorvUnpackRemoteCap(TagControlSignals* ctrlSigs);
// Free space of the USB disk in percent for the status lines: free KB /
// (total KB / 100), at most 99; 0 when the total is below 100 KB.
int TorvStorageLevel();

// Signal handler for SIGINT and SIGTERM: asks the control thread to quit.
void SAMPLE_VENC_HandleSig(int signo);
// The media loop on main's thread; returns once needQuit is set.
int SAMPLE_VENC_1080P_MJPEG_JPEG(TagControlSignals* ctrlSigs);
