// Row steps of the preview merger: the colour path of BGR pixels into code
// planes, and the output stage that turns a row's values into the bytes of
// the lens's PreviewImage. Each step has a plain build and, on x86-64, AVX2
// and AVX-512 builds chosen at start-up; all give the same values for every
// input (the vector shading steps need their tables within the ranges that
// ShadeTablesFit checks, the caller checks).
#pragma once

#include <cstdint>
#include <vector>

namespace previewcolour {

// The colour path of count BGR pixels through a code table: each byte
// through the inverse tone curve (257 entries), the Q14 colour matrix, then
// the 16384-entry table read at (value + 1024) & 16383; plane 0 gets B', 1
// G', 2 R'.
using CodeRow = void (*)(const uint8_t* bgr, int count, const uint16_t* inverseCurve, const int32_t (*matrix)[3],
                         const int32_t* table, uint16_t* plane0, uint16_t* plane1, uint16_t* plane2);
CodeRow PortableRow();
CodeRow FastRow();
// The vector builds of the row that this processor runs, the fastest last:
// AVX2, then AVX-512 with byte permutes (VBMI).
std::vector<CodeRow> VectorRows();

// Output rows are whole preview rows.
constexpr int kRowWidth = 1632;
constexpr int kRadiusWidth = kRowWidth / 2;  // radius map row: column distance from the centre
constexpr int kGridColumns = 17;             // shading grid nodes per row
constexpr int kMaxToneIndex = (1 << 20) - 1;
// Bytes after the 2^20 output bytes that the AVX2 shading step may read.
constexpr int kOutputBytePadding = 4;

// A row's values through a guarded table Y (16384 entries, read at
// (value + 1024) & 16383), by plane: blue, green, red.
using LinearPlanes = int32_t* const[3];

// The tables of one row's shading. The grid gain of a pixel is the bilinear
// blend of four grid nodes; the blend between the two node rows is the same
// along a whole row, so the caller takes it once per row and grid column.
struct ShadeRow {
  const int32_t* curves[3];                  // Q20 radial curves, indexed by radius, per channel
  const uint16_t* radius;                    // kRadiusWidth radii; column m reads m mirrored about the centre
  const int64_t (*rowBlend)[kGridColumns];   // per channel: rw upper node + (4096 - rw) lower node
};

struct OutputSteps {
  // y[c][x] = yTable[(colour path value c of pixel x + 1024) & 16383].
  void (*frameLinear)(const uint8_t* bgr, int count, const uint16_t* inverseCurve, const int32_t (*matrix)[3],
                      const int32_t* yTable, LinearPlanes y);
  // y[c][x] = yTable[(codes[c][x] + 1024) & 16383].
  void (*codeLinear)(const uint16_t* const codes[3], int count, const int32_t* yTable, LinearPlanes y);
  // out[c][m] = outputByte[min(max((y gain 43691 + 2^39) >> 40, 0), 2^20 - 1)] with
  // gain = (curve_c[radius of m] g + 2^19) >> 20 and the grid gain
  // g = (cw rowBlend[c][cb] + (4096 - cw) rowBlend[c][cb + 1] + 2^19) >> 20, where the column's block is
  // cb = m / 102 and its weight cw = ((102 - m mod 102) 4096 + 51) / 102; all in 64-bit integers, and
  // where y gain 43691 would pass 2^63 the index is the top one.
  void (*shadeRow)(const ShadeRow& shade, const int32_t* const y[3], const uint8_t* outputByte,
                   uint8_t* const out[3]);
  // bytes[v] = (tone[v] + 128) >> 8 for the 2^20 entries of the output tone table.
  void (*toneBytes)(const uint16_t* tone, uint8_t* bytes);
};

const OutputSteps& PortableOutputSteps();
// The fastest vector steps this processor runs, else the plain ones.
const OutputSteps& FastOutputSteps();
// The vector steps this processor runs, the fastest last: AVX2, then the
// AVX2 steps with the shading in AVX-512.
std::vector<const OutputSteps*> VectorOutputSteps();
bool HaveFastOutputSteps();

// Whether the vector grid and shading steps give the plain steps' values with
// these tables: grid nodes 0 .. 2^19 - 1, curve entries 0 .. 2^28 - 1 and Y
// entries 0 .. 2^31 - 1 keep every product within the lanes' 64 bits.
bool ShadeTablesFit(const int32_t* const grid[3], int gridSize, const int32_t* const curves[3], int curveSize,
                    const int32_t* yTable, int yTableSize);

}  // namespace previewcolour
