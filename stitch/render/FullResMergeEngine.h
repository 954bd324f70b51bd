// The full-resolution merge engine of one job. The preview pool hands it the
// alignment and fusion parameters of every exposure pair and lens
// (StoreMergeParams); the full-resolution thread then feeds it the decoded
// full-size frames of one lens at a time and collects the lens's merged
// image, a FullResLensImage, which the renderer reads back.
//
// Frames are the decoder's 4:2:0 output, top-down: Y 3264 x 2448, then U and
// V 1632 x 1224 each. The accumulators and the FullResLensImage run
// bottom-up: their row r shows picture row 2447 - r.
//
// FullResLensImage (kImageSize bytes): 12-bit BT.601 full-range YCbCr 4:2:0
// (chroma offset 2048), each value split into its high byte and its low
// nibble. With N = kPixels and every region row-major, rows bottom-up:
//   0       N    Y bits 11..4, 3264 bytes a row
//   N       N/4  Cb bits 11..4, 1632 samples a row, 1224 rows
//   5N/4    N/4  Cr bits 11..4
//   3N/2    N/2  Y bits 3..0: byte k of a row holds pixel 2k in bits 0..3,
//                pixel 2k + 1 in bits 4..7
//   2N      N/8  Cb bits 3..0, 816 bytes a row, packed like Y
//   17N/8   N/8  Cr bits 3..0
//
// One engine per job, made by the job driver; the preview workers fill its
// slots (serialised by the pool's lock) before the go mark, and from then on
// only the full-resolution thread touches it. Nothing in it is locked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "stitch/core/ColorProcessParams.h"
#include "stitch/render/FullResLookupTables.h"
#include "stitch/render/HdrMergeParams.h"
#include "stitch/render/PixelList.h"

class WorkerTeam;
namespace fullresrows {
struct RowSteps;
}

struct FullResExposureRole;

class FullResMergeEngine {
public:
  static constexpr int kWidth = 3264;
  static constexpr int kHeight = 2448;
  static constexpr int kPixels = kWidth * kHeight;  // 7,990,272
  static constexpr int kChromaWidth = kWidth / 2;
  static constexpr int kChromaHeight = kHeight / 2;
  // One decoded frame: Y, U, V (11,985,408 bytes).
  static constexpr int kFrameSize = kPixels + 2 * kChromaWidth * kChromaHeight;
  // One FullResLensImage (17,978,112 bytes).
  static constexpr int kImageSize = kPixels * 9 / 4;
  // Region offsets of a FullResLensImage.
  static constexpr int kCbOffset = kPixels;
  static constexpr int kCrOffset = kPixels * 5 / 4;
  static constexpr int kYNibbleOffset = kPixels * 3 / 2;
  static constexpr int kCbNibbleOffset = kPixels * 2;
  static constexpr int kCrNibbleOffset = kPixels * 17 / 8;

  // The merge cell grid: 8 x 8 full-size pixels a cell, two rings of cells
  // outside the picture.
  static constexpr int kCellsX = 412;
  static constexpr int kCellsY = 310;
  static constexpr int kCells = kCellsX * kCellsY;  // 127,720

  // A slot is one (exposure pair, lens): slot = 32 pair + lens.
  static constexpr int kPairs = 5;
  static constexpr int kSlotLenses = 32;
  static constexpr int kSlots = kPairs * kSlotLenses;  // 160

  // Parts of one HdrMergeParams record (HdrMergeParams.h).
  static constexpr int kBandValues = hdr_merge_params::kBands;
  static constexpr int kNodeValues = hdr_merge_params::kNodeValues;
  static constexpr int kToneTables = hdr_merge_params::kToneTables;
  static constexpr int kToneTableSize = hdr_merge_params::kToneTableEntries;
  static constexpr int kOffsetRows = (4 * kCellsY - 16) / 32 + 1;  // 39
  static constexpr int kOffsetCols = (4 * kCellsX - 16) / 32 + 1;  // 52
  static constexpr int kOffsetPlane = kOffsetRows * kOffsetCols;   // 2028
  static constexpr int kRecordSize = hdr_merge_params::kRecordSize;  // 374,520
  static_assert(kCells == hdr_merge_params::kCells && kOffsetPlane == hdr_merge_params::kGridPlane,
                "the full-size merge replays the preview's cell and offset grids");

  // Results of the bracket flows.
  static constexpr int kMerged = 0;
  // The lens cannot be merged: a slot the lens needs never got its record,
  // or a work list could not grow. The lens gets no image.
  static constexpr int kLensFailed = -1;

