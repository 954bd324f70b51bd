// The 64-bit integer hash Ranhash (Numerical Recipes, 3rd edition), the one
// mixer of the stitching library, the linking and the matching libraries.
#pragma once

#include <cstdint>

uint64_t Ranhash(uint64_t u);
