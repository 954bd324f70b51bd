#include "stitch/job/JobSettings.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "stitch/core/CaptureName.h"

int JobMergeMode(int hdrMode, int hdrSel) { return 2 * (hdrMode / 2) + (hdrSel >= 10 ? 1 : 0) - 2; }

ExposureSelection SelectExposure(int mergeMode, int hdrSel, int gammaMode) {
  if (hdrSel == 10) return {kMergeExposureIndex, std::min(std::max(gammaMode, 1), 6)};
  if (hdrSel > 10) return {kMergeExposureIndex, 1};
  int e;
  if (mergeMode <= 1) {
    e = hdrSel <= -2 ? 0 : (hdrSel <= 1 ? 1 : 2);
  } else if (mergeMode <= 3) {
    e = std::min(std::max(hdrSel + 3, 0), 5);
  } else {
    e = hdrSel >= 3 ? 5 : (hdrSel >= -1 ? hdrSel + 3 : (hdrSel >= -3 ? 1 : 0));
  }
  return {e, 1};
}

OutputTypeDigits::OutputTypeDigits(int outputType)
    : variant(std::min(std::max(outputType / 100, 0), 6)),
      // A negative output type has no preview digit.
      previews(std::max((outputType % 100) / 10, 0)),
      format(std::min(std::max(outputType % 10, 0), 3)) {}

std::string MakeOutputFileName(const char* folder, const char* captureName, int year, int month, int day, int hour,
                               int minute, int second, int index) {
  const size_t nameLength = captureName ? std::strlen(captureName) : 0;
  const std::string prefix =
      nameLength > kCaptureDateTimeLength ? std::string(captureName, nameLength - kCaptureDateTimeLength) : "";
  char text[kMaxJoinedPathLength + 1];
  if (index >= 0)
    std::snprintf(text, sizeof text, "%s%s%04d-%02d-%02d_%02d.%02d.%02d_%d.pno", folder ? folder : "", prefix.c_str(),
                  year, month, day, hour, minute, second, index);
  else
    std::snprintf(text, sizeof text, "%s%s%04d-%02d-%02d_%02d.%02d.%02d.pno", folder ? folder : "", prefix.c_str(),
                  year, month, day, hour, minute, second);
  return text;
}

std::string ChooseTemplateOutputName(const std::string& withIndex, const std::string& withoutIndex,
                                     const std::string& templateFileName) {
  // A name too short to hold the date text has nothing to compare.
  const size_t tail = kCaptureDateTimeLength + 4;
  if (templateFileName.size() < tail) return withoutIndex;
  const std::string date = templateFileName.substr(templateFileName.size() - tail, kCaptureDateTimeLength);
  return withIndex.find(date) != std::string::npos ? withIndex : withoutIndex;
}
