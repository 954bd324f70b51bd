#include "stitch/render/FullResMergeEngine.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "stitch/core/WorkerTeam.h"
#include "stitch/engine/StitchTables.h"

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

constexpr int kLinearEntries = 16384;
constexpr int kLinearOffset = 1024;
constexpr int kLinearLast = 5119;

constexpr uint64_t kHalf40 = uint64_t(1) << 39;
constexpr int kMaxToneIndex = StitchTables::kLinearSize - 1;
// Scale of linear light to the tone table's index: 2/3 (Q20) for
// accumulated tone codes, 1/24 (Q20) for the single-frame linear table.
constexpr uint64_t kAccumulatedScale = 699056;
constexpr uint64_t kSingleScale = 43691;

// min((p x scale + 2^39) >> 40, 2^20 - 1), without overflow for any p.
template <uint64_t Scale>
inline int ToneIndex(uint64_t p) {
  constexpr uint64_t kBound = (~uint64_t(0) - kHalf40) / Scale;
  if (p >= kBound) return kMaxToneIndex;
  return static_cast<int>(std::min<uint64_t>((p * Scale + kHalf40) >> 40, kMaxToneIndex));
}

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

// Pixel codes of two neighbouring 2 x 2 blocks (columns 4m .. 4m + 3 of
// rows 2j and 2j + 1) into the output: eight Y values and two chroma pairs;
// every byte is written whole.
void WriteBlockPair(unsigned char* out, int j, int m, const int code[2][2][2][3]) {
  for (int dy = 0; dy < 2; ++dy) {
    const size_t row = static_cast<size_t>(2 * j + dy);
    unsigned char* y = out + row * W + 4 * m;
    unsigned char* nibble = out + FullResMergeEngine::kYNibbleOffset + row * (W / 2) + 2 * m;
    for (int b = 0; b < 2; ++b) {
      uint32_t yp[2];
      for (int dx = 0; dx < 2; ++dx) {
        const int* c = code[b][dy][dx];
        yp[dx] = 1868u * c[0] + 9617u * c[1] + 4899u * c[2] + (1u << 17);
        y[2 * b + dx] = static_cast<unsigned char>(yp[dx] >> 22);
      }
      nibble[b] = static_cast<unsigned char>(((yp[0] >> 18) & 15) | (((yp[1] >> 18) & 15) << 4));
    }
  }
  const size_t sample = static_cast<size_t>(j) * CW + 2 * m;
  const size_t nibbleAt = static_cast<size_t>(j) * (CW / 2) + m;
  unsigned char cbNibble = 0, crNibble = 0;
  for (int b = 0; b < 2; ++b) {
    int64_t sum[3] = {0, 0, 0};
    for (int dy = 0; dy < 2; ++dy)
      for (int dx = 0; dx < 2; ++dx)
        for (int c = 0; c < 3; ++c) sum[c] += code[b][dy][dx][c];
    const int64_t cb = 8192 * sum[0] - 5427 * sum[1] - 2765 * sum[2] + (int64_t(1) << 31) + (int64_t(1) << 19);
    const int64_t cr = 8192 * sum[2] - 1332 * sum[0] - 6860 * sum[1] + (int64_t(1) << 31) + (int64_t(1) << 19);
    out[FullResMergeEngine::kCbOffset + sample + b] = static_cast<unsigned char>(cb >> 24);
    out[FullResMergeEngine::kCrOffset + sample + b] = static_cast<unsigned char>(cr >> 24);
    cbNibble = static_cast<unsigned char>(cbNibble | (((cb >> 20) & 15) << (4 * b)));
    crNibble = static_cast<unsigned char>(crNibble | (((cr >> 20) & 15) << (4 * b)));
  }
  out[FullResMergeEngine::kCbNibbleOffset + nibbleAt] = cbNibble;
  out[FullResMergeEngine::kCrNibbleOffset + nibbleAt] = crNibble;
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
  for (int c = 0; c < 3; ++c) {
    t.grid[c] = tables.vignetGrid[c][table];
    t.curve[c] = tables.vignetCurve[c][table];
  }
  t.radius = tables.radiusMapFull.get();
  // Column nodes and weights of the grid, per block column.
  t.colNode.resize(CW);
  t.colWeight.resize(CW);
  for (int k = 0; k < CW; ++k) {
    t.colNode[k] = GridNode(2 * k);
    t.colWeight[k] = GridWeight(2 * k);
  }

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
  for (int j = j0; j < j1; ++j) {
    const int rowU = H - 1 - 2 * j;
    const int64_t wy = GridWeight(rowU);
    const int rowBase = kGridCols * GridNode(rowU);
    const uint16_t* radiusRow[2];
    for (int dy = 0; dy < 2; ++dy) {
      const int y = 2 * j + dy;
      const int qy = y < CH ? CH - 1 - y : y - CH;
      radiusRow[dy] = t.radius ? t.radius + static_cast<size_t>(qy) * CW : nullptr;
    }
    for (int m = 0; m < CW / 2; ++m) {
      int code[2][2][2][3];  // [block][dy][dx][channel]
      for (int b = 0; b < 2; ++b) {
        const int k = 2 * m + b;
        const int i = rowBase + t.colNode[k];
        const int64_t wx = t.colWeight[k];
        int64_t v[3];
        for (int c = 0; c < 3; ++c) {
          const int32_t* g = t.grid[c];
          v[c] = (wx * wy * g[i] + (kWeightOne - wx) * wy * g[i + 1] + wx * (kWeightOne - wy) * g[i + kGridCols] +
                  (kWeightOne - wx) * (kWeightOne - wy) * g[i + kGridCols + 1] + (int64_t(1) << 19)) >>
                 20;
        }
        codeOf.Block(j, k);
        for (int dy = 0; dy < 2; ++dy) {
          const int y = 2 * j + dy;
          for (int dx = 0; dx < 2; ++dx) {
            const int x = 2 * k + dx;
            const int qx = x < CW ? CW - 1 - x : x - CW;
            const int r = radiusRow[dy] ? radiusRow[dy][qx] : 0;
            uint64_t gain[3];
            for (int c = 0; c < 3; ++c) {
              const int64_t g = (v[c] * t.curve[c][r] + (int64_t(1) << 19)) >> 20;
              gain[c] = static_cast<uint64_t>(std::max<int64_t>(g, 0));
            }
            codeOf.Pixel(x, y, gain, code[b][dy][dx]);
          }
        }
      }
      WriteBlockPair(out, j, m, code);
    }
  }
}

