// A lens's window on the panorama cell grid: a rectangle of the same raster
// that covers the lens's footprint, with one LensCell per covered cell. Window
// cell (i, j) is panorama cell (wrapped column of startColumn + i,
// startRow + j); a window may run past the last real column, whose columns
// then wrap when mapped to the panorama.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class LensPose;
class PanoCellGrid;
struct PanoCell;
class TrigTables;
struct TrigTableRef;

// Bits of LensCell::flags.
namespace lens_cell_flags {
constexpr uint8_t kValid = 1u << 0;
constexpr uint8_t kShared = 1u << 1;        // another lens covers the cell too / overlaps an assigned cell
constexpr uint8_t kShiftMeasured = 1u << 2; // the parallax shift here comes from matches
constexpr uint8_t kCorrectionTarget = 1u << 3;
constexpr uint8_t kInside = 1u << 4;        // inside the lens image
constexpr uint8_t kVisited = 1u << 5;
} // namespace lens_cell_flags

struct LensCell {
  int32_t srcX, srcY;       // cell centre in the lens preview, 1/32 pixel
  int16_t sampleX, sampleY; // position on the lens's cell-statistics sample grid
  int16_t shiftX, shiftY;   // parallax shift in normalised image units, Q15
  int16_t colour[3];        // mean colour blue, green, red, 14-bit tone codes
  int16_t smoothedCorrection[3];
  int16_t correction[3];
  uint16_t radius;       // distorted normalised radius, Q15, 0 .. 1.99
  uint16_t borderWeight; // Q15, 0 .. 1.99
  uint8_t lumaRange;
  uint8_t flags; // lens_cell_flags
};

class LensCellGrid {
public:
  // Binds the tables and sizes the window over the owner's footprint (its
  // range: minimum longitude, minimum polar angle, maximum longitude, maximum
  // polar angle) with the job's StitchStatus frame and cell step; the cells
  // are zeroed.
  LensCellGrid(LensPose* owner, int lensIndex, PanoCellGrid* grid);
  LensCellGrid(const LensCellGrid&) = delete;
  LensCellGrid& operator=(const LensCellGrid&) = delete;

  void Init(LensPose* owner, int lensIndex, PanoCellGrid* grid);
  void FreeCells();

  // Fills the shift field from the cells marked shift-measured: shiftX, then
  // shiftY.
  void DensifyShifts();
  // component 1: shiftX, component 0: shiftY.
  void DensifyShiftComponent(int component);

  // Projection of the window's cells into the lens preview (the operations
  // of the seam and colour stages).
  //
  // Every cell, row by row: ProjectCell.
  void ProjectAllCells();
  // Places window cell (column, row) in the lens preview at the inverse
  // distance of its panorama cell: srcX, srcY, radius, borderWeight, the
  // inside and valid flags (every other flag cleared), the position on the
  // sample grid; the correction is cleared.
  void ProjectCell(int column, int row);
  // Re-projects one cell at inverse distance v (at least 1e-9): srcX, srcY,
  // radius and the valid flag only.
  void ProjectCellAtDepth(int column, int row, double v);

  struct Coverage {
    bool overlaps = false; // some valid cell lies on a cell already assigned
    bool free = false;     // some valid cell lies on a cell not assigned yet
    // First column, first row, last column, last row of the overlapped
    // cells in panorama columns (not wrapped); (32767, 32767, 0, 0) when none.
    int16_t box[4] = {32767, 32767, 0, 0};
  };
  // Marks the cells the lens can show at some depth of their depth-step
  // range (valid), and of those the ones on assigned panorama cells (shared,
  // the panorama cell gets its overlap flag); small islands of free cells
  // are then trimmed.
  Coverage MeasureCoverage();
  // Takes the first unvisited region of valid, unshared cells (4-connected)
  // and, when it has fewer than `limit` cells, clears the valid flag of its
  // cells that border an invalid cell. False when no such region is left.
  bool TrimFreeRegions(int limit);
  // Multiplies the colour of every valid cell by Q14 gains (blue, green, red)
  // in linear light.
  void ApplyGains(const int32_t gains[3]);
  // Clears the correction of every cell.
  void ClearAccumulators();

