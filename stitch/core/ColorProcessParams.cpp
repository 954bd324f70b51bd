/*
 * Sets up the fixed colour constants and turns the tone curve into a table that maps curve output
 * back to linear level with one array read. The constructor copies the tables and then calls
 * BuildCurveLut, which goes from toneCurve to inverseCurve, from there to a finer local table, and
 * from that to lookup. Each stage reads the one before, so a changed toneCurve needs BuildCurveLut
 * again.
 */
#include "stitch/core/ColorProcessParams.h"

#include <algorithm>
#include <cstring>

namespace {

// Changes here need a new inverse: this Q8 matrix times the Q14 one gives Q22. First row times
// first column is 256 * 17666 - 53 * 4951 - 27 * 2441 = 4194186, against 4194304 for 1.0.
constexpr int32_t kColorMatrix[3][3] = {
    {256, -53, -27},
    {-80, 320, -70},
    {-18, -62, 256},
};

// The inverse of kColorMatrix, rounded.
constexpr int32_t kInverseColorMatrix[3][3] = {
    {17666, 3471, 2812},
    {4951, 14813, 4573},
    {2441, 3832, 17689},
};

// Must not decrease, as BuildCurveLut searches it for the segment around a target. The last two
// points are both 4080, so point 255 already marks the top.
constexpr uint16_t kToneCurve[ColorProcessParams::kCurvePoints] = {
    0,    172,  318,  444,  556,  656,  747,  830,  907,  978,  1045, 1107, 1166, 1222, 1275, 1325,
    1373, 1419, 1463, 1505, 1546, 1585, 1623, 1659, 1694, 1728, 1762, 1794, 1825, 1855, 1884, 1913,
    1941, 1968, 1995, 2021, 2046, 2071, 2095, 2119, 2142, 2165, 2187, 2209, 2231, 2252, 2272, 2293,
    2313, 2332, 2351, 2370, 2389, 2407, 2425, 2443, 2460, 2478, 2495, 2511, 2528, 2544, 2560, 2576,
    2591, 2607, 2622, 2637, 2652, 2666, 2681, 2695, 2709, 2723, 2736, 2750, 2763, 2777, 2790, 2803,
    2816, 2828, 2841, 2853, 2865, 2878, 2890, 2902, 2913, 2925, 2937, 2948, 2959, 2971, 2982, 2993,
    3004, 3014, 3025, 3036, 3046, 3057, 3067, 3077, 3088, 3098, 3108, 3118, 3127, 3137, 3147, 3156,
    3166, 3175, 3185, 3194, 3203, 3212, 3222, 3231, 3240, 3248, 3257, 3266, 3275, 3283, 3292, 3300,
    3309, 3317, 3326, 3334, 3342, 3350, 3358, 3367, 3375, 3382, 3390, 3398, 3406, 3414, 3422, 3429,
    3437, 3444, 3452, 3459, 3467, 3474, 3482, 3489, 3496, 3503, 3510, 3518, 3525, 3532, 3539, 3546,
    3553, 3559, 3566, 3573, 3580, 3587, 3593, 3600, 3607, 3613, 3620, 3626, 3633, 3639, 3646, 3652,
    3658, 3665, 3671, 3677, 3684, 3690, 3696, 3702, 3708, 3714, 3720, 3726, 3732, 3738, 3744, 3750,
    3756, 3762, 3768, 3773, 3779, 3785, 3791, 3796, 3802, 3808, 3813, 3819, 3824, 3830, 3835, 3841,
    3846, 3852, 3857, 3863, 3868, 3873, 3879, 3884, 3889, 3895, 3900, 3905, 3910, 3915, 3921, 3926,
    3931, 3936, 3941, 3946, 3951, 3956, 3961, 3966, 3971, 3976, 3981, 3986, 3991, 3996, 4000, 4005,
    4010, 4015, 4020, 4024, 4029, 4034, 4038, 4043, 4048, 4052, 4057, 4062, 4066, 4071, 4075, 4080,
    4080,
};

// Linear level given for targets above the curve's point 255.
constexpr int kCurveTop = 4080;
// The inverse curve expanded to 1/16 steps.
constexpr int kExpandedSize = 4096;
// Entries of the ramp that continues the expanded curve upward.
constexpr int kRampEntries = 4096;

}  // namespace

ColorProcessParams::ColorProcessParams()
    : firstFactor(0.3), secondFactor(3.5), firstLevel(216), mergeThreshold(900) {
  std::memcpy(colorMatrix, kColorMatrix, sizeof(colorMatrix));
  std::memcpy(inverseColorMatrix, kInverseColorMatrix, sizeof(inverseColorMatrix));
  std::memcpy(toneCurve, kToneCurve, sizeof(toneCurve));
  BuildCurveLut();
}

void ColorProcessParams::BuildCurveLut() {
  const uint16_t* t = toneCurve;

  // Inverse curve: where the piecewise-linear curve reaches 16 i, in sixteenths
  // of a curve point, rounded.
  for (int i = 0; i < kCurvePoints; ++i) {
    const int b = 16 * i;
    int value;
    if (b < t[0]) {
      value = 0;
    } else if (b > t[kCurvePoints - 2]) {
      value = kCurveTop;
    } else {
      int k = 0;
      while (k < kCurvePoints - 2 && !(t[k] <= b && b <= t[k + 1])) ++k;
      const int f = t[k];
      const int g = t[k + 1];
      // A flat segment would make the divisor below zero, so its left end is taken.
      if (f == g) {
        value = 16 * k;
      } else {
        // For i = 16, b = 256 lies between t[1] = 172 and t[2] = 318: ((2 * 84 + 62 * 1) * 16 +
        // 73) / 146 = 25. Adding half the divisor does the rounding.
        value = (((k + 1) * (b - f) + (g - b) * k) * 16 + ((g - f) >> 1)) / (g - f);
      }
    }
    inverseCurve[i] = static_cast<uint16_t>(value);
  }

  // Expansion to 1/16 steps by linear interpolation.
  int expanded[kExpandedSize];
  for (int n = 0; n < kExpandedSize; ++n) {
    const int frac = n & 15;
    const int lo = inverseCurve[n >> 4];
    // n >> 4 reaches 255, so this reads up to entry 256, the last of the 257 points.
    const int hi = inverseCurve[(n >> 4) + 1];
    expanded[n] = ((16 - frac) * lo + frac * hi + 8) >> 4;
  }

  // Lookup: the first value below the range, the expanded curve, a ramp rising
  // by 3 and 4 alternately above it, and the ramp's last value to the end.
  std::fill(lookup, lookup + kLookupOffset, static_cast<uint16_t>(expanded[0]));
  for (int n = 0; n < kExpandedSize; ++n) lookup[kLookupOffset + n] = static_cast<uint16_t>(expanded[n]);
  const int rampStart = kLookupOffset + kExpandedSize;
  const int top = expanded[kExpandedSize - 1];
  // Each pair adds 7: from top = 4080 the ramp runs 4083, 4087, 4090, 4094 and ends at 4080 + 7 *
  // 2048 = 18416, which fits in 16 bits.
  for (int m = 0; m < kRampEntries / 2; ++m) {
    lookup[rampStart + 2 * m] = static_cast<uint16_t>(top + 7 * (m + 1) - 4);
    lookup[rampStart + 2 * m + 1] = static_cast<uint16_t>(top + 7 * (m + 1));
  }
  const int tailStart = rampStart + kRampEntries;
  std::fill(lookup + tailStart, lookup + kLookupSize, lookup[tailStart - 1]);
}
