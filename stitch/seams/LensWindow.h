// How a lens's window on the cell grid answers for a panorama cell: grid
// column c maps back to window column c - startColumn brought into 1 .. P
// (P the wrap period; unchanged when the grid does not wrap) and row
// r - startRow.
#pragma once

#include "stitch/engine/LensCellGrid.h"

inline bool WindowPosition(const LensCellGrid& lens, int column, int row, int* i, int* j) {
  int c = column - lens.startColumn;
  if (lens.realColumns > 0) {
    while (c < 1) c += lens.realColumns;
    while (c > lens.realColumns) c -= lens.realColumns;
  }
  const int r = row - lens.startRow;
  if (c < 0 || c >= lens.width || r < 0 || r >= lens.height) return false;
  *i = c;
  *j = r;
  return true;
}

// The lens cell of a panorama cell, null outside the window.
inline LensCell* WindowCell(const LensCellGrid& lens, int column, int row) {
  int i, j;
  if (!WindowPosition(lens, column, row, &i, &j)) return nullptr;
  return const_cast<LensCell*>(&lens.At(i, j));
}

inline bool InWindow(const LensCellGrid& lens, int column, int row) {
  int i, j;
  return WindowPosition(lens, column, row, &i, &j);
}

// The lens covers the panorama cell validly.
inline bool CoversValidly(const LensCellGrid& lens, int column, int row) {
  const LensCell* cell = WindowCell(lens, column, row);
  return cell && (cell->flags & lens_cell_flags::kValid);
}
