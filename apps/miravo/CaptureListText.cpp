/*
 * Turns the camera's list body into status numbers and capture names, and writes both back as the
 * lines of the web page's list.
 */
#include "apps/miravo/CaptureListText.h"

#include "apps/miravo/CameraQueryText.h"

namespace {

// Fields the line lacks keep the caller's values, so "3,4" leaves the position that GetOriList
// preset from the query. "3,4,80,2" sets battery 80 and position 1, which CaptureListStatusLine
// writes in its own order as "3,4,1,80".
void ReadStatusLine(const std::string& line, CaptureListStatus* status) {
  size_t start = 0;
  // The <= still visits an empty last field: in "3,4," start reaches 4, the line's size.
  for (int field = 0; start <= line.size(); ++field) {
    size_t end = line.find(',', start);
    if (end == std::string::npos) end = line.size();
    const int value = ReadDecimal(line.substr(start, end - start));
    switch (field) {
      case 0: status->first = value; break;
      case 1: status->second = value; break;
      case 2: status->battery = value; break;
      case 3: status->position = value > 0 ? 1 : 0; break;
      default: break;
    }
    start = end + 1;
  }
}

}  // namespace

void ReadCameraList(const std::string& body, CaptureListStatus* status, std::vector<std::string>* names) {
  size_t start = 0;
  for (size_t end = body.find("\r\n"); end != std::string::npos; start = end + 2, end = body.find("\r\n", start)) {
    const std::string line = body.substr(start, end - start);
    if (line.find(',') != std::string::npos)
      ReadStatusLine(line, status);
    else if (!line.empty())
      names->push_back(line);
  }
}

std::string CaptureListStatusLine(const CaptureListStatus& status) {
  return std::to_string(status.first) + "," + std::to_string(status.second) + "," + std::to_string(status.position) +
         "," + std::to_string(status.battery) + "\r\n";
}

std::string CaptureListLine(const std::string& name, bool preview, int stitchState) {
  return name + (preview ? " Y " : " N ") + std::to_string(stitchState) + "\r\n";
}
