// The per-sample steps of the lens cell image: the n x n samples of one
// window cell, resampled from the lens preview between the cell's four
// corners with the radial shading taken out. A plain build and, on x86-64,
// AVX2 and AVX-512 builds chosen at start-up; all give the same bytes for
// every input (the vector builds take the plain steps for a cell whose
// corners lie far outside the preview, for rows longer than 2^16 bytes and
// for cells of more than 1024 samples a side, and need the tables within the
// ranges that SampleTablesFit checks, the caller checks).
#pragma once

#include <cstdint>

class ToneBytes;

namespace lenscellsamples {

// The four corners of a window cell, in the order (i, j), (i + 1, j),
// (i, j + 1), (i + 1, j + 1): source positions in 1/32 pixel, radii in Q15,
// and how many of them lie inside the lens image (1 to 4).
struct CellCorners {
  int64_t x[4], y[4], radius[4];
  int count;
};

// What every cell of one lens shares.
struct SampleFrame {
  const uint8_t* planes[3];       // blue, green, red, at the first pixel inside the margins
  int rowLength;                  // bytes a preview row; rows have 16 bytes of margin on the right
  int n;                          // samples per cell edge
  const int* fraction;            // n fractions in 1/64, then 8 readable entries
  bool nadir;                     // the nadir image: no shading, blue 0 marks no data
  const int32_t* toneDecode;      // 65536 entries
  const int32_t (*colourTable)[256];
  const uint16_t* shading[3];     // 65536 entries each, indexed by the Q15 radius
  const ToneBytes* toneBytes;     // the bytes of the 2^20-entry tone table
};

// Fills the n x n samples of a cell from out (its sample (0, 0)) with rows
// `stride` bytes apart; samples not taken are left as they are.
using SampleCell = void (*)(const SampleFrame& frame, const CellCorners& corners, uint8_t* out, long stride);

SampleCell PortableCell();
// The AVX2 and the AVX-512 steps, or null where the processor lacks them.
SampleCell Avx2Cell();
SampleCell Avx512Cell();
// The widest vector step the processor has, else the plain one.
SampleCell FastCell();
bool HaveFastCell();

// Whether the tables lie within the ranges the AVX2 build handles exactly:
// decoded tones in [0, 2^21), colour table entries within +-2^24.
bool SampleTablesFit(const int32_t* toneDecode, const int32_t (*colourTable)[256]);

}  // namespace lenscellsamples