  // Colour corrections of the exposure balance. The cells' correction holds
  // the targets (reference colour minus own colour) on entry: accepts the
  // plausible ones, drops outliers, fills a smooth field over the whole
  // window and adds it to the valid cells' colours (the field stays in
  // correction).
  void SolveCellCorrections();
  // Gaussian smoothing (width sigma) of the accepted targets, channel by
  // channel, into smoothedCorrection or, inPlace, into correction.
  void SmoothCorrections(bool inPlace, double sigma);
  // One channel of correction in every cell, solved from the accepted cells.
  void FillCorrections(int channel);
  // Colour-cast model and white balance (the colour-correction stage).
  //
  // Every valid cell's colour passed through the job's chroma maps (a cell
  // whose luma is 0 keeps its colour).
  void ApplyChromaMap();
  // Per region of a 4 x 4 split of the lens image (by the cells' source
  // positions, row-major): mean Cb/Y and Cr/Y of the well-exposed cells and
  // the mean absolute deviations from those means; 0 for an empty region.
  void SumCellColours(double meanCb[16], double meanCr[16], double devCb[16], double devCr[16]) const;
  // Chroma box around a neutral colour: |Cb/Y - cb| < halfCb and
  // |Cr/Y - cr| < halfCr.
  struct ChromaBox {
    double cb = 0, cr = 0, halfCb = 0, halfCr = 0;
  };
  // Adds 1 at bin tone(Y) / 16 of a 4096-bin histogram for every
  // well-exposed cell inside the box.
  void HistogramNeutralLumaYcc(const ChromaBox& box, int64_t histogram[4096]) const;
  // Sums B/Y, G/Y, R/Y over the well-exposed cells inside the box whose bin
  // tone(Y) / 16 lies above `floorBin`, and counts them.
  void SumNeutralColoursYcc(const ChromaBox& box, int floorBin, double sums[3], int64_t* count) const;
  // Adds 1 at bin tone(Y) / 16 for every well-exposed cell whose B/Y, G/Y
  // and R/Y lie within 0.1 of `means`.
  void HistogramNeutralLumaRgb(const double means[3], int64_t histogram[4096]) const;
  // Sums B/Y, G/Y, R/Y over those cells whose bin lies in lowBin .. highBin,
  // and counts them.
  void SumNeutralColoursRgb(const double means[3], int lowBin, int highBin, double sums[3], int64_t* count) const;

  // The panorama cell of window cell (column, row), or null when its row
  // lies outside the grid.
  PanoCell* PanoCellAt(int column, int row) const;

  // Nearest window cell of a direction; false outside the window.
  bool CellOf(double longitude, double polar, int* column, int* row) const;
  LensCell& At(int column, int row) { return cells[static_cast<size_t>(row) * width + column]; }
  const LensCell& At(int column, int row) const { return cells[static_cast<size_t>(row) * width + column]; }

  const TrigTables* trig = nullptr;
  TrigTableRef* sinCosRef = nullptr;
  TrigTableRef* atanRef = nullptr;
  LensPose* owner = nullptr;
  PanoCellGrid* grid = nullptr;
  double originLon = 0, originPolar = 0; // centre of window cell (0, 0)
  double cellSize = 0;
  int startColumn = 0, startRow = 0; // panorama cell of window cell (0, 0)
  int width = 0, height = 0;
  int realColumns = 0;
  std::vector<LensCell> cells; // width x height, row after row
  int16_t lensIndex = 0;
  uint8_t offsetFlag = 0;

private:
  // Band repair of the correction targets of a middle-row lens of the
  // 30-lens layout: finds a row or column band of strong targets next to
  // cells only this lens sees, drops them and refits the bright region
  // along the band's peak line. True when a band was repaired.
  bool RepairBand();
  void DensifyPlanar(int component);
  void DensifyPolar(int component);
};
