// Identifier and number texts of the linking library: the 14-letter base-26
// identifier, the time-based mixer behind group identifiers, and the number
// forms of the tour XML.
#pragma once

#include <cstdint>
#include <string>

namespace tessaro {

// 14 letters 'a'..'z', most significant first; the inverse of a panorama's
// identifier value.
std::string MakeBase26Id(uint64_t value);

// Seconds since 1970 (UTC); the mixer's clock, replaceable for tests.
using SecondsClock = uint64_t (*)();
uint64_t SystemSeconds();
// The current time in seconds passed through the 64-bit mixer (Ranhash).
uint64_t MixTimeValue(SecondsClock clock = SystemSeconds);

// "%d" and "%10.16f".
std::string FormatInt(int value);
std::string FormatDouble(double value);

}  // namespace tessaro
