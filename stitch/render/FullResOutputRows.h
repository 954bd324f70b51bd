// Rows of the full-resolution output stage. A row pair of the lens image is
// made in three steps over whole rows: the linear light of every pixel of a
// row (from the accumulated tone codes or from one decoded frame), its tone
// codes after the vignetting and radial shading gains, and the packed Y, Cb
// and Cr bytes of the two rows. Each step has a plain build and, on x86-64,
// AVX2 and AVX-512 builds chosen at start-up; all give the same values for
// every input (the vector shading steps need grid gains within 32 bits, the
// caller checks).
#pragma once

#include <cstdint>

namespace fullresrows {

constexpr int kWidth = 3264;
constexpr int kBlocks = kWidth / 2;  // 2 x 2 blocks of a row pair, one radius row half
// The vignetting grid's cells along a row: kCells cells of kCellBlocks
// blocks, the grid weight of the left node 0 .. kWeightOne.
constexpr int kCells = 16;
constexpr int kCellBlocks = kBlocks / kCells;  // 102
constexpr int kWeightOne = 4096;
// Channels of the interleaved radial curves: entry 4 r + c, c = 0, 1, 2 (the
// fourth is padding, so the three gains of a radius share a cache line).
constexpr int kCurveStride = 4;

// Tables of one row's shading.
struct ShadeRow {
  const int32_t* curves;      // interleaved radial curves (Q20), radius 0 .. 65535
  const uint16_t* radius;     // kBlocks radii; column x reads x mirrored about the centre
  const int64_t* vignet[3];   // Q20 grid gain of each block column, per channel
};

// One pixel row of a decoded frame with the colour steps of the single-frame
// path.
struct FrameRow {
  const unsigned char* luma;    // kWidth samples
  const unsigned char* cb;      // kBlocks samples (U)
  const unsigned char* cr;      // kBlocks samples (V)
  const uint16_t* lookup;       // inverse-curve lookup, 16384 entries
  const int32_t (*matrix)[3];   // rows R', G', B' over R, G, B, Q14
  const int32_t* linear;        // 16384 entries, none negative
};

// The rows' code planes of one pixel row: blue, green, red.
using Planes = int32_t* const[3];
using ConstPlanes = const int32_t* const[3];

// Where one row pair (rows 2j and 2j + 1 of the image) goes.
struct RowPairOut {
  unsigned char* y[2];        // kWidth bytes each
  unsigned char* yNibble[2];  // kWidth / 2 bytes each
  unsigned char* cb;          // kBlocks bytes
  unsigned char* cr;
  unsigned char* cbNibble;    // kBlocks / 2 bytes
  unsigned char* crNibble;
};

struct RowSteps {
  // gain[k] = (w x left[n] + (kWeightOne - w) x right[n] + 2^19) >> 20 for
  // every block k of cell n, w = weights[k - n kCellBlocks]; left and right
  // below 2^43 in magnitude (the grid's Q16 gains weighed by the row).
  // Returns whether every gain lies within 32 bits.
  bool (*gridGains)(const int64_t* left, const int64_t* right, const int32_t* weights, int64_t* gain);
  // lin[c][x] = max(toneDecode[planes[c][x]], 0).
  void (*accumulatedLinear)(const uint16_t* const planes[3], const int32_t* toneDecode, Planes lin);
  // lin[c][x]: the frame's YCbCr through the lookup, the matrix and the
  // linear table.
  void (*frameLinear)(const FrameRow& row, Planes lin);
  // code[c][x] = toneEncode[min((lin x gain x scale + 2^39) >> 40, 2^20 - 1)],
  // gain = max((V_c x curve_c(r) + 2^19) >> 20, 0); products wrap at 2^64
  // like the plain arithmetic, the index saturates where the product would
  // overflow.
  void (*shadeCodes)(const ShadeRow& shade, ConstPlanes lin, const uint16_t* toneEncode, uint64_t scale,
                     Planes codes);
  // The 12-bit YCbCr of a row pair's codes, high bytes and nibbles.
  void (*writeRowPair)(ConstPlanes first, ConstPlanes second, const RowPairOut& out);
};

const RowSteps& PortableSteps();
// The AVX2 steps, or null where the processor lacks AVX2.
const RowSteps* Avx2Steps();
// The AVX-512 steps (the shading and accumulated-light steps sixteen pixels
// a vector, the others those of the AVX2 build), or null where the processor
// lacks AVX-512.
const RowSteps* Avx512Steps();
// The widest vector steps the processor has, else the plain ones.
const RowSteps& FastSteps();
bool HaveFastSteps();

}  // namespace fullresrows
