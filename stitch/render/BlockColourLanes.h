// The colour steps of a 4 x 4 block with the pixels as planes of eight
// 32-bit lanes (AVX2, table reads by gathers); the 64-bit steps run in
// double-precision lanes, where every value the steps take is an integer
// below 2^53 and so exact, and the quotients are the same double divisions
// as the portable steps'. Gives the colours of the portable steps. The
// AVX-512 build takes two blocks at once, the 64-bit steps in 64-bit
// integer lanes. Both run the steps of LaneColourSteps.inc.
#pragma once

#include "stitch/render/TileRenderPass.h"

namespace tilerender {

// Whether the lanes take these tables and this lens: tone encoders packed
// with their lane words, chroma maps paired, shading (and, with tone
// mapping, direction curves) interleaved, gains and colour matrix within
// +-2^20 (so that the products stay exact in double precision).
bool LanesTake(const TileRenderTables& t, const TileLensInput& in);

#if defined(__GNUC__) && defined(__x86_64__)
#define TILERENDER_HAVE_LANES 1
// BlockColours in lanes, for tables LanesTake accepts; code built for AVX2.
void BlockColoursLanes(const TileRenderTables& t, const TileLensInput& in, const TileLensMapEntry* const e[4],
                       const BlockBlend& blend, int weight[16], int out[16][3]);
// The same for two blocks of the lens at once (block b's corners e[4 b] ..
// e[4 b + 3], its weights and colours at 16 b .. 16 b + 15), in AVX-512
// registers (F, BW, DQ, VL, VPOPCNTDQ): the same colours.
void BlockColoursWideLanes(const TileRenderTables& t, const TileLensInput& in, const TileLensMapEntry* const e[8],
                           const BlockBlend* const blend[2], int weight[32], int out[32][3]);
#endif

}  // namespace tilerender
