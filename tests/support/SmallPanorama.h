// For stitches whose checks do not need the full-size panorama: the render
// pass draws it smaller than 16,384 x 8,192, so the job runs every stage and
// status to its end at a fraction of the render's cost.
#pragma once

#include "stitch/core/JobTestHooks.h"
#include "stitch/core/StitchContext.h"

namespace testsupport {

// Level exponents of the panorama's top level: 2,048 x 1,024, and
// 8,192 x 4,096, the smallest panorama the desktop programs' readers open.
constexpr int kSmallPanoramaExponent = 22;
constexpr int kReadablePanoramaExponent = 26;

// Sets the colourCorrected hook (ClearJobTestHooks clears it).
inline void DrawPanoramaWithExponent(int levelExponent) {
  TestHooks().colourCorrected = [levelExponent](StitchEngine&) {
    StitchContext::Instance()->SetLevelExponent(levelExponent);
  };
}

inline void DrawSmallPanorama() { DrawPanoramaWithExponent(kSmallPanoramaExponent); }

}  // namespace testsupport
