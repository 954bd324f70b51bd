// Job settings that the driver derives from the stitch arguments and the
// capture header: the merge mode, the exposure and tone index, the digits of
// the output type and the output file name.
#pragma once

#include <string>

#include "stitch/core/CaptureName.h"
#include "stitch/core/MergeMode.h"

// Merge mode: 2 x trunc(hdrMode / 2) + (1 when hdrSel >= 10) - 2 (see
// MergesBracket).
int JobMergeMode(int hdrMode, int hdrSel);

// Exposure index of a merge (no single exposure is decoded).
constexpr int kMergeExposureIndex = 10;

struct ExposureSelection {
  int exposureIndex;  // 0..5, or kMergeExposureIndex
  int toneIndex;      // 1..6
  // The shot header's hdrSelIdxB: exposure index + 1, 0 for a merge.
  int HeaderSelection() const { return exposureIndex == kMergeExposureIndex ? 0 : exposureIndex + 1; }
};
ExposureSelection SelectExposure(int mergeMode, int hdrSel, int gammaMode);

// The three decimal digits of output_type.
struct OutputTypeDigits {
  int variant;  // hundreds, 0..6
  int previews; // tens: 0 stitch, 1 previews and stitch, 2..9 previews only
  int format;   // units, 0..3
  explicit OutputTypeDigits(int outputType);
  bool WritesPreviews() const { return previews >= 1; }
  bool PreviewsOnly() const { return previews >= 2; }
  bool FeedsEngine() const { return previews <= 1; }
};
// output_type 500..699: the per-view outputs of a depth capture.
inline bool IsViewOutputType(int outputType) { return outputType >= 500 && outputType <= 699; }

// The output name of template mode 5 with a single exposure: the name with
// the exposure index is kept only when it contains the date text of the
// template file's name (the 19 characters that end four before its end);
// otherwise the name without index.
std::string ChooseTemplateOutputName(const std::string& withIndex, const std::string& withoutIndex,
                                     const std::string& templateFileName);
