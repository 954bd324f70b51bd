/*
 * Turns a wished or metered exposure into the shutter, gain and bytes of each sequencer slot. In
 * manual modes TorvPlanManual rounds the time, splits the ISO and gives a base exposure of shutter
 * times gain, which is bracketed and divided by the gain again in TorvManualSlot. In automatic
 * modes the metered value is quantised, bracketed and split by TorvAutoSlot. The scales differ: an
 * automatic value is multiplied by 16 before the division by the gain, a manual one is not.
 */
#include "camera/TorvExposure.h"

#include <algorithm>

namespace {

int64_t Clamp(int64_t v, int64_t lo, int64_t hi) { return std::max(lo, std::min(hi, v)); }

// Bracket factors as (multiplier, divisor) per slot.
struct Factor {
  int64_t mul, div;
};
constexpr Factor kBrackets3[6] = {{1, 4}, {1, 1}, {4, 1}, {4, 1}, {4, 1}, {4, 1}};
constexpr Factor kBrackets23[6] = {{1, 8}, {1, 4}, {1, 2}, {1, 1}, {2, 1}, {4, 1}};
constexpr Factor kBrackets47[6] = {{1, 32}, {1, 8}, {1, 2}, {1, 1}, {2, 1}, {4, 1}};

const Factor* Brackets(int mode) { return mode < 2 ? kBrackets3 : mode < 4 ? kBrackets23 : kBrackets47; }

}  // namespace

int64_t TorvBracketValue(int captureMode, int slot, int64_t e) {
  const Factor f = Brackets(captureMode)[Clamp(slot, 0, 5)];
  // Multiplies before dividing, so only the final result is truncated: e = 1000 in mode 4, slot 0,
  // gives 1000 / 32 = 31.
  return e * f.mul / f.div;
}

int64_t TorvRoundManualExposure(int mode, int antiFlicker, int64_t us) {
  if (!TorvFlickerOn(antiFlicker) || us < 5000) return us;
  const bool hz60 = TorvFlicker60(antiFlicker);
  // Quantum and its half, by the first rule that applies.
  int64_t quantum, half;
  if (mode == 5 && us >= (hz60 ? 192000 : 224000)) {
    quantum = hz60 ? 266667 : 320000;
    half = hz60 ? 133333 : 160000;
  } else if (mode >= 3 && us >= (hz60 ? 48000 : 56000)) {
    quantum = hz60 ? 66667 : 80000;
    // Mode 3 matches both this rule and the next, so the longer quantum must be tested first.
    half = hz60 ? 33333 : 40000;
  } else if (mode <= 3 && us >= (hz60 ? 24000 : 28000)) {
    quantum = hz60 ? 33333 : 40000;
    half = hz60 ? 16667 : 20000;
  } else if (mode >= 3 && us >= (hz60 ? 12000 : 14000)) {
    quantum = hz60 ? 16667 : 20000;
    half = hz60 ? 8333 : 10000;
  } else {
    quantum = hz60 ? 8333 : 10000;
    half = hz60 ? 4167 : 5000;
  }
  // Adding half before the truncating division rounds to the nearest quantum: 30,000 us in mode 0
  // at 50 Hz gives 50,000 / 40,000 = 1 quantum, 40,000 us.
  const int64_t rounded = (us + half) / quantum * quantum;
  return std::min<int64_t>(rounded, hz60 ? 8866711 : 8800000);
}

void TorvIsoGain(int iso, int* gainA, int* gainB) {
  int b = static_cast<int>(Clamp(iso, 100, 1600)) * 16 / 100, a = 1;
  // Moves factors of two into a until b fits 16..31. An odd b loses its half: ISO 270 starts at 43
  // and ends as 2 x 21 = 42.
  while (b > 31) {
    b /= 2;
    a *= 2;
  }
  *gainA = a;
  *gainB = b;
}

TorvManualPlan TorvPlanManual(int mode, int antiFlicker, int64_t exposureUs, int iso) {
  TorvManualPlan p;
  p.exposureUs = TorvRoundManualExposure(mode, antiFlicker, exposureUs);
  TorvIsoGain(iso, &p.gainA, &p.gainB);
  // A line lasts columnSize / 60 us, hence x 60, and x 16 for sixteenths: 10,000 us gives 4,938.
  p.shutterValue = p.exposureUs * 60 * 16 / p.columnSize;
  // Keeps the darkest bracket at two lines or more: 128 / 4, 256 / 8 and 1,024 / 32 are all 32
  // sixteenths.
  const int64_t minimum = mode == 1 ? 128 : mode == 3 ? 256 : 1024;
  p.shutterValue = std::max(p.shutterValue, minimum);
  if (p.shutterValue > kTorvMaxShutterValue) {
    p.shutterValue = kTorvMaxShutterValue;
    // Past the shutter's limit the line itself is stretched: 1 s gives a column size of 7,381.
    p.columnSize = static_cast<int>(Clamp(p.exposureUs * 60 * 16 / kTorvMaxShutterValue, kTorvColumnSize, 65535));
  }
  p.exposure = p.shutterValue * p.gainA * p.gainB;
  const int64_t lines = p.shutterValue / 16;
  int64_t sumLines = 0;
  for (int slot = 0; slot < TorvBracketCount(mode); ++slot)
    sumLines += std::max<int64_t>(TorvBracketValue(mode, slot, lines) + 6, kTorvMinFrameLines);
  p.meterLimitMs = 4000 + 3 * (sumLines + 7410) * p.columnSize / 60000;
  p.saveLimitMs = 5000 + 2 * sumLines * p.columnSize / 60000;
  return p;
}

