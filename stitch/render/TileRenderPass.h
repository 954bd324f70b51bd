// The arithmetic of the tile render pass: what one lens adds to one tile
// pixel. A block of 4 x 4 pixels interpolates the four lattice entries of the
// lens's map at its corners (Q4 factors, sum 16); every pixel then samples the
// lens's full-resolution 12-bit YCbCr image, turns it into RGB, applies the
// lens's shading, colour offsets and gains, the job's chroma correction and,
// with tone mapping on, the job's gains, colour matrix and direction tone
// curves. All integer fixed point; the blend weight is a division in floating
// point, and a block takes its integer quotients in double precision, which
// gives exactly the integer division's values (PixelColourSteps.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "stitch/render/PackedToneTable.h"

class StitchContext;
struct StitchTables;
struct TileLensMap;
struct TileLensMapEntry;

// The job's tables and colour settings the pass reads; null tables are not
// allowed.
struct TileRenderTables {
  const uint16_t* shading[3] = {};          // lensTypeShading, blue, green, red
  const int32_t* toneEncodeWide = nullptr;  // 2^21 entries
  const int32_t* toneDecode = nullptr;      // 65,536 entries, each at least 1
  const uint16_t* toneEncodeBright = nullptr;  // 2^20 entries
  const uint16_t* chromaMapX = nullptr;     // 512 x 512
  const uint16_t* chromaMapY = nullptr;
  const int32_t* colourTable = nullptr;     // 256 x 256
  bool toneMapping = false;                 // odd colour mode
  int gains[3] = {16384, 16384, 16384};     // Q14 blue, green, red
  int matrix[3][3] = {};                    // Q8; rows blue, green, red out; columns red, green, blue in
  const uint16_t* directionCurves = nullptr;  // 33 x 64 curves of 257 entries, curve = column + 64 row
  // The two tone encoders packed (PackToneTables); the pass reads these when
  // set, the plain tables otherwise. Shared by copies.
  std::shared_ptr<const PackedToneTable> packedEncodeWide, packedEncodeBright;
  // The chroma maps side by side (PairChromaMaps): chromaMapX in the low
  // half of each entry, chromaMapY in the high half, so that a lookup reads
  // half as many cache lines; read when set. Shared by copies.
  std::shared_ptr<const std::vector<uint32_t>> chromaPairs;
  // For reads of 64-bit elements (InterleaveLaneTables): the three shading
  // tables side by side, entry q = blue | green << 16 | red << 32; the
  // direction curves by pairs of columns, entry (64 row + column) x 256 + h
  // holding entries h and h + 1 of curve (row, column), then of curve (row,
  // column + 1 mod 64), each less 32,768 as a signed 16-bit value. Shared by
  // copies; null where not laid out (curve pairs: no direction curves).
  std::shared_ptr<const std::vector<uint64_t>> shadingTriples, curvePairs;

  // The tables of the running job, tone encoders packed.
  static TileRenderTables FromJob(const StitchTables& tables, const StitchContext& context);
  // Packs toneEncodeWide and toneEncodeBright as they are now.
  void PackToneTables();
  // Pairs chromaMapX and chromaMapY as they are now.
  void PairChromaMaps();
  // Lays out shadingTriples and curvePairs from the tables as they are now.
  void InterleaveLaneTables();
};

// The current lens of a tile's render job.
struct TileLensInput {
  int lens = -1;
  const uint16_t* y = nullptr;   // Y sample of the first pixel inside the margins
  const uint16_t* uv = nullptr;  // U sample of the first chroma pixel inside the margins
  int yRowLength = 0;            // samples per Y row; chroma rows are half as long
  int yPlaneSize = 0;            // samples of the Y plane; V lies a quarter of it after U
  int width = 0, height = 0;     // lens image, preview pixels
  int gains[3] = {16384, 16384, 16384};  // the lens's Q14 gains, blue, green, red
};

// What the interpolated map gives one pixel, in the map's units times 16.
struct TilePixelSource {
  int sourceX = 0, sourceY = 0;  // 1/512 preview pixel
  int radial = 0;
  int offsets[3] = {};           // blue, green, red
  int colatitude = 0;            // 16 x code
  int longitude = 0;             // 16 x code, unwrapped inside the block
};

