/*
 * Decides whether a lens and its tables suit the lane code, and runs that code for one block;
 * BlockColoursLanes does not repeat the check, so LanesTake must have accepted the same arguments
 * first.
 */
#include "stitch/render/BlockColourLanes.h"

#include <cstdint>

#include "stitch/render/PackedToneTable.h"
#include "stitch/render/TileLensMap.h"

namespace tilerender {

namespace {

constexpr int kExactBound = 1 << 20;

// Both ends are excluded: 1048575 passes, 1048576 and -1048576 do not.
bool Within(int v) { return v > -kExactBound && v < kExactBound; }

}  // namespace

bool LanesTake(const TileRenderTables& t, const TileLensInput& in) {
  if (!t.packedEncodeWide || !t.packedEncodeWide->LaneWords() || !t.chromaPairs || !t.shadingTriples) return false;
  // Without tone mapping these three may be missing and the lanes are still taken.
  if (t.toneMapping && (!t.packedEncodeBright || !t.packedEncodeBright->LaneWords() || !t.curvePairs)) return false;
  for (int c = 0; c < 3; ++c) {
    if (!Within(in.gains[c]) || !Within(t.gains[c])) return false;
    for (int k = 0; k < 3; ++k)
      if (!Within(t.matrix[c][k])) return false;
  }
  return true;
}

}  // namespace tilerender

#if defined(TILERENDER_HAVE_LANES)

#include <immintrin.h>

#include "stitch/render/LaneTarget.h"

// The .inc files are included inside this region so that their functions get the same target as
// their caller.
LANES_TARGET_PUSH("avx2,popcnt,bmi,bmi2")

namespace tilerender {

namespace {

#include "stitch/render/LaneVectors256.inc"
#include "stitch/render/LaneColourSteps.inc"

}  // namespace

void BlockColoursLanes(const TileRenderTables& t, const TileLensInput& in, const TileLensMapEntry* const e[4],
                       const BlockBlend& blend, int weight[16], int out[16][3]) {
  const BlockBlend* const blends[1] = {&blend};
  BlockColoursInLanes(t, in, e, blends, weight, out);
}

}  // namespace tilerender

LANES_TARGET_POP()

#endif
