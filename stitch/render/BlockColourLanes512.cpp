// BlockColours in the 16 lanes of AVX-512 registers: the steps of the AVX2
// lanes on a layer of one register per plane, mask registers for the
// lanes' conditions and 16-lane gathers.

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

#include "stitch/render/LaneVectors512.inc"
#include "stitch/render/LaneColourSteps.inc"

}  // namespace

void BlockColoursWideLanes(const TileRenderTables& t, const TileLensInput& in, const TileLensMapEntry* const e[4],
                           const BlockBlend& blend, int weight[16], int out[16][3]) {
  BlockColoursInLanes(t, in, e, blend, weight, out);
}

}  // namespace tilerender

LANES_TARGET_POP()

#endif