namespace tilerender {

// The block's longitude codes made continuous: codes below the largest code
// minus 8192 are taken 16384 higher.
inline void UnwrapLongitudes(const int in[4], int out[4]) {
  const int a = in[0] > in[1] ? in[0] : in[1], b = in[2] > in[3] ? in[2] : in[3];
  const int top = (a > b ? a : b) - 8192;
  for (int i = 0; i < 4; ++i) out[i] = in[i] < top ? in[i] + 16384 : in[i];
}

// Source position in 1/32 preview pixel (1/16 full-resolution pixel) of an
// interpolated map position, clamped to the lens image and its margins.
void ClampedSource(const TilePixelSource& p, const TileLensInput& in, int* px, int* py);

// Bilinear Y (Q8 of 12-bit) and Cb, Cr (Q8) at a position from ClampedSource.
void SampleLens(const TileLensInput& in, int px, int py, int* yv, int* cb, int* cr);

// The colour one lens gives a pixel before blending, 0..65535 per channel
// (blue, green, red), from the samples and the interpolated map values.
void PixelColour(const TileRenderTables& t, const TileLensInput& in, int yv, int cb, int cr,
                 const TilePixelSource& p, int out[3]);

// The blend weight (Q14) of `own` at block (bc, bl), pixel (k, j), among the
// maps that cover all four corners of the block; 0 skips the pixel.
int BlendWeight(TileLensMap* const* maps, int mapCount, const TileLensMap& own, int bc, int bl, int k, int j);

// The corner weights BlendWeight reads, gathered once for a whole block.
class BlockBlend {
public:
  BlockBlend(TileLensMap* const* maps, int mapCount, const TileLensMap& own, int bc, int bl);
  // BlendWeight of pixel (k, j) of the block.
  int Weight(int k, int j) const;
  // The weights of all 16 pixels (pixel (k, j) at 4 j + k); whether one is
  // at least 1.
  bool Weights(int weight[16]) const;

private:
  static constexpr int kMaxMaps = 64;
  bool whole_ = false;  // no overlap: the lens takes the block alone
  int count_ = 0;       // maps covering all four corners, in map order
  int own_ = -1;        // own's place among them
  int corners_[kMaxMaps][4];
};

// The colours one lens gives the 16 pixels of a 4 x 4 block whose four map
// corners e (top-left, top-right, bottom-left, bottom-right) all have weight:
// pixel (k, j) at 4 j + k gets its blend weight (below 1: the pixel takes
// nothing from the lens) and its colour scaled by that weight.
void BlockColours(const TileRenderTables& t, const TileLensInput& in, const TileLensMapEntry* const e[4],
                  const BlockBlend& blend, int weight[16], int out[16][3]);

// BlockColours of two blocks of the lens, the same as a call for each:
// block b's corners e[4 b] .. e[4 b + 3] and blend[b], its weights and
// colours at 16 b .. 16 b + 15. Where the processor has AVX-512 both go
// through the lanes side by side.
void BlockColoursPair(const TileRenderTables& t, const TileLensInput& in, const TileLensMapEntry* const e[8],
                      const BlockBlend* const blend[2], int weight[32], int out[32][3]);

// The builds of BlockColours, for comparison: the portable steps, the steps
// in AVX2 lanes, and those of BlockColoursPair in AVX-512 lanes (null where
// the processor or the build has no AVX2, or no AVX-512; tables the lanes do
// not take go to the steps built for AVX2). BlockColours runs the AVX2 lanes
// where there are any, BlockColoursPair the AVX-512 lanes where there are
// any.
using BlockColoursFunction = void (*)(const TileRenderTables&, const TileLensInput&, const TileLensMapEntry* const*,
                                      const BlockBlend&, int*, int (*)[3]);
using BlockPairFunction = void (*)(const TileRenderTables&, const TileLensInput&, const TileLensMapEntry* const*,
                                   const BlockBlend* const*, int*, int (*)[3]);
BlockColoursFunction PortableBlockColours();
BlockColoursFunction LaneBlockColours();
BlockPairFunction WideLaneBlockPairs();

// Pro edition output: adds a value to a panorama sample, capped at 65,280.
inline void AddCapped(uint16_t* sample, int value) {
  const int sum = *sample + value;
  *sample = static_cast<uint16_t>(sum > 65280 ? 65280 : sum);
}

// Tries attempt(quality) from the start quality down in steps of 5 while the
// failed attempt's quality was above 45 (70 tries 70 .. 45; 100 tries twelve
// times). The quality that succeeded, or -1.
int EncodeAtFallingQuality(int startQuality, const std::function<bool(int quality)>& attempt);

}  // namespace tilerender
