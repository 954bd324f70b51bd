/*
 * Narrows the stitching library's capture names to those that fit a camera request.
 */
#include "apps/miravo/CaptureName.h"

#include "stitch/core/CaptureName.h"

namespace {

bool IsPrefixChar(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  return u >= 0x80 || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
         c == '_' || c == '.';
}

}  // namespace

bool IsCaptureName(const std::string& name) {
  // c_str() ends at the first zero byte, so the library would check only the part before it.
  if (name.find('\0') != std::string::npos || !IsPlainCaptureName(name.c_str())) return false;
  // Adding on the left keeps the unsigned arithmetic from wrapping below zero.
  for (size_t i = 0; i + kCaptureDateTimeLength < name.size(); i++) {
    if (!IsPrefixChar(name[i])) return false;
  }
  return true;
}

bool IsTimeCaptureName(const std::string& name) {
  return name.size() == kCaptureDateTimeLength && IsCaptureName(name);
}
