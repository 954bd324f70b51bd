/*
 * Places a lens's window on the panorama raster and spreads measured parallax shifts over it. Init
 * derives the window from the lens footprint and the job's frame, so both must be set before
 * construction. DensifyShifts later takes the cells flagged as measured, solves a smooth field for
 * each shift component and writes it to every cell. Ordinary lenses are solved on the window
 * itself, nadir lenses in a view around the pole.
 */
#include "stitch/engine/LensCellGrid.h"

#include <algorithm>
#include <cmath>

#include "stitch/core/GridSolver.h"
#include "stitch/core/LensPose.h"
#include "stitch/core/StitchStatus.h"
#include "stitch/core/TrigTables.h"
#include "stitch/engine/CellMath.h"
#include "stitch/engine/PanoCellGrid.h"

namespace {

// Lens indexes from this one on are nadir images that straddle the pole.
constexpr int kFirstPolarLens = 30;

int16_t& ShiftComponent(LensCell& cell, int component) { return component == 1 ? cell.shiftX : cell.shiftY; }

// Solver position along one axis of the polar view, clamped into 0 .. 2d.
int PolarViewIndex(double v, int d) {
  const double t = std::trunc(v + d + 0.5);
  // The negated test also sends NaN to 0, and the upper bound is checked before the cast so that a
  // huge value cannot overflow int.
  if (!(t >= 0)) return 0;
  return t > 2.0 * d ? 2 * d : static_cast<int>(t);
}

} // namespace

LensCellGrid::LensCellGrid(LensPose* lensOwner, int index, PanoCellGrid* panoGrid) { Init(lensOwner, index, panoGrid); }

void LensCellGrid::Init(LensPose* lensOwner, int index, PanoCellGrid* panoGrid) {
  trig = TrigTables::Instance();
  sinCosRef = TrigTableRef::First();
  atanRef = TrigTableRef::Second();
  owner = lensOwner;
  grid = panoGrid;

  const StitchStatus* status = StitchStatus::Instance();
  const double lonMin = status->panoFrame[0], polMin = status->panoFrame[1], lonMax = status->panoFrame[2];
  const double h = status->cellStep;
  const double* footprint = owner->range; // min lon, min polar, max lon, max polar
  cellSize = h;
  realColumns = CountCells(lonMax - lonMin, h);
  startColumn = CountCells(footprint[0] - lonMin, h);
  startRow = CountCells(footprint[1] - polMin, h);
  width = std::max(CountCells(footprint[2] - lonMin, h) - startColumn + 4, 0);
  height = std::max(CountCells(footprint[3] - polMin, h) - startRow + 4, 0);
  // Raster counts start at 1 for the cell centred on the frame's minimum. With start column 21,
  // step 0.01 and minimum 0, window column 0 is centred at 0.20.
  originLon = (startColumn - 1) * h + lonMin;
  originPolar = (startRow - 1) * h + polMin;

  cells.assign(static_cast<size_t>(width) * height, LensCell{});
  lensIndex = static_cast<int16_t>(index);
  offsetFlag = 0;
}

void LensCellGrid::FreeCells() {
  cells.clear();
  // Clearing alone would keep the memory. Width and height stay as they were, so At must not be
  // used until Init runs again.
  cells.shrink_to_fit();
}

bool LensCellGrid::CellOf(double longitude, double polar, int* column, int* row) const {
  return NearestCell(longitude, polar, originLon, originPolar, cellSize, width, height, column, row);
}

void LensCellGrid::DensifyShifts() {
  DensifyShiftComponent(1);
  DensifyShiftComponent(0);
}

void LensCellGrid::DensifyShiftComponent(int component) {
  if (cells.empty()) return;
  if (lensIndex < kFirstPolarLens)
    DensifyPlanar(component);
  else
    DensifyPolar(component);
}

void LensCellGrid::DensifyPlanar(int component) {
  GridSolver solver(width, height, false, 0, 0.0, trig::kHalfPi, 0.0);
  for (int j = 0; j < height; ++j)
    for (int i = 0; i < width; ++i) {
      LensCell& cell = At(i, j);
      if (cell.flags & lens_cell_flags::kShiftMeasured) solver.SetEntry(i, j, ShiftComponent(cell, component) / 32768.0);
    }
  // Without a measured cell the solver leaves a zero field.
  solver.Solve(2, 2e-5);
  // Measured cells are overwritten too but keep their flag, so a second run would start from
  // solved values.
  for (int j = 0; j < height; ++j)
    for (int i = 0; i < width; ++i) ShiftComponent(At(i, j), component) = SaturateToInt16(solver.GetValue(i, j) * 32768.0);
}

// The window of a nadir image is solved in a view centred on the pole, where
// longitude is the angle around the centre and the pole distance the radius.
void LensCellGrid::DensifyPolar(int component) {
  const double h = cellSize, p0 = originPolar;
  const bool south = p0 >= trig::kHalfPi;
  const double reach = south ? trig::kPi - p0 : height * h + p0;
  // A solver node spans 0.8 of a cell, and d is the radius in nodes: step 0.01 and reach 0.4 give
  // d 50 and a 101 x 101 view.
  const double dValue = std::trunc(reach / (0.8 * h) + 0.9);
  // A radius out of range leaves a single node, which all cells then share.
  const int d = dValue > 0 && dValue < 4096 ? static_cast<int>(dValue) : 0;
  const int size = 2 * d + 1;

  std::vector<int> position(cells.size());
  for (int j = 0; j < height; ++j)
    for (int i = 0; i < width; ++i) {
      const double lon = i * h + originLon, p = j * h + p0;
      const double q = (south ? trig::kPi - p : p) * 1.25 / h;
      double s, c;
      trig->SinCos(lon, &s, &c);
      const int x = PolarViewIndex(c * q, d), y = PolarViewIndex(s * q, d);
      // Row and column are packed into one number and split again below with / and %. For d 50 and
      // step 0.01, a cell 0.2 from the pole at longitude 0 lands on x 75, y 50.
      position[static_cast<size_t>(j) * width + i] = y * size + x;
    }

  GridSolver solver(size, size, false, 0, 0.0, trig::kHalfPi, 0.0);
  for (size_t k = 0; k < cells.size(); ++k)
    if (cells[k].flags & lens_cell_flags::kShiftMeasured)
      solver.SetEntry(position[k] % size, position[k] / size, ShiftComponent(cells[k], component) / 32768.0);
  solver.Solve(2, 2e-5);
  for (size_t k = 0; k < cells.size(); ++k)
    ShiftComponent(cells[k], component) =
        SaturateToInt16(solver.GetValue(position[k] % size, position[k] / size) * 32768.0);
}
