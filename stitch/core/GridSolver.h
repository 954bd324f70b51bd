// Fills a regular grid from values known at scattered cells: the caller pins
// values with SetEntry, solves, and reads every cell back. The solver works
// coarse to fine on sub-grids of step 2^k; on each relaxed level the known
// values are pinned to their nearest level points and the free points are
// relaxed by Gauss-Seidel sweeps until the largest change falls below the
// level's tolerance.
//
// Mode 0 is Laplace smoothing with over-relaxation; mode 1 mixes membrane and
// thin-plate smoothing with sin^2 row weights for latitude rows on a sphere.
// A periodic grid wraps around in x (longitude) and has no border columns;
// every grid has two border rows above and below its data rows.
#pragma once

#include <cstdint>
#include <vector>

class GridSolver {
public:
  static constexpr int kMaxSweeps = 3000;

  enum class Failure { kNone, kNoEntries, kNotConverged, kNonFinite };

  GridSolver(int width, int height, bool periodic, int mode, double membraneWeight, double firstAngle,
             double angleStep);

  // Range into which mode-1 updates are clamped (default: all doubles).
  void SetValueBounds(double lower, double upper) {
    lowerClamp_ = lower;
    upperClamp_ = upper;
  }

  // Pins a known value at data cell (x, y). Cells outside the grid and
  // values that are not finite are refused (false, nothing stored).
  bool SetEntry(int x, int y, double value);

  // Solves. False when a mode-1 level does not converge within 3000 sweeps
  // while the membrane weight is below 1 (the values keep the last sweep),
  // and also when there is no entry or the result would not be finite: the
  // grid then holds a constant (0 without entries, else the entries' mean).
  bool Solve(int minimumStep, double tolerance);
  // Repeats Solve, raising the membrane weight by 0.1 (at most 1.0) before
  // each retry, until it succeeds. False only for the failures that a higher
  // membrane weight cannot cure (no entry, non-finite result).
  bool SolveDamped(int minimumStep, double tolerance);

  // One sweep over the level of the given extents and step; returns the
  // largest absolute change.
  double Relax(int levelColumns, int levelRows, int step);

  double GetValue(int x, int y) const { return values_[CellIndex(x, y)]; }
  // Index of data cell (x, y) in the value array.
  int CellIndex(int x, int y) const { return (y + 2) * stride_ + (periodic_ ? x : x + 2); }

  void Free();

  // Makes the Laplace sweeps run strictly row by row instead of four rows at
  // once (the same values; for tests).
  void UseRowSweeps(bool rows) { rowSweeps_ = rows; }

  const std::vector<double>& Values() const { return values_; }
  int Stride() const { return stride_; }
  int Rows() const { return rows_; }
  int TopStep() const { return topStep_; }
  double MembraneWeight() const { return membrane_; }
  Failure LastFailure() const { return failure_; }

private:
  friend class GridSolverProbe;  // tests: one sweep on a grid filled by hand

  struct Entry {
    int x, y; // padded coordinates
    double value;
  };

  int LevelColumns(int step) const;
  int LevelRows(int step) const;
  void InterpolateFromCoarse(int step);
  void PinEntries(int step, std::vector<double>& distance);
  void ExtrapolateCorners(int levelColumns, int levelRows, int step);
  double RelaxLaplace(int levelColumns, int levelRows, int step);
  double RelaxThinPlate(int levelColumns, int levelRows, int step);
  // Replaces a field holding any non-finite value by the entries' mean.
  bool ReplaceNonFinite();

  std::vector<double> values_;
  std::vector<uint8_t> fixed_;
  std::vector<Entry> entries_;
  int width_ = 0, height_ = 0;
  int stride_ = 0;
  int rows_ = 0;
  int levelWidth_ = 0, levelHeight_ = 0;
  double firstAngle_ = 0, angleStep_ = 0;
  bool periodic_ = false;
  bool rowSweeps_ = false;
  int mode_ = 0;
  int topStep_ = 1;
  double lowerClamp_ = -1.7976931348623137e308;
  double upperClamp_ = 1.7976931348623137e308;
  double membrane_ = 0;
  double thinPlate_ = 1;
  std::vector<double> rowWeight_;
  std::vector<double> rowWeightSquared_;
  Failure failure_ = Failure::kNone;
};