  static constexpr int kShiftGridCols = 204;  // 16 x 16-pixel blocks
  static constexpr int kShiftGridRows = 153;
  static constexpr int kLuts = 33;

  // One slot's offset grid: three planes of rows x cols doubles.
  struct OffsetGrid {
    std::unique_ptr<double[]> values;
    int32_t capacity = 0;  // doubles
    int32_t rows = 0;
    int32_t cols = 0;
    int32_t plane = 0;
  };

  // Allocates every buffer; an allocation failure throws std::bad_alloc.
  FullResMergeEngine();
  ~FullResMergeEngine();
  FullResMergeEngine(const FullResMergeEngine&) = delete;
  FullResMergeEngine& operator=(const FullResMergeEngine&) = delete;

  void SetMergeThreshold(int threshold) { colour.mergeThreshold = threshold; }
  static constexpr int kMaxBands = 4;
  // Threads of the output stage, the calling thread included: the job's
  // thread count clamped to 1 .. kMaxBands (1 until set).
  void SetOutputThreads(int threads);

  // Copies one HdrMergeParams record (kRecordSize bytes) of exposure pair
  // `pair` (0..4) of lens `lens` (0..31) into its slot; a later record for
  // the same slot replaces it. Other pairs or lenses are ignored.
  void StoreMergeParams(const unsigned char* record, int pair, int lens);

  // Output stage: write the FullResLensImage of lens `lens` into `output`
  // (kImageSize bytes, set by the caller), with the lens's vignetting and
  // the job's tone table. FinishLens takes the accumulators,
  // ConvertSingle one decoded frame (single-exposure jobs).
  void FinishLens(int lens);
  void ConvertSingle(const unsigned char* frame, int lens);

  // The three-exposure flow, one call per exposure of a lens: exposure 2
  // (AddReference3: clears the accumulators, builds the shift grids and the
  // lookup tables, adds its cells), 1 (AddSecond3) and 0 (AddLast3: replaces
  // the saturated pixels, cleans the mask and writes the FullResLensImage).
  // kMerged, or kLensFailed (then the lens's later calls fail too and no
  // image is written).
  int AddReference3(const unsigned char* frame, int lens);
  int AddSecond3(const unsigned char* frame, int lens);
  int AddLast3(const unsigned char* frame, int lens);
  // The six-exposure flow: exposures 5, 4, 3, 2, 1, 0 in that order; 5
  // starts the lens, 0 writes its image.
  int AddExposure6(const unsigned char* frame, int lens, int exposure);

  // Dense residual shifts of every 16 x 16-pixel block from the lens's node
  // grids, for the pairs of the merge mode.
  void BuildShiftGrid(int lens);
  // Warps one exposure of the lens onto the accumulators (pass or exposure
  // number as in the flows): adding for the brighter exposures, replacing
  // saturated pixels for the darker ones.
  void WarpAccumulate3(const unsigned char* frame, int lens, int pass);
  void WarpAccumulate6(const unsigned char* frame, int lens, int exposure);
  // Cross-fades the three 64-value planes of an 8 x 8 block on the border of
  // a replaced region: cellByte points at the cell's byte in its pair's cell
  // grid (the neighbours are read around it); which 1 weighs the exposure
  // that fills the ordinary side, 0 the one that fills the replaced side.
  static void WeighTransitionCell(int32_t block[3][64], const uint8_t* cellByte, int which);
  // The cross-fade's weights of the block's 64 pixels.
  static const double* TransitionWeights(const uint8_t* cellByte, int which);

  // Saturation mask passes (bit meanings in FullResMergeMasks.cpp).
  void MarkSaturated();
  void FixMaskRegions(const unsigned char* frame, int step);
  void CleanMask();

