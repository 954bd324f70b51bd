// The pyramid geometry the renderer gives a panorama cell grid, for tests
// and benchmarks of the panorama writers: level sizes shrinking by the
// square root of two, tile grids nested two levels apart, and the cell
// geometry behind the file info's angles.
#pragma once

#include "stitch/output/PanoPyramid.h"

namespace testsupport {

// A grid of nx x ny cells covering the full turn, whose first row starts at
// colatitude minY, rendered at level exponent c (level 0 is
// round(sqrt(2)^c) pixels wide). Even levels get empty tile slots (no
// encoded tiles yet); odd levels none.
void SetPyramidGeometry(PanoPyramid& pyramid, int c, int nx, int ny, double minY);

}  // namespace testsupport
