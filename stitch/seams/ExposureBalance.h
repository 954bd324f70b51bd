// The exposure balance of one stitch: brings every lens to one colour
// balance in three layers and reports its steps in the status stage byte
// (11 gains solved, 12 reference colours and correction fields done, 13
// previews corrected).
//   1. one gain per lens and channel from sampled panorama cells that several
//      lenses see (LensGainSolver), applied to the lens cells;
//   2. a reference colour for every usable panorama cell, with steps of it
//      where the reference lens changes evened out, and per lens the
//      difference between that reference and its own cell colours;
//   3. per lens a smooth correction field fitted to those differences,
//      applied to the lens cells and, with the gains, to the lens's seam
//      preview.
// In template mode 5 the stored gains and offset flags are used instead of
// the solved ones and the stored ones are left as they are; otherwise the
// solved ones are stored in the StitchContext.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

class LensGainSolver;
class LensPoseRecord;
class PanoCellGrid;
class WorkerTeam;
struct PanoCell;
struct LensCell;

// Bits of PanoCell::flags that the balance writes.
namespace balance_cell_flags {
constexpr uint32_t kCovered = 1u << 0;
constexpr uint32_t kUsable = 1u << 1;
}  // namespace balance_cell_flags

class ExposureBalance {
public:
  // With a team, the lenses solve their cell corrections side by side (each
  // writes only its own cells).
  ExposureBalance(PanoCellGrid& grid, std::vector<std::unique_ptr<LensPoseRecord>>& lenses, LensGainSolver& solver,
                  WorkerTeam* team = nullptr);

  // The whole stage.
  void Run();

  // Covered and usable flags and lens counts of every grid cell, and the
  // shared flag of the lens cells.
  void CountUsableCells();
  // Reserves the solver and gathers its sample blocks: every fourth cell of
  // low contrast first, then more cells for the lens pairs that stay below
  // 16 % of their overlap.
  void CollectLensPairs();

  // Counters of the gathering, per ordered lens pair (index a * n + b).
  struct PairCounters {
    int lensCount = 0;
    std::vector<int> overlap;      // coarse cells both lenses cover
    std::vector<uint8_t> usable;   // some of them usable
    std::vector<int> gathered;     // gathered cells both lenses cover
    explicit PairCounters(int n);
  };
  // One sample block for the cell (column, row) and the pair counts.
  void GatherPairSamples(int column, int row, PairCounters& counters);

  // Reference colours, boundary corrections, per-lens targets and the
  // per-lens correction fields.
  void SmoothLensGains();
  // Every lens's seam preview re-toned with its gains and correction field;
  // each lens writes only its own preview, so the lenses run side by side
  // on the team.
  void CorrectPreviews();

  // Number of sample blocks gathered by the last CollectLensPairs.
  int BlocksGathered() const { return blocksGathered_; }

  // One meeting of two reference values along a boundary.
  struct BoundaryEntry {
    int16_t column, row;       // the cell
    int16_t otherColumn, otherRow;
    int16_t difference[3];
  };
  struct BoundaryRecord {
    int first = 0;   // reference value of the current side
    int second = 0;  // reference lens of the other side
    int state = 0;   // 0 pending, 1 accepted in this sweep, 2 applied, -1 rejected
    std::vector<BoundaryEntry> firstCells;
    std::vector<BoundaryEntry> secondCells;
    void Free();
  };
  using BoundaryList = std::vector<std::unique_ptr<BoundaryRecord>>;
  // Adds the meeting of v (at cell s) and u (at its neighbour nb) with the
  // median differences d.
  static void AddBoundaryPair(BoundaryList& records, int v, int u, const int s[2], const int nb[2],
                              const int d[3]);
  // Fits one channel's correction to the accepted records over the whole grid
  // and takes it off the single-lens reference colours.
  void ApplyBoundaryCorrection(BoundaryList& records, int channel);

private:
  int LensTotal() const { return static_cast<int>(lenses_.size()); }
  // Lens cell of lens k at a grid cell when it covers the cell validly.
  LensCell* Covering(int k, int column, int row) const;
  // The grid's distinct columns: 1 .. P when it wraps, else 0 .. columns - 1.
  int FirstColumn() const;
  int EndColumn() const;
  // A column brought onto the distinct columns; -1 when it falls outside a
  // grid that does not wrap.
  int Wrap(int column) const;
  int SolverColumn(int column) const;
  void ReferenceColours();
  void BoundaryPass(BoundaryList& records, bool singleLens);
  void Targets();

  PanoCellGrid& grid_;
  std::vector<std::unique_ptr<LensPoseRecord>>& lenses_;
  LensGainSolver& solver_;
  WorkerTeam* team_;
  int blocksGathered_ = 0;
};
