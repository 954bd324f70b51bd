// The two process-wide lookup tables of the seam search: the seam distance
// table (cell offsets and level differences turned into distance terms and
// slope classes) and the seam cost curve (the cost of a byte difference
// between two lenses). Both are built by the first seam search of a job and
// freed by the engine after its colour-correction stage.
#pragma once

#include <cstddef>
#include <cstdint>

struct SeamDistanceTable {
  static constexpr int kShortSide = 128;
  static constexpr int kLongRows = 512, kLongColumns = 256;

  // Five 128 x 128 distance tables, row = |dy|, column = |dx|: T0 exact, T1
  // both offsets reduced by 1, T2 both grown by 1, T3 reduced by 4, T4 grown by 4.
  int16_t distance[5][kShortSide][kShortSide];
  // Cubic slope penalty F[distance][level difference].
  float slope[kLongRows][kLongColumns];
  // Slope classes C0 (at the level difference), C1 (at it minus 2), C2 (plus 2).
  uint8_t slopeClass[3][kLongRows][kLongColumns];

  int T(int k, int dy, int dx) const { return distance[k][dy][dx]; }
  // Distances past the last row read the last row.
  float F(int row, int dl) const { return slope[row < kLongRows ? row : kLongRows - 1][dl]; }
  int C(int k, int row, int dl) const { return slopeClass[k][row < kLongRows ? row : kLongRows - 1][dl]; }
};

static_assert(offsetof(SeamDistanceTable, slope) == 163840, "float table after the five short tables");
static_assert(offsetof(SeamDistanceTable, slopeClass) == 688128, "byte tables after the float table");
static_assert(sizeof(SeamDistanceTable) == 1081344, "nine sub-tables");

// The two slope classes that the seam search reads for every point of a
// predecessor walk, from one table instead of two: C2 at (T1 row, level
// difference d) and C1 at (T2 row, d). Every slope-class table is the class
// of one offset (d, d - 2 floored at 0, d + 2) at a distance row, so a row
// of classes by offset 0 .. 257 holds both; the two distance rows of a cell
// offset, capped at the last row, sit side by side. Built from a distance
// table, it reads exactly the values of that table.
struct SeamPointClasses {
  static constexpr int kColumns = SeamDistanceTable::kLongColumns + 2;
  uint8_t classes[SeamDistanceTable::kLongRows][kColumns];
  uint16_t rows[SeamDistanceTable::kShortSide][SeamDistanceTable::kShortSide][2]; // T1, T2

  // C(2, T(1, dy, dx), dl) and C(1, T(2, dy, dx), dl) for dl in 0 .. 255.
  int Upper(int dy, int dx, int dl) const { return classes[rows[dy][dx][0]][dl + 2]; }
  int Lower(int dy, int dx, int dl) const { return classes[rows[dy][dx][1]][dl > 2 ? dl - 2 : 0]; }
};

void BuildSeamPointClasses(const SeamDistanceTable& table, SeamPointClasses* classes);

struct SeamCostCurve {
  static constexpr int kEntries = 512;
  float value[kEntries]; // value[256 + d]: cost of the byte difference d
};

// Fill the tables from the given weights (the StitchStatus cost weights and
// mean preview level).
void BuildSeamDistanceTable(SeamDistanceTable* table, float costWeightB);
// A mean preview level below 1 or not finite (a black capture) counts as 60.
void BuildSeamCostCurve(SeamCostCurve* curve, double meanPreviewLevel, float costWeightA);

namespace seam_tables {
// The process-wide tables, built from the job's StitchStatus when missing.
const SeamDistanceTable* DistanceTable();
const SeamCostCurve* CostCurve();
// The tables when they exist, else null.
const SeamDistanceTable* ExistingDistanceTable();
const SeamCostCurve* ExistingCostCurve();
// Frees both tables; the next seam search builds them again.
void Free();
} // namespace seam_tables