int64_t TorvMeteredExposure(int mode, int64_t fpgaExposure, double ratio, int average) {
  const double e = static_cast<double>(fpgaExposure) * ratio * 28 / std::max(average, 1) + 0.5;
  const int64_t minimum = mode < 2 ? 128 : mode < 4 ? 256 : 1024;
  // The cap comes before the cast because converting a double beyond the range of int64_t is
  // undefined.
  return Clamp(static_cast<int64_t>(std::min(e, 1e12)), minimum, 575360);
}

int64_t TorvQuantizeExposure(int antiFlicker, int64_t e) {
  if (!TorvFlickerOn(antiFlicker) || e <= 2471) return e;
  // Below each bound, E is truncated to a multiple of the step; above the
  // last bound it is that bound's value.
  static const int64_t kBounds60[] = {8224, 16448, 32896, 65792, 131584, 263168, 493440};
  static const int64_t kSteps60[] = {257, 514, 1028, 2056, 4112, 8224, 16448};
  static const int64_t kBounds50[] = {9888, 19776, 39552, 79104, 158208, 316416, 553728};
  static const int64_t kSteps50[] = {309, 618, 1236, 2472, 4944, 9888, 19776};
  const bool hz60 = TorvFlicker60(antiFlicker);
  const int64_t* bounds = hz60 ? kBounds60 : kBounds50;
  const int64_t* steps = hz60 ? kSteps60 : kSteps50;
  // Less than one flicker period is raised to one: E = 3,000 at 60 Hz becomes 4,112.
  e = std::max<int64_t>(e, hz60 ? 4112 : 4944);
  // Steps double with the bounds, so the quotient stays within 16..31, the range of gain_b: 5,000
  // at 60 Hz gives 19 x 257 = 4,883.
  for (int i = 0; i < 7; ++i)
    if (e < bounds[i]) return e / steps[i] * steps[i];
  return bounds[6];
}

TorvSlot TorvAutoSlot(int antiFlicker, int isoMode, int64_t e, int64_t ei) {
  int64_t c = ei / 16;
  if (TorvFlickerOn(antiFlicker) && e > 2471) {
    const bool hz60 = TorvFlicker60(antiFlicker);
    const int64_t maximum = isoMode ? (hz60 ? 30583 : 30591) : (hz60 ? 2056 : 2472);
    const int64_t period = hz60 ? 257 : 309;
    if (ei > (hz60 ? 4111 : 4943)) {
      bool found = false;
      // Tries gains in rising order, so the first hit has the lowest gain and the longest shutter
      // of whole flicker periods: 4,883 at 60 Hz gives gain 19 and 257 lines.
      for (int a = 1; a <= 8 && !found; a *= 2) {
        for (int b = 16; b <= 31 && !found; ++b) {
          const int64_t g = a * b;
          if (ei % (g * period) == 0 && ei / g <= maximum) {
            c = ei / g;
            found = true;
          }
        }
      }
    }
  } else if (isoMode) {
    if (ei > 493311) c = 30832;
  } else if (ei > 16383) {
    c = ei < 20736 ? 1024 : ei < 25600 ? 1152 : ei < 36864 ? 1280 : ei < 50176 ? 1536 : ei < 65536 ? 1792
        : ei < 82944 ? 2048 : 2320;
  }
  c = std::max<int64_t>(c, 1);
  TorvSlot slot;
  int64_t b = ei / c;
  int a = 1;
  while (b > 31) {
    b = (b + 1) / 2;
    a *= 2;
  }
  slot.gainA = a;
  slot.gainB = static_cast<int>(std::max<int64_t>(b, 1));
  // Recomputed from the gain actually reached, so that rounding the gain does not shift the
  // exposure: ei = 40,000 with c = 1,536 gives gain 26 and shutter 24,615.
  slot.shutterValue = std::max<int64_t>(ei * 16 / slot.Gain(), 32);
  return slot;
}

TorvSlot TorvManualSlot(int gainA, int gainB, int64_t ei) {
  TorvSlot slot;
  slot.gainA = gainA;
  slot.gainB = gainB;
  slot.shutterValue = ei / slot.Gain();
  return slot;
}

void TorvSlotBytes(const TorvSlot& slot, bool last, uint8_t bytes[8]) {
  const int64_t s = Clamp(slot.shutterValue, 0, 0xFFFFFF);
  const int64_t total = Clamp(slot.TotalLines(), 0, 0xFFFF);
  bytes[0] = static_cast<uint8_t>(s >> 16);
  bytes[1] = static_cast<uint8_t>(s >> 8);
  bytes[2] = static_cast<uint8_t>(s);
  bytes[3] = static_cast<uint8_t>(total >> 8);
  bytes[4] = static_cast<uint8_t>(total);
  bytes[5] = static_cast<uint8_t>(slot.gainA % 64 - 1);
  // gain_b is sent as its distance from 16, in bits 3..6: 20 gives 0xA0.
  bytes[6] = static_cast<uint8_t>(0x80 + (slot.gainB % 16) * 8);
  bytes[7] = last ? 0xFF : 0;
}
