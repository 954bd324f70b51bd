/*
 * Converts 64-bit values to fixed-width letter text and back by repeated division and
 * multiplication by 26; text written by GetStrBase26 reads back as the same value.
 */
#include "stitch/core/Base26.h"

namespace {

int Base26Digit(unsigned char c) {
  if (c >= 'a' && c <= 'z') return c - 'a';
  if (c >= 'A' && c <= 'Z') return c - 'A';
  return 0;
}

}  // namespace

std::string GetStrBase26(uint64_t value) {
  std::string text(14, 'a');
  for (int i = 13; i >= 0; --i) {
    text[static_cast<size_t>(i)] = static_cast<char>('a' + value % 26);
    value /= 26;
  }
  return text;
}

uint64_t DigiFromBase26(const std::string& text) {
  uint64_t value = 0;
  for (unsigned char c : text) value = value * 26 + static_cast<uint64_t>(Base26Digit(c));
  return value;
}
