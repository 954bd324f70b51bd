// BlockColours of two blocks at once in AVX-512 registers: the steps of the
// AVX2 lanes on a layer of a register per block and plane, mask registers
// for the lanes' conditions, 16-lane gathers and the 64-bit steps in
// 64-bit integer lanes.

// GCC 12's AVX-512 intrinsics start some results from a deliberately
// undefined register, which its uninitialised-value check reports inside
// the compiler's own header; the checks are off for this file's code.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "stitch/render/BlockColourLanes.h"

#if defined(TILERENDER_HAVE_LANES)

#include <cstdint>

#include <immintrin.h>

#include "stitch/render/LaneTarget.h"

#include "stitch/render/PackedToneTable.h"
#include "stitch/render/TileLensMap.h"

LANES_TARGET_PUSH("avx512f,avx512bw,avx512dq,avx512vl,avx512vpopcntdq,avx2,popcnt,bmi,bmi2")

namespace tilerender {

namespace {

namespace half {
#include "stitch/render/LaneVectors512.inc"
}  // namespace half
#include "stitch/render/LaneVectorsPair.inc"
#include "stitch/render/LaneColourSteps.inc"

}  // namespace

void BlockColoursWideLanes(const TileRenderTables& t, const TileLensInput& in, const TileLensMapEntry* const e[8],
                           const BlockBlend* const blend[2], int weight[32], int out[32][3]) {
  BlockColoursInLanes(t, in, e, blend, weight, out);
}

}  // namespace tilerender

LANES_TARGET_POP()

#endif
