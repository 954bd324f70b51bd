/*
 * Checks capture names, joins paths under a length limit and builds a panorama's file name. The
 * public functions share no state and do not call one another, so a caller that needs a plain name
 * runs IsPlainCaptureName itself before joining.
 */
#include "stitch/core/CaptureName.h"

#include <cstdio>
#include <cstring>

namespace {

// "YYYY-MM-DD_hh.mm.ss": digits except at the separator positions.
bool IsDateTimeText(const char* s) {
  static const char kPattern[] = "dddd-dd-dd_dd.dd.dd";
  for (size_t i = 0; i < kCaptureDateTimeLength; ++i) {
    const char p = kPattern[i];
    if (p == 'd' ? (s[i] < '0' || s[i] > '9') : s[i] != p) return false;
  }
  return true;
}

}  // namespace

bool IsPlainCaptureName(const char* name) {
  if (!name) return false;
  const size_t length = std::strlen(name);
  // Accepts 19 to 83 characters; the lower bound also keeps the subtraction in the last line from
  // wrapping.
  if (length < kCaptureDateTimeLength || length > kCaptureDateTimeLength + kMaxCapturePrefixLength) return false;
  for (size_t i = 0; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\') return false;
  }
  if (std::strstr(name, "..")) return false;
  return IsDateTimeText(name + length - kCaptureDateTimeLength);
}

bool JoinPath(std::string& out, std::initializer_list<const char*> parts, size_t maxLength) {
  // No part may point into out, because out is cleared before the parts are measured.
  out.clear();
  size_t total = 0;
  for (const char* part : parts) {
    if (!part) return false;
    total += std::strlen(part);
  }
  if (total > maxLength) return false;
  out.reserve(total);
  for (const char* part : parts) out += part;
  return true;
}

std::string MakeOutputFileName(const char* folder, const char* captureName, int year, int month, int day, int hour,
                               int minute, int second, int index) {
  // A 23-character name leaves a 4-character prefix; a null name counts as length 0 and leaves
  // none.
  const size_t nameLength = captureName ? std::strlen(captureName) : 0;
  const std::string prefix =
      nameLength > kCaptureDateTimeLength ? std::string(captureName, nameLength - kCaptureDateTimeLength) : "";
  // Room for 1023 characters and the terminator; snprintf cuts longer text to that length.
  char text[kMaxJoinedPathLength + 1];
  if (index >= 0)
    std::snprintf(text, sizeof text, "%s%s%04d-%02d-%02d_%02d.%02d.%02d_%d.pno", folder ? folder : "", prefix.c_str(),
                  year, month, day, hour, minute, second, index);
  else
    std::snprintf(text, sizeof text, "%s%s%04d-%02d-%02d_%02d.%02d.%02d.pno", folder ? folder : "", prefix.c_str(),
                  year, month, day, hour, minute, second);
  return text;
}
