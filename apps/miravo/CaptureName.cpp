#include "apps/miravo/CaptureName.h"

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Letters, digits, '-', '_', '.' and the bytes of non-ASCII (UTF-8) text.
bool IsPrefixChar(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  return u >= 0x80 || IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_' ||
         c == '.';
}

}  // namespace

bool IsCaptureName(const std::string& name) {
  if (name.size() < static_cast<size_t>(kCaptureTimeLength) ||
      name.size() > static_cast<size_t>(kCaptureTimeLength + kCapturePrefixMaxLength)) {
    return false;
  }
  if (name.find("..") != std::string::npos) return false;
  const size_t prefix = name.size() - kCaptureTimeLength;
  for (size_t i = 0; i < prefix; i++) {
    if (!IsPrefixChar(name[i])) return false;
  }
  // "yyyy-mm-dd_hh.mm.ss"
  static const char kPattern[] = "dddd-dd-dd_dd.dd.dd";
  for (int i = 0; i < kCaptureTimeLength; i++) {
    const char c = name[prefix + i];
    if (kPattern[i] == 'd' ? !IsDigit(c) : c != kPattern[i]) return false;
  }
  return true;
}
