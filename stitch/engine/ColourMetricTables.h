// Integer lookup tables with which the feature extraction and matching compare
// 8-bit tone values: linear light of a code, a code brightened by a linear
// step, a weight for code differences, cube-root lightness curves at four
// scales and a fourth-root compression curve. One block per job (a
// process-wide singleton): created by the job set-up, filled by Build once the
// job's tone curve exists, freed by the engine after the parallax stage or by
// the job's release.
#pragma once

#include <cstddef>
#include <cstdint>

struct ColourMetricTables {
  // Linear light of 8-bit code i on a 12-bit scale.
  int32_t linearOfCode[256];
  // Weight (0 .. 1023) of a code difference d at 256 + d, d = -255 .. 255.
  int32_t diffWeight[512];
  // [s][j]: 8-bit code of (linear light of code j plus s / 512 of full scale).
  int32_t shiftedCode[256][256];
  // [m][256 + d]: cube-root lightness of |d| at scale 2^-m, d = -255 .. 255.
  int32_t lightness[4][512];
  // Fourth-root compression (0 .. 8192) of a 15-bit value.
  int32_t rootCompress[32768];

  // Byte forms of two tables, for comparisons that look up many codes at
  // once: shiftedCode as bytes, and the low and high byte of the weight of
  // |d|. Set only where they hold the same values (every shifted code below
  // 256, the weights symmetric in d and below 2^16); byteFormsValid says so.
  uint8_t shiftedCodeBytes[256][256];
  uint8_t diffWeightLow[256];
  uint8_t diffWeightHigh[256];
  int32_t byteFormsValid;

  // Creates the job's block when there is none; its contents are undefined
  // until Build. Returns the block.
  static ColourMetricTables* Create();
  // The job's block, or null.
  static ColourMetricTables* Existing();
  // Frees the job's block.
  static void Free();

  // Fills every table of the block from the job's tone tables (StitchTables,
  // created with its defaults when missing).
  static void Build(ColourMetricTables* block);
  // Fills the byte forms and byteFormsValid from the 32-bit tables (Build
  // ends with it; a caller that changes those tables runs it again).
  static void BuildByteForms(ColourMetricTables* block);
};

static_assert(offsetof(ColourMetricTables, shiftedCodeBytes) == 404480, "five tables of 32-bit entries first");
