// One matched point pair between the two images of a lens pair, in centred,
// half-diagonal-scaled coordinates; ratio is the squared descriptor distance
// of the best candidate over that of the second best (smaller is better).
#pragma once

namespace zentrava {

struct MatchedPair {
  double xA = 0, yA = 0;
  double xB = 0, yB = 0;
  double ratio = 0;
};

}  // namespace zentrava
