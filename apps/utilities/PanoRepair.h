// The repairs of an extended panorama JPEG, whose rows carry more than the
// panorama: columns t to t + E - 1 (E = t / 8) continue the picture past its
// right edge, and columns t + E to t + 3E - 1 of rows 0 to 4E - 1 hold two
// square azimuthal images of side 2E, the top pole above the bottom pole,
// each 45 degrees around its pole. level is t + 3E = v pixels (B,G,R) wide
// and u rows high.
#pragma once

#include <cstdint>

// Cross-fades the first E columns into the continuation: column 0 takes the
// continuation's pixel, and the picture's own weight grows by 1/E a column.
void RepairExtendedSeam(uint8_t* level, int t, int u, int v);

// Replaces the rows within t/16 of each pole by samples of its cap image,
// fading back to the picture's own rows up to E - t/1024 rows from the pole.
void RepairExtendedPoles(uint8_t* level, int t, int u, int v);
