// Column-band matching of the column layouts: strips of the bottom-row
// images towards each neighbouring column, one strip pixel per fixed yaw
// angle, compared at eleven offsets to measure the yaw step between columns.
#pragma once

#include <cstdint>

namespace bands {
constexpr int kWidth = 1280;
constexpr int kHeight = 480;
constexpr int kBytes = kWidth * kHeight;
constexpr int kLookupRows = 31;
constexpr int kLookupColumns = 81;
constexpr int kLookupTable = kLookupRows * kLookupColumns;  // one of the four tables
constexpr int kShifts = 11;                                // -5 .. 5
constexpr int kMaxShift = 5;
constexpr double kPixelYaw = 3.141592653589793 * 0.00013020833333333333;  // pi / 7680
}  // namespace bands

// Cost of each shift s = -5 .. 5 (index s + 5) between two strips: the
// difference weights of q[x] - r[x + s] over columns 5 .. 1274 where both
// are sampled; `pairs` (optional) counts those pixel pairs. `diffWeight` is
// indexed 256 + d.
void BandShiftCosts(const uint8_t* q, const uint8_t* r, const int32_t* diffWeight, int64_t cost[bands::kShifts],
                    int64_t* pairs = nullptr);

// The best shift of the costs: the first smallest, or 0 when no cost two or
// more shifts away is at least 10 % higher.
int PickBandShift(const int64_t cost[bands::kShifts]);

// Column yaw step of a measured shift: -36 degrees plus sigma * shift strip
// pixels.
double BandYawStep(int shift, int sigma);

// Scales ten steps to sum to one full turn (-2 pi). Steps whose sum is not
// negative and finite are left alone; false then.
bool NormaliseColumnSteps(double steps[10]);
