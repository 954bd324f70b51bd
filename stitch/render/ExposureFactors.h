// Brightness factors of a bracket merge: every exposure is brought onto the
// scale of the brightest one by the factor of its kind. The reference
// exposure has factor 4; brighter exposures are added with kind 1 (factor 2)
// or 2 (factor 1), darker ones with kind 1 (8), 2 (16), 3 (32) or any other
// kind (128). The preview merger and the full-resolution tables share them.
#pragma once

namespace exposure_factors {

constexpr int kReference = 4;

constexpr int Above(int kind) { return kind == 1 ? 2 : 1; }

constexpr int Below(int kind) { return kind == 1 ? 8 : kind == 2 ? 16 : kind == 3 ? 32 : 128; }

// The darkest factor of a merge mode: the scale of the merged codes.
constexpr int Darkest(int mergeMode) { return mergeMode < 2 ? 16 : (mergeMode < 4 ? 32 : 128); }

// The exposure the others are aligned to: 1 of three, 3 of six.
constexpr int Reference(int exposures) { return exposures == 3 ? 1 : 3; }

// Kind with which exposure e of a bracket of `exposures` is added (Above for
// the brighter ones, Below for the darker ones; 0 for the reference).
constexpr int KindOf(int exposure, int exposures, int mergeMode) {
  if (exposures == 3) return exposure == 1 ? 0 : 2;
  switch (exposure) {
    case 5: return 2;
    case 4: return 1;
    case 3: return 0;
    case 2: return 1;
    case 1: return mergeMode >= 4 ? 3 : 2;
    default: return mergeMode >= 4 ? 5 : 3;
  }
}

// Factor of exposure e: its light on the scale of the brightest exposure.
constexpr int OfExposure(int exposure, int exposures, int mergeMode) {
  return exposure == Reference(exposures)
             ? kReference
             : (exposure > Reference(exposures) ? Above(KindOf(exposure, exposures, mergeMode))
                                                : Below(KindOf(exposure, exposures, mergeMode)));
}

}  // namespace exposure_factors
