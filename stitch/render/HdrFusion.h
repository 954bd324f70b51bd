// Exposure fusion of the preview HDR merge: blends an aligned exposure (or
// the image merged so far) into the other image of a pair. A pass learns the
// per-channel tone relation between the two images (six tone tables), the
// residual local offsets on a coarse grid, maps both images into each
// other's scale, marks clipped and ghost cells and records per cell how much
// the mapped images disagree. The tables, the cell marks and the grid are
// exported so that the full-resolution merge can replay the fusion.
//
// Images are three u16 planes in the working domain (black 0, display 255 at
// 2040, up to 15359). The merger owns the five buffers of a pass; the record
// owns only its offset grid.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "stitch/core/ColorProcessParams.h"
#include "stitch/render/RowLoops.h"

// One node of the least-cost path search over the cell grid.
struct FusionPathNode {
  uint32_t cost;
  uint16_t fromColumn;  // 0xFFFF: none
  uint16_t fromRow;
  uint16_t settled;
};
static_assert(sizeof(FusionPathNode) == 12, "path nodes are 12 bytes");

class HdrFusion {
public:
  static constexpr int kTableSize = 16384;      // values -1024 .. 15359
  static constexpr int kTableOffset = 1024;
  static constexpr int kMaxValue = 15359;
  static constexpr int kTableBytes = 6 * kTableSize * 2;  // 196,608
  static constexpr int kCellWorkPlanes = 8;
  static constexpr int kMarkPlane = 7;
  // The range of tone ratios that the sampling counts (0.75 to 1.333 in
  // units of 1/4096).
  static constexpr uint32_t kRatioLow = 3073;
  static constexpr uint32_t kRatioHigh = 5459;
  static constexpr double kEmptyNode = -1000001.0;
  static constexpr double kEmptyLimit = -1000000.0;

  // Cell mark bits used by the mapping and the ghost marks.
  static constexpr uint32_t kClipMark = 0x300006;
  static constexpr uint32_t kClipLike = 0x6;
  static constexpr uint32_t kBorderMark = 0x4000;
  static constexpr uint32_t kReplacedMark = 0x8000;
  static constexpr uint32_t kGhostFirst = 0x10000;
  static constexpr uint32_t kGhostWeak = 0x20000;
  static constexpr uint32_t kGhostPromote = 0x40000;
  static constexpr uint32_t kGhostStrong = 0x80000;
  // Marks of the region repair.
  static constexpr uint32_t kSuspect = 0x8;
  static constexpr uint32_t kSeedable = 0x10;
  static constexpr uint32_t kCore = 0x20;
  static constexpr uint32_t kCandidate = 0x40;
  static constexpr uint32_t kWall = 0x80;
  static constexpr uint32_t kUntraced = 0x100;
  static constexpr uint32_t kTraced = 0x200;
  static constexpr uint32_t kHot = 0x400;
  static constexpr uint32_t kBarrier = 0x800;
  static constexpr uint32_t kRim = 0x1000;
  static constexpr uint32_t kClipped = 0x200000;
  static constexpr uint32_t kImpassable = kCore | kWall | kBarrier;
  static constexpr uint32_t kWorkingMarks = 0x5FE0;  // cleared inside a repaired region's box
  // Scratch planes of the cell work area: lists of (column, row) pairs
  // packed as column | row << 16.
  static constexpr int kStackPlane = 0;      // growth stack, then the rim list
  static constexpr int kCandidatePlane = 1;
  static constexpr int kTracePlane = 2;      // the traced rim
  static constexpr int kSeedPlane = 3;       // fill seeds
  static constexpr int kFloodPlane = 4;      // stack of the replacement flood
  static constexpr int kHeadingPlane = 5;    // headings a rim walk entered each cell with
  // Cost thresholds of hot rim cells.
  static constexpr int kHotCost = 2304;
  static constexpr int kWarmCost = 1984;

