#include "stitch/render/FullResMergeEngine.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <new>

#include "stitch/core/WorkerTeam.h"
#include "stitch/engine/StitchTables.h"
#include "stitch/render/FullResOutputRows.h"

static_assert(FullResMergeEngine::kImageSize == 17978112, "FullResLensImage size");
static_assert(FullResMergeEngine::kFrameSize == 11985408, "decoded frame size");

namespace {

constexpr int W = FullResMergeEngine::kWidth;
constexpr int H = FullResMergeEngine::kHeight;
constexpr int CW = FullResMergeEngine::kChromaWidth;
constexpr int CH = FullResMergeEngine::kChromaHeight;

// Vignetting grid: 13 rows of 17 Q16 gains, nodes every 204 pixels, row 0 at
// the top of the picture.
constexpr int kGridStep = W / 16;  // 204
constexpr int kGridCols = 17;
constexpr int kWeightOne = 4096;
static_assert(W % kGridStep == 0 && kGridStep % 2 == 0, "grid cells hold whole blocks");
static_assert(kGridStep / 2 == fullresrows::kCellBlocks && kWeightOne == fullresrows::kWeightOne,
              "the output rows' grid cells");

constexpr int kLinearEntries = 16384;
constexpr int kLinearOffset = 1024;
constexpr int kLinearLast = 5119;

// Scale of linear light to the tone table's index: 2/3 (Q20) for
// accumulated tone codes, 1/24 (Q20) for the single-frame linear table.
constexpr uint64_t kAccumulatedScale = 699056;
constexpr uint64_t kSingleScale = 43691;

// Node of a grid coordinate and the weight of that node (the next node gets
// 4096 minus it).
inline int GridNode(int u) { return u / kGridStep; }
inline int GridWeight(int u) { return ((kGridStep - u % kGridStep) * kWeightOne + kGridStep / 2) / kGridStep; }

// Index of the per-lens tables: the lens itself on 25-lens cameras, else one
// table per camera row (lens 30, the nadir image, uses the third).
int LensTableIndex(int lens, int tablesLensCount) {
  if (tablesLensCount == StitchTables::kVignetLenses) return std::min(std::max(lens, 0), StitchTables::kVignetLenses - 1);
  if (lens == 30) return 2;
  return std::max(lens, 0) % 3;
}

}  // namespace

template <typename T>
FullResMergeEngine::ZeroedArray<T> FullResMergeEngine::AllocateZeroed(size_t count) {
  void* p = std::calloc(count, sizeof(T));
  if (!p) throw std::bad_alloc();
  return ZeroedArray<T>(static_cast<T*>(p));
}

FullResMergeEngine::FullResMergeEngine()
    : shiftGrids_(AllocateZeroed<double>(static_cast<size_t>(kPairs) * kShiftGridRows * kShiftGridCols * 2)),
      bandBlocks_(AllocateZeroed<double>(static_cast<size_t>(3) * kSlots * kBandValues)),
      nodeGrids_(AllocateZeroed<double>(static_cast<size_t>(kSlots) * kNodeValues)),
      toneTables_(AllocateZeroed<uint16_t>(static_cast<size_t>(kToneTables) * kSlots * kToneTableSize)),
      offsetGrids_(kSlots),
      cellBytes_(new uint8_t[static_cast<size_t>(kSlots) * kCells]),
      accumulators_(AllocateZeroed<uint16_t>(static_cast<size_t>(3) * kPixels)),
      mask_(new uint8_t[kPixels]()),
      singleLinear_(new int32_t[kLinearEntries]) {
  BuildSingleLinear();
  // Every slot starts neutral until its record comes: no shift (band values
  // 12, zero grids), identity tone tables, ordinary cells.
  std::fill(&bandBlocks_[0], &bandBlocks_[0] + static_cast<size_t>(3) * kSlots * kBandValues, 12.0);
  for (int t = 0; t < kToneTables; ++t)
    for (int s = 0; s < kSlots; ++s) {
      uint16_t* table = &toneTables_[(static_cast<size_t>(t) * kSlots + s) * kToneTableSize];
      for (int i = kLinearOffset; i < kToneTableSize; ++i) table[i] = static_cast<uint16_t>(i - kLinearOffset);
    }
  std::fill(&cellBytes_[0], &cellBytes_[0] + static_cast<size_t>(kSlots) * kCells, uint8_t(0));
}

FullResMergeEngine::~FullResMergeEngine() = default;

void FullResMergeEngine::SetOutputThreads(int threads) {
  outputThreads_ = std::max(1, std::min(threads, kMaxBands));
  bandTeam_.reset();
}

