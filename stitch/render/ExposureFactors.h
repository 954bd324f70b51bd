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

}  // namespace exposure_factors
