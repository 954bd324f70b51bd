/*
 * Turns numbers into the library's text forms and passes a clock's seconds through the mixer.
 */
#include "libs/tessaro/IdText.h"

#include <cstdio>
#include <ctime>

#include "stitch/core/Base26.h"
#include "stitch/core/Ranhash.h"

namespace tessaro {

std::string MakeBase26Id(uint64_t value) { return GetStrBase26(value); }

uint64_t SystemSeconds() { return static_cast<uint64_t>(std::time(nullptr)); }

// A null clock falls back to the system time.
uint64_t MixTimeValue(SecondsClock clock) { return Ranhash(clock ? clock() : SystemSeconds()); }

std::string FormatInt(int value) {
  char text[256];
  std::snprintf(text, sizeof text, "%d", value);
  return text;
}

std::string FormatDouble(double value) {
  char text[256];
  // For finite values the width of 10 never pads, since 16 decimals already take 18 characters.
  std::snprintf(text, sizeof text, "%10.16f", value);
  return text;
}

}  // namespace tessaro
