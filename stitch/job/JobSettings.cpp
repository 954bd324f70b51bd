/*
 * Turns the stitch arguments and the capture's HDR mode into the choices the driver works with;
 * JobMergeMode has to come first, as SelectExposure picks its exposure scale by that merge mode,
 * while the output-type digits and the template-dependent file name are derived on their own.
 */
#include "stitch/job/JobSettings.h"

#include <algorithm>

#include "stitch/core/CaptureName.h"

// The division drops the odd bit of hdrMode: 4 and 5 with hdrSel 10 both give 4 + 1 - 2 = 3.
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
    // Above merge mode 3 the dark end is compressed: hdrSel -1..2 gives 2..5, -2 and -3 share 1,
    // and lower values give 0.
    e = hdrSel >= 3 ? 5 : (hdrSel >= -1 ? hdrSel + 3 : (hdrSel >= -3 ? 1 : 0));
  }
  return {e, 1};
}

OutputTypeDigits::OutputTypeDigits(int outputType)
    : variant(std::min(std::max(outputType / 100, 0), 6)),
      // A negative output type has no preview digit.
      previews(std::max((outputType % 100) / 10, 0)),
      format(std::min(std::max(outputType % 10, 0), 3)) {}

std::string ChooseTemplateOutputName(const std::string& withIndex, const std::string& withoutIndex,
                                     const std::string& templateFileName) {
  // A name too short to hold the date text has nothing to compare.
  const size_t tail = kCaptureDateTimeLength + 4;
  if (templateFileName.size() < tail) return withoutIndex;
  const std::string date = templateFileName.substr(templateFileName.size() - tail, kCaptureDateTimeLength);
  return withIndex.find(date) != std::string::npos ? withIndex : withoutIndex;
}
