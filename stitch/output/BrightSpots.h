// The bright-spot search of one full-size frame: small bright spots of its
// luma plane, appended to a spot file as SpotEntry records that a later job
// reads back to patch them.
#pragma once

#include <cstdint>

// Searches the width x height Y plane (rows top-down, width bytes each) and
// appends one record per spot to the file at path: the number of records
// appended, 0 when there are none (nothing is written), -1 when the file
// does not open or a write falls short.
int AppendBrightSpots(int lens, int exposure, int width, int height, const uint8_t* luma, const char* path);
