/*
 * Checks texts character by character against a fixed ASCII set and reads numbers without
 * overflowing int.
 */
#include "apps/miravo/CameraQueryText.h"

#include <climits>
#include <cstdlib>

bool IsCameraQueryText(const std::string& text, bool allowUnderscore) {
  for (char c : text) {
    const bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' ||
                       c == '-' || c == '.' || (allowUnderscore && c == '_');
    if (!plain) return false;
  }
  // Empty text passes too.
  return true;
}

int ReadDecimal(const std::string& text) {
  const long long read = std::strtoll(text.c_str(), nullptr, 10);
  // For example, 99999999999 fits long long but exceeds INT_MAX, so 2147483647 is returned.
  return read > INT_MAX ? INT_MAX : read < INT_MIN ? INT_MIN : static_cast<int>(read);
}
