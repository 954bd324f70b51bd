// Dither tables of the raw dump, filled once per program run by
// InitRandomTable when the recorder loop starts.
//
// g_rangeTable: for each 10-bit value the right shift applied to its dither
// (3 for 0..63, 2 for 64..191, 1 for 192..383, 0 above), so dark samples get
// little of it. g_rndTable: 16 rows of 3,264 pseudo-random values 0..7.
#pragma once

#include <cstdint>

constexpr int kTorvRawWidth = 3264, kTorvRawHeight = 2448;
constexpr int kTorvDitherRows = 16;

extern uint8_t g_rangeTable[1024];
extern uint8_t g_rndTable[kTorvDitherRows * kTorvRawWidth];

// Fills both tables, once per program run (later calls leave them as they
// are); the random rows come from the standard generator seeded with the
// current time in seconds.
void InitRandomTable();
