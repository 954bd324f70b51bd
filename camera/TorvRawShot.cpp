/*
 * Derives a capture's raw folder and its date text from the capture file's path.
 */
#include "camera/TorvRawShot.h"

#include <cstring>

std::string TorvRawFolder(const std::string& oriPath) {
  return (oriPath.size() >= 4 ? oriPath.substr(0, oriPath.size() - 4) : oriPath) + "/";
}

bool TorvRawDateTime(const std::string& oriPath, char out[20]) {
  const std::string stem = oriPath.size() >= 4 ? oriPath.substr(0, oriPath.size() - 4) : "";
  const size_t slash = stem.rfind('/');
  const std::string name = slash == std::string::npos ? stem : stem.substr(slash + 1);
  if (name.size() < 19) {
    std::memset(out, 0, 20);
    return false;
  }
  std::memcpy(out, name.data() + name.size() - 19, 19);
  out[19] = '\0';
  // Only the five separators are overwritten; the digits already stand where the date text needs
  // them, with the terminator in out[19].
  out[4] = out[7] = ':';
  out[10] = ' ';
  out[13] = out[16] = ':';
  return true;
}
