// The exposure run of one shot: metering (or the manual values), the
// brackets written into the FPGA's sequencer, the capture with its checks
// and up to three tries, and the end of a capture.
#pragma once

#include <cstdint>

struct TagControlSignals;

// Settings of one exposure run.
struct TorvCaptureRequest {
  int twoHalfIdx = 0;     // 0 normal; 1, 2 halves of a two-half capture
  int captureMode = 0;    // 0..7
  int antiFlicker = 0;    // 0..3
  int evComp = 0;         // thirds of a stop
  int isoMode = 0;        // 0 hand-held, 1 tripod
  int64_t manualExpsUs = 0;
  int manualIso = 100;
};

// What the run programmed, for the shot header.
struct TorvCaptureResult {
  int32_t totalColumns = 0;  // line length in pixel clocks (2 x column size)
  int32_t shutterLines[6] = {};
  int32_t totalLines[6] = {};
  int32_t gain[6] = {};
  int32_t tiltX = 0, tiltY = 0;
};

// The run. `finalExposure` carries the metered exposure from a first half to
// the second half of a two-half capture. On success the line-sync value of
// layer 0 (0, or negative when it could not be read); -1 when the FPGA could
// not be prepared, -2 when the capture never started, -3 when saving never
// finished (the FPGA then stands by).
int TorvCapture(TagControlSignals* ctrlSigs, const TorvCaptureRequest& request, int32_t* finalExposure,
                TorvCaptureResult* result);

// Wakes the FPGA, writes the sensor tables and the base exposure, starts the
// sensors and the capture, and runs 12 exposure updates. 0, or -1 (standby).
int TorvCapturePrepare(TagControlSignals* ctrlSigs, int baseExposure, int hdrEnable, int captureMode,
                       int columnSize);
// One exposure and gain update of all sensors from the FPGA's computed values.
void TorvCaptureAEAGConf(int columnSize);
// Waits 100 ms and puts the FPGA into standby.
void TorvCaptureEnd();