void FullResMergeEngine::BuildSingleLinear() {
  const double black = colour.secondFactor;
  for (int n = 0; n <= kLinearLast - kLinearOffset; ++n)
    singleLinear_[kLinearOffset + n] =
        static_cast<int32_t>(std::trunc((std::max(n / 16.0, black) - black) * 65536.0 + 0.5));
  std::fill(&singleLinear_[0], &singleLinear_[kLinearOffset], singleLinear_[kLinearOffset]);
  std::fill(&singleLinear_[kLinearLast + 1], &singleLinear_[kLinearEntries], singleLinear_[kLinearLast]);
}

void FullResMergeEngine::StoreMergeParams(const unsigned char* record, int pair, int lens) {
  if (!record || pair < 0 || pair >= kPairs || lens < 0 || lens >= kSlotLenses) return;
  const int s = Slot(pair, lens);
  const unsigned char* p = record;
  for (int block = 0; block < 3; ++block, p += kBandValues * sizeof(double))
    std::memcpy(&bandBlocks_[(static_cast<size_t>(block) * kSlots + s) * kBandValues], p, kBandValues * sizeof(double));
  std::memcpy(&nodeGrids_[static_cast<size_t>(s) * kNodeValues], p, kNodeValues * sizeof(double));
  p += kNodeValues * sizeof(double);
  for (int t = 0; t < kToneTables; ++t, p += kToneTableSize * sizeof(uint16_t))
    std::memcpy(&toneTables_[(static_cast<size_t>(t) * kSlots + s) * kToneTableSize], p,
                kToneTableSize * sizeof(uint16_t));
  std::memcpy(&cellBytes_[static_cast<size_t>(s) * kCells], p, kCells);
  p += kCells;

  OffsetGrid& grid = offsetGrids_[s];
  grid.rows = kOffsetRows;
  grid.cols = kOffsetCols;
  grid.plane = kOffsetPlane;
  if (grid.capacity < 3 * grid.plane) {
    const int32_t capacity = static_cast<int32_t>(3 * grid.plane * 1.5);
    grid.values.reset();
    grid.capacity = 0;
    grid.values.reset(new double[capacity]);
    grid.capacity = capacity;
  }
  std::memcpy(grid.values.get(), p, static_cast<size_t>(3) * grid.plane * sizeof(double));
  hasRecord_[s] = true;
}

template <typename CodeOf>
void FullResMergeEngine::WriteImage(int lens, CodeOf codeOf) {
  const StitchTables& tables = *StitchTables::Instance();
  const int table = LensTableIndex(lens, tables.lensCount);
  OutputTables t;
  for (int c = 0; c < 3; ++c) t.grid[c] = tables.vignetGrid[c][table];
  // The three radial curves interleaved: one cache line holds a radius's gains.
  if (!shadeCurves_) shadeCurves_.reset(new int32_t[static_cast<size_t>(fullresrows::kCurveStride) * kRadii]);
  int32_t* curves = shadeCurves_.get();
  for (int r = 0; r < kRadii; ++r, curves += fullresrows::kCurveStride) {
    for (int c = 0; c < 3; ++c) curves[c] = tables.vignetCurve[c][table][r];
    curves[3] = 0;
  }
  t.curves = shadeCurves_.get();
  t.radius = tables.radiusMapFull.get();
  if (!t.radius) t.zeroRadius.assign(CW, 0);
  t.steps = portableLanes_ ? &fullresrows::PortableSteps() : &fullresrows::FastSteps();
  // Block k of a grid cell starts at column 2k of it.
  t.columnWeights.resize(fullresrows::kCellBlocks);
  for (int k = 0; k < fullresrows::kCellBlocks; ++k) t.columnWeights[k] = GridWeight(2 * k);

  // Bands of block rows write disjoint parts of the image: run them on the
  // job's threads, this one included.
  const int bands = outputThreads_;
  BandTeam().For(bands, [&](int band) { WriteRows(t, codeOf, CH * band / bands, CH * (band + 1) / bands); });
}

WorkerTeam& FullResMergeEngine::BandTeam() {
  if (!bandTeam_) bandTeam_.reset(new WorkerTeam(outputThreads_));
  return *bandTeam_;
}

