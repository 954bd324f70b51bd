// The preview writers' output stage written out for one pixel, from the
// job's StitchTables: the lens slot's shading grid and radial curve, then
// the output tone table.
#pragma once

#include <cstdint>

namespace testsupport {

// Output byte of channel c (0 blue, 1 green, 2 red) at buffer row l (rows
// bottom-up) and column m of a 1632 x 1224 PreviewImage of `lens`, for the
// pixel's linear value y (16.16 fixed point, 8-bit scale above black).
int PreviewOutputByte(int lens, int l, int m, int c, int64_t y);

}  // namespace testsupport