  // Slot accessors (tests and the bracket flows).
  static int Slot(int pair, int lens) { return kSlotLenses * pair + lens; }
  const double* BandBlock(int block, int slot) const { return &bandBlocks_[((block * kSlots) + slot) * kBandValues]; }
  const double* NodeGrid(int slot) const { return &nodeGrids_[slot * kNodeValues]; }
  const uint16_t* ToneTable(int table, int slot) const {
    return &toneTables_[(static_cast<size_t>(table) * kSlots + slot) * kToneTableSize];
  }
  const uint8_t* CellBytes(int slot) const { return &cellBytes_[static_cast<size_t>(slot) * kCells]; }
  bool HasRecord(int slot) const { return hasRecord_[slot]; }
  // (dx, dy) of block row k, column j of pair q's shift grid.
  const double* ShiftGrid(int q, int k, int j) const {
    return &shiftGrids_[((static_cast<size_t>(q) * kShiftGridRows + k) * kShiftGridCols + j) * 2];
  }
  const FullResLookupTables& Luts() const { return luts_; }
  uint8_t* Mask() { return mask_.get(); }
  // Caps every work list at this many entries (tests of a list that cannot
  // grow); growth past it fails like an allocation.
  void LimitWorkLists(size_t entries);
  const OffsetGrid& Offsets(int slot) const { return offsetGrids_[slot]; }
  // Channel c (0 blue, 1 green, 2 red) of the accumulators: tone codes,
  // kWidth x kHeight, rows bottom-up.
  uint16_t* Accumulator(int c) { return &accumulators_[static_cast<size_t>(c) * kPixels]; }

  // The warp and the output stage take the plain build of their steps even
  // where the processor has AVX2 (tests compare the two).
  void UsePortableLanes(bool portable) { portableLanes_ = portable; }

  ColorProcessParams colour;
  // The FullResLensImage the output stage writes; set before each lens.
  unsigned char* output = nullptr;
  // The job's merge mode; odd values merge brackets (1 or less: three
  // exposures, 2 and more: six).
  int32_t mergeMode = 1;
  // Saturation limits of the three channels in tone codes.
  int32_t limits[3] = {0, 0, 0};

private:
  struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
  };
  template <typename T>
  using ZeroedArray = std::unique_ptr<T[], FreeDeleter>;
  template <typename T>
  static ZeroedArray<T> AllocateZeroed(size_t count);

  // Linear light of a channel value of the single-frame path, indexed
  // (v + 1024) & 16383.
  void BuildSingleLinear();
  // The lens's vignetting tables and the grid columns of the output stage.
  struct OutputTables {
    const int32_t* grid[3];
    const int32_t* curves;   // the lens's radial curves, interleaved
    const uint16_t* radius;  // null: every radius 0 (zeroRadius)
    std::vector<uint16_t> zeroRadius;
    const fullresrows::RowSteps* steps;
    std::vector<int32_t> columnWeights;  // grid weight of each block of a grid cell
  };
  static constexpr int kRadii = 65536;
  std::unique_ptr<int32_t[]> shadeCurves_;
  // The output stage and the warps of exposures that add up run on
  // outputThreads_ threads, one band of rows each; the helpers start with the
  // first band loop and serve every lens.
  int outputThreads_ = 1;
  bool portableLanes_ = false;
  std::unique_ptr<WorkerTeam> bandTeam_;
  WorkerTeam& BandTeam();
  template <typename CodeOf>
  void WriteImage(int lens, CodeOf codeOf);
  template <typename CodeOf>
  void WriteRows(const OutputTables& tables, CodeOf codeOf, int j0, int j1);

  // Starts a lens: its records present, the accumulators cleared, the
  // shift grids and lookup tables built.
  bool StartLens(const unsigned char* frame, int lens, int pairs);
  // Mask and lists before a replacing warp; the clean-up after it.
  void PrepareReplacing();
  void FinishReplacing();
  void Warp(const unsigned char* frame, int lens, const FullResExposureRole& role);
  bool ReplacingByRegions() const { return (subMode_ & 1) != 0; }

  ZeroedArray<double> shiftGrids_;  // per pair, 153 x 204 (dx, dy), rows bottom-up
  ZeroedArray<double> bandBlocks_;  // blocks 1, 2, 3 of each slot
  ZeroedArray<double> nodeGrids_;
  ZeroedArray<uint16_t> toneTables_;  // [table][slot][16384]
  std::vector<OffsetGrid> offsetGrids_;
  std::unique_ptr<uint8_t[]> cellBytes_;  // kSlots x kCells
  ZeroedArray<uint16_t> accumulators_;    // 3 x kPixels
  FullResLookupTables luts_;              // L0 .. L32
  std::unique_ptr<uint8_t[]> mask_;       // kPixels flags
  PixelList<uint32_t> pixelListA_;
  PixelList<uint32_t> pixelListB_;
  PixelList<uint16_t> savedPixels_;  // (x, y, c0, c1, c2)
  bool hasRecord_[kSlots] = {};
  // The LensModel stitch sub-mode, read when a lens starts.
  int subMode_ = 0;
  // Lens the flows work on, and whether it failed.
  int lens_ = -1;
  bool lensFailed_ = false;
  std::unique_ptr<int32_t[]> singleLinear_;
};