template <typename CodeOf>
void FullResMergeEngine::WriteRows(const OutputTables& t, CodeOf codeOf, int j0, int j1) {
  unsigned char* const out = output;
  const fullresrows::RowSteps& steps = *t.steps;
  // Row buffers: linear light of one pixel row, the codes of a row pair and
  // the grid gains of the row pair's blocks.
  std::vector<int32_t> linear(static_cast<size_t>(3) * W), codes(static_cast<size_t>(6) * W);
  std::vector<int64_t> vignet(static_cast<size_t>(3) * CW);
  int32_t* const lin[3] = {&linear[0], &linear[W], &linear[2 * W]};
  int32_t* const rowCodes[2][3] = {{&codes[0], &codes[W], &codes[2 * W]}, {&codes[3 * W], &codes[4 * W], &codes[5 * W]}};
  fullresrows::ShadeRow shade{t.curves, nullptr, {&vignet[0], &vignet[CW], &vignet[2 * CW]}};
  for (int j = j0; j < j1; ++j) {
    const int rowU = H - 1 - 2 * j;
    const int64_t wy = GridWeight(rowU);
    const int rowBase = kGridCols * GridNode(rowU);
    // V_c of every block: the grid's column pairs weighed by the row first
    // (the same integer sum in another order of its terms), then by the
    // block's column, one grid cell of kGridStep / 2 blocks at a time.
    bool narrow = true;
    for (int c = 0; c < 3; ++c) {
      const int32_t* g = t.grid[c] + rowBase;
      int64_t left[fullresrows::kCells], right[fullresrows::kCells];
      for (int n = 0; n < fullresrows::kCells; ++n) {
        left[n] = wy * g[n] + (kWeightOne - wy) * g[n + kGridCols];
        right[n] = wy * g[n + 1] + (kWeightOne - wy) * g[n + kGridCols + 1];
      }
      narrow = steps.gridGains(left, right, t.columnWeights.data(), &vignet[static_cast<size_t>(c) * CW]) && narrow;
    }
    // The fast shading step multiplies 32-bit gains.
    const fullresrows::RowSteps& shadeSteps = narrow ? steps : fullresrows::PortableSteps();
    for (int dy = 0; dy < 2; ++dy) {
      const int y = 2 * j + dy;
      const int qy = y < CH ? CH - 1 - y : y - CH;
      shade.radius = t.radius ? t.radius + static_cast<size_t>(qy) * CW : t.zeroRadius.data();
      codeOf.Linear(steps, y, j, lin);
      shadeSteps.shadeCodes(shade, lin, codeOf.toneEncode, CodeOf::kScale, rowCodes[dy]);
    }
    const size_t row0 = static_cast<size_t>(2 * j) * W;
    const size_t sample = static_cast<size_t>(j) * CW;
    const size_t nibbleAt = static_cast<size_t>(j) * (CW / 2);
    const fullresrows::RowPairOut rowOut{{out + row0, out + row0 + W},
                                         {out + kYNibbleOffset + row0 / 2, out + kYNibbleOffset + row0 / 2 + W / 2},
                                         out + kCbOffset + sample,
                                         out + kCrOffset + sample,
                                         out + kCbNibbleOffset + nibbleAt,
                                         out + kCrNibbleOffset + nibbleAt};
    steps.writeRowPair(rowCodes[0], rowCodes[1], rowOut);
  }
}

namespace {

// Tone codes of the accumulated lens.
struct AccumulatedCodes {
  static constexpr uint64_t kScale = kAccumulatedScale;
  const uint16_t* planes[3];
  const int32_t* toneDecode;
  const uint16_t* toneEncode;
  void Linear(const fullresrows::RowSteps& steps, int y, int, fullresrows::Planes lin) const {
    const size_t at = static_cast<size_t>(y) * W;
    const uint16_t* const rows[3] = {planes[0] + at, planes[1] + at, planes[2] + at};
    steps.accumulatedLinear(rows, toneDecode, lin);
  }
};

// Tone codes of one decoded frame, read without shift: the frame's YCbCr to
// the merge's channels through the inverse tone curve and the colour matrix,
// then to linear light.
struct SingleFrameCodes {
  static constexpr uint64_t kScale = kSingleScale;
  const unsigned char* frame;
  const ColorProcessParams* colour;
  const int32_t* linear;
  const uint16_t* toneEncode;
  void Linear(const fullresrows::RowSteps& steps, int y, int j, fullresrows::Planes lin) const {
    const size_t chroma = static_cast<size_t>(CH - 1 - j) * CW;
    const fullresrows::FrameRow row{frame + static_cast<size_t>(H - 1 - y) * W,
                                    frame + FullResMergeEngine::kPixels + chroma,
                                    frame + FullResMergeEngine::kPixels + CW * CH + chroma,
                                    colour->lookup,
                                    colour->inverseColorMatrix,
                                    linear};
    steps.frameLinear(row, lin);
  }
};

}  // namespace

void FullResMergeEngine::FinishLens(int lens) {
  if (!output) return;
  const StitchTables& tables = *StitchTables::Instance();
  AccumulatedCodes codes{{Accumulator(0), Accumulator(1), Accumulator(2)}, tables.toneDecode, tables.toneEncode};
  WriteImage(lens, codes);
}

void FullResMergeEngine::ConvertSingle(const unsigned char* frame, int lens) {
  if (!output || !frame) return;
  const StitchTables& tables = *StitchTables::Instance();
  SingleFrameCodes codes{frame, &colour, singleLinear_.get(), tables.toneEncode};
  WriteImage(lens, codes);
}