  // Sizes of the buffers that the merger hands over, for a frame.
  static constexpr int CellsX(int width) { return width / 4 + 4; }
  static constexpr int CellsY(int height) { return height / 4 + 4; }
  static constexpr size_t CellWorkWords(int width, int height) {
    return size_t(kCellWorkPlanes) * CellsX(width) * CellsY(height);
  }
  static constexpr size_t CellCostValues(int width, int height) { return size_t(CellsX(width)) * CellsY(height); }
  // The path-node area also holds the three half-resolution planes of the
  // ghost marks (the differences, a mask and its erosion).
  static constexpr size_t PathAreaBytes(int width, int height) {
    size_t nodes = sizeof(FusionPathNode) * CellsX(width) * CellsY(height);
    size_t masks = 3 * size_t(width / 2) * (height / 2);
    return nodes > masks ? nodes : masks;
  }

  // What the last pass measured (read by the tests and diagnostics).
  struct PassInfo {
    int clipLevel = 0;        // Lc
    int fitLength = 0;        // N
    int globalRatio[3] = {};  // m per channel, 4096 = equal
    bool fitted[3] = {};      // the curve fit ran for the channel
    int binRatio[3][64] = {}; // the 64 bin ratios after fit and gap filling
    // Seconds spent in the working tables and ratio histograms, the fit and
    // tone tables, the offset grid, the mapping and ghost marks, the region
    // repair and writing.
    double phaseSeconds[5] = {};
  };

  HdrFusion(const ColorProcessParams* owner, int width, int height);
  ~HdrFusion();
  HdrFusion(const HdrFusion&) = delete;
  HdrFusion& operator=(const HdrFusion&) = delete;

  // Called before every Fuse. imageA and imageB hold three planes of
  // width x height values; cellWork CellWorkWords, cellCost CellCostValues
  // and pathArea PathAreaBytes.
  void SetBuffers(uint16_t* imageA, uint16_t* imageB, uint32_t* cellWork, uint16_t* cellCost,
                  FusionPathNode* pathArea);

  // One pass over the pair. direction 1: the exposure is above the reference
  // (A is the new exposure), 0: below. step is the merger's distance class,
  // mergeMode the job's merge mode. False when memory ran out; the pass's
  // own memory is freed then and the images are not to be used.
  bool Fuse(int lens, int direction, int step, int mergeMode);
  // Where the row loops of a pass run (not owned); null: on the calling
  // thread.
  void SetRowLoops(RowLoops* loops) { loops_ = loops; }

  // Bytes of the fusion part of an HdrMergeParams record (373,000 for the
  // preview frame).
  int ExportSize() const;
  // Writes ExportSize bytes: six tone tables (u16 little-endian), one byte
  // per cell, the three grid planes. Before the first pass the grid part
  // is zero.
  void ExportTables(uint8_t* destination) const;

  // Frees the offset grid (also done by the destructor).
  void FreeGrid();

  // Gaussian smoothing of the three grid planes.
  void SmoothGrid(int cols, int rows, double sigma);
  // Fills and smooths one grid plane with the grid solver.
  void SolveGridPlane(int cols, int rows, int plane);

  int Lens() const { return lens_; }
  int Width() const { return width_; }
  int Height() const { return height_; }
  int Cells() const { return cells_; }
  int CellsX() const { return cellsX_; }
  int CellsY() const { return cellsY_; }
  const uint16_t* ToneTable(int table) const { return toneTables_[table]; }
  // Entry of a tone table for a working value v (-1024 .. 15359).
  int Tone(int table, int v) const { return toneTables_[table][(v + kTableOffset) & 0x3FFF]; }
  double* Grid() { return grid_.get(); }
  const double* Grid() const { return grid_.get(); }
  int GridCapacity() const { return gridCapacity_; }
  int GridRows() const { return gridRows_; }
  int GridCols() const { return gridCols_; }
  int GridPlane() const { return gridPlane_; }
  const uint32_t* Marks() const { return cellWork_ + size_t(kMarkPlane) * cells_; }
  const uint16_t* CellCost() const { return cellCost_; }
  const PassInfo& LastPass() const { return info_; }

  // The clip level for a factor F of the white level.
  int ClipLevel(int factor) const;

