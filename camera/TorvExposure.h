// The exposure arithmetic of a capture: manual exposure rounding against
// flicker, the metered base exposure and its flicker quantisation, the
// brackets of a capture mode and each bracket's shutter and gain as the
// FPGA's sequencer takes them. All of it in 64 bits: an exposure in
// microseconds times 960 leaves 32 bits above about 2.2 s.
//
// Units: a shutter value counts sixteenths of a sensor line; a gain counts
// sixteenths (16 = 1x) as gain_a (1, 2, 4 ...) x gain_b (16..31); the line
// time is 2 x column size / 120 MHz.
#pragma once

#include <cstdint>

constexpr int kTorvColumnSize = 1944;
constexpr int kTorvMaxShutterValue = 130048;
constexpr int kTorvMinFrameLines = 2470;

// Anti-flicker setting 0 off, 1 at 50 Hz, 2 and 3 at 60 Hz.
inline bool TorvFlickerOn(int antiFlicker) { return antiFlicker != 0; }
inline bool TorvFlicker60(int antiFlicker) { return antiFlicker >= 2; }

// Brackets of a capture mode: 3 for modes 0 and 1, else 6.
inline int TorvBracketCount(int captureMode) { return captureMode < 2 ? 3 : 6; }
// Bracket value of slot 0..5 for base exposure e (slots 3..5 repeat the last
// bracket in 3-bracket modes).
int64_t TorvBracketValue(int captureMode, int slot, int64_t e);

// A manual exposure (microseconds) rounded to whole flicker quanta and capped
// (8,800,000 us at 50 Hz, 8,866,711 at 60 Hz); unchanged without anti-flicker
// or below 5,000 us.
int64_t TorvRoundManualExposure(int captureMode, int antiFlicker, int64_t exposureUs);

// Manual ISO (clamped to 100..1600) as gain_a and gain_b.
void TorvIsoGain(int iso, int* gainA, int* gainB);

// The manual plan of an odd capture mode: shutter value S, column size, gain
// and base exposure E = S x gain; the metering and save time limits in ms.
struct TorvManualPlan {
  int64_t exposureUs = 0;  // after rounding
  int64_t shutterValue = 0;
  int columnSize = kTorvColumnSize;
  int gainA = 1, gainB = 16;
  int64_t exposure = 0;
  int64_t meterLimitMs = 0, saveLimitMs = 0;
};
TorvManualPlan TorvPlanManual(int captureMode, int antiFlicker, int64_t exposureUs, int iso);

// The metered base exposure: fpgaExposure x ratio x 28 / average + 0.5,
// truncated, within the mode's minimum (128, 256, 1,024) and 575,360. An
// average of 0 counts as 1.
int64_t TorvMeteredExposure(int captureMode, int64_t fpgaExposure, double ratio, int average);
// Whole flicker periods: E above 2,471 quantised at 50 or 60 Hz.
int64_t TorvQuantizeExposure(int antiFlicker, int64_t e);

// One sequencer slot.
struct TorvSlot {
  int64_t shutterValue = 0;  // sixteenths of a line
  int gainA = 1, gainB = 16;
  int Gain() const { return gainA * gainB; }
  int64_t ShutterLines() const { return shutterValue / 16; }
  int64_t TotalLines() const { return ShutterLines() > 2464 ? ShutterLines() + 6 : kTorvMinFrameLines; }
};
// Automatic modes: shutter and gain of bracket value ei for base exposure e.
TorvSlot TorvAutoSlot(int antiFlicker, int isoMode, int64_t e, int64_t ei);
// Manual modes: the ISO gain kept, shutter value ei / gain.
TorvSlot TorvManualSlot(int gainA, int gainB, int64_t ei);
// The eight sequencer bytes of a slot; `last` marks the capture's last slot.
void TorvSlotBytes(const TorvSlot& slot, bool last, uint8_t bytes[8]);