namespace {

// Tone codes of the accumulated lens.
struct AccumulatedCodes {
  const uint16_t* planes[3];
  const int32_t* toneDecode;
  const uint16_t* toneEncode;
  void Block(int, int) {}
  void Pixel(int x, int y, const uint64_t gain[3], int code[3]) const {
    const size_t at = static_cast<size_t>(y) * W + x;
    for (int c = 0; c < 3; ++c) {
      const uint64_t lin = static_cast<uint64_t>(std::max(toneDecode[planes[c][at]], 0));
      code[c] = toneEncode[ToneIndex<kAccumulatedScale>(lin * gain[c])];
    }
  }
};

// Tone codes of one decoded frame, read without shift: the frame's YCbCr to
// the merge's channels through the inverse tone curve and the colour matrix,
// then to linear light.
struct SingleFrameCodes {
  const unsigned char* frame;
  const ColorProcessParams* colour;
  const int32_t* linear;
  const uint16_t* toneEncode;
  int blueTerm = 0, greenTerm = 0, redTerm = 0;

  void Block(int j, int k) {
    const size_t sample = static_cast<size_t>(CH - 1 - j) * CW + k;
    const int cb = frame[FullResMergeEngine::kPixels + sample] - 128;
    const int cr = frame[FullResMergeEngine::kPixels + CW * CH + sample] - 128;
    blueTerm = 29032 * cb + 1049088;
    greenTerm = -5638 * cb - 11700 * cr + 1049088;
    redTerm = 22970 * cr + 1049088;
  }
  void Pixel(int x, int y, const uint64_t gain[3], int code[3]) const {
    const int luma = 16384 * frame[static_cast<size_t>(H - 1 - y) * W + x];
    const uint16_t* lookup = colour->lookup;
    const int b = lookup[((luma + blueTerm) >> 10) & 16383];
    const int g = lookup[((luma + greenTerm) >> 10) & 16383];
    const int r = lookup[((luma + redTerm) >> 10) & 16383];
    const auto& m = colour->inverseColorMatrix;  // rows R', G', B' over R, G, B
    int channel[3];
    for (int row = 0; row < 3; ++row) channel[2 - row] = (m[row][0] * r + m[row][1] * g + m[row][2] * b + 8192) >> 14;
    for (int c = 0; c < 3; ++c) {
      const uint64_t lin = static_cast<uint64_t>(linear[(channel[c] + kLinearOffset) & (kLinearEntries - 1)]);
      code[c] = toneEncode[ToneIndex<kSingleScale>(lin * gain[c])];
    }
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