  // Phase 5 of a pass on the current marks and costs (the pass calls it
  // after the mapping): suspect marks, region growth and repair, border
  // marks, then the writing of the images with the feathering ramp.
  // clipLevel is the pass's Lc.
  void RepairRegions(int direction, int clipLevel);
  // Grows one region from the seed cell and resolves it.
  void GrowRegion(int direction, int column, int row);
  // Traces the rim through a start cell, re-routes its hot stretches,
  // appends fill seeds (seed plane, *seedCount entries) and widens box
  // (minimum column, minimum row, maximum column, maximum row).
  void TraceRegionRim(int column, int row, int box[4], int* seedCount);
  // Least-cost path between two rim cells; 0 when accepted (its cells are
  // then walls), negative when it closes the loop with the wrong
  // orientation (-1) or the end cannot be reached (-2).
  int FindSeamPath(int startColumn, int startRow, int endColumn, int endRow, int box[4], long long rimArea,
                   long long restArea);
  // Feathering code of a border cell from its corner groups, and the step
  // k (1..5, weight 0.2 k) of pixel (x, y) of the cell.
  static int FeatherCode(bool tl, bool tr, bool br, bool bl);
  static int FeatherStep(int code, int x, int y);
  // Resets every path node to unreached.
  void ResetPathNodes();

private:
  struct PassTables;
  class SeamQueue;

  void RunPass(int direction, int step, int mergeMode);
  // Phase 1 and 2.
  void BuildWorkingTables(PassTables& tables) const;
  // The ratio samples of channels first .. end - 1 (their histograms, bin
  // counts and totals).
  void SampleRatios(PassTables& tables, int first, int end) const;
  void FitToneCurve(PassTables& tables, int channel, int direction);
  void BuildToneTables(const PassTables& tables);
  // Phase 3.
  void BuildOffsetGrid();
  // Phase 4.
  void MapImages(const PassTables& tables, int direction);
  // Rows begin .. end - 1 (whole cell rows) of MapImages.
  void MapRows(const PassTables& tables, int direction, const int* nodes, int begin, int end);
  // Grid rows begin .. end - 1 of BuildOffsetGrid's node means.
  void OffsetGridRows(int begin, int end);
  void MarkGhostCells(const int32_t* quarter);
  // The three values of pixel i of both images; false when image A is at or
  // above the clip level in any channel.
  bool LoadBelowClip(size_t i, int clipLevel, int a[3], int b[3]) const {
    for (int c = 0; c < 3; ++c) {
      a[c] = imageA_[size_t(c) * pixels_ + i];
      b[c] = imageB_[size_t(c) * pixels_ + i];
    }
    return a[0] < clipLevel && a[1] < clipLevel && a[2] < clipLevel;
  }
  uint32_t* MarkPlane() { return cellWork_ + size_t(kMarkPlane) * cells_; }
  uint32_t* Plane(int k) { return cellWork_ + size_t(k) * cells_; }
  uint32_t& MarkAt(int cx, int cy) { return cellWork_[size_t(kMarkPlane) * cells_ + size_t(cy) * cellsX_ + cx]; }
  FusionPathNode& NodeAt(int cx, int cy) { return pathArea_[size_t(cy) * cellsX_ + cx]; }
  int CostAt(int cx, int cy) const { return cellCost_[size_t(cy) * cellsX_ + cx]; }
  bool Inside(int cx, int cy) const { return cx >= 0 && cy >= 0 && cx < cellsX_ && cy < cellsY_; }
  void WriteCells(int direction, int clipLevel);

  const ColorProcessParams* owner_;
  int lens_ = 0;
  RowLoops* loops_ = nullptr;
  uint16_t* imageA_ = nullptr;
  uint16_t* imageB_ = nullptr;
  uint32_t* cellWork_ = nullptr;
  uint16_t* cellCost_ = nullptr;
  FusionPathNode* pathArea_ = nullptr;
  int width_, height_, pixels_;
  int cellsX_, cellsY_, cells_;
  // Each table is followed by two spare entries, so that the mapping's
  // 32-bit gathers of a table's last entry stay inside its row.
  uint16_t toneTables_[6][kTableSize + 2] = {};
  std::unique_ptr<double[]> grid_;
  int gridCapacity_ = 0;
  int gridRows_ = 0, gridCols_ = 0, gridPlane_ = 0;
  PassInfo info_;
  std::unique_ptr<PassTables> tables_;  // kept across passes
  std::unique_ptr<SeamQueue> queue_;
};
