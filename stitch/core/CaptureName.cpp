#include "stitch/core/CaptureName.h"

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
  if (length < kCaptureDateTimeLength || length > kCaptureDateTimeLength + kMaxCapturePrefixLength) return false;
  for (size_t i = 0; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\') return false;
  }
  if (std::strstr(name, "..")) return false;
  return IsDateTimeText(name + length - kCaptureDateTimeLength);
}

bool JoinPath(std::string& out, std::initializer_list<const char*> parts, size_t maxLength) {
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
