// The lens image model of the matching library: image size, margins of the
// caller's buffer and the ratio-test limit. One process-wide record, made
// on first use and set by every ConfigMatchInit; freed by ConfigMatchClean.
#pragma once

namespace zentrava {

struct MatchLensModel {
  int lensParam = 0;  // kept for the caller, not used by the matching
  int width = 3264;
  int height = 2448;
  int marginX = 0;  // extra bytes left and right of each row
  int marginY = 0;  // extra rows above and below the image proper
  double ratioLimit = 0.4;

  static MatchLensModel* Instance();
  static void Release();

  // Row stride of the caller's buffer.
  int Stride() const { return width + 2 * marginX; }
};

}  // namespace zentrava
