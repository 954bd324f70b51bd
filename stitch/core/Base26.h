// Panorama identifiers as text: 14 letters 'a' to 'z', the value's base-26
// digits, most significant first ('a' = 0).
#pragma once

#include <cstdint>
#include <string>

// Always 14 letters: the value's last 14 base-26 digits (26^14 > 2^64, so
// the first letter is at most 'h').
std::string GetStrBase26(uint64_t value);

// Reads text as base 26: 'a'..'z' and 'A'..'Z' are the digits 0..25, any
// other byte reads 0; the value wraps modulo 2^64. Empty text reads 0.
uint64_t DigiFromBase26(const std::string& text);
