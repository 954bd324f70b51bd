#include "stitch/render/PreviewHdrMerger.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "stitch/render/ExposureFactors.h"
#include "stitch/render/HdrFusion.h"
#include "stitch/engine/StitchTables.h"
#include "stitch/engine/ToneBytes.h"

#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#define MERGER_HAS_AVX2_PATH 1
#endif

namespace {

// Buffers that the fuser reuses once the aligner is done with them: the
// exposure green as its cell work area, the exposure quarter as its cell
// cost plane and the exposure planes as its path-node area.
constexpr size_t kExposureGreenValues =
    HdrFusion::CellWorkWords(PreviewHdrMerger::kWidth, PreviewHdrMerger::kHeight) * sizeof(uint32_t) / sizeof(uint16_t);
constexpr size_t kExposureQuarterValues = HdrFusion::CellCostValues(PreviewHdrMerger::kWidth, PreviewHdrMerger::kHeight);
static_assert(kExposureGreenValues * sizeof(uint16_t) == 4087040, "exposure green doubles as the cell work area");
static_assert(kExposureQuarterValues * sizeof(uint16_t) == 255440, "exposure quarter doubles as the cost plane");
static_assert(3 * sizeof(uint16_t) * PreviewHdrMerger::kPixels >=
                  HdrFusion::PathAreaBytes(PreviewHdrMerger::kWidth, PreviewHdrMerger::kHeight),
              "exposure planes double as the path-node area");

constexpr int kLinearSteps = 4096;  // 12-bit linear values j, x = j / 16 on the 8-bit scale
constexpr int kGuardedSize = 16384;
constexpr int kGuardOffset = 1024;
constexpr int kMaxToneIndex = 1048575;

// A table of `count` entries inside a 16384-entry array that is read at
// (value + 1024) & 16383: the 1024 entries before the table repeat its first
// entry, all entries after it its last.
class GuardedTable {
public:
  template <typename F>
  GuardedTable(int count, F entry) : values_(kGuardedSize) {
    for (int k = 0; k < count; ++k) values_[kGuardOffset + k] = entry(k);
    std::fill(values_.begin(), values_.begin() + kGuardOffset, values_[kGuardOffset]);
    std::fill(values_.begin() + kGuardOffset + count, values_.end(), values_[kGuardOffset + count - 1]);
  }
  int32_t operator[](int value) const { return values_[(value + kGuardOffset) & (kGuardedSize - 1)]; }
  const int32_t* Data() const { return values_.data(); }

private:
  std::vector<int32_t> values_;
};

// The code scale of the merge domain: an 8-bit linear value x at brightness
// factor k becomes ((k max(x - b, 0) + b)^p - K) E.
struct CodeScale {
  double p, b, K, E;
  explicit CodeScale(const ColorProcessParams& params) : p(params.firstFactor), b(params.secondFactor) {
    K = std::pow(b, p) - 1e-9;
    const double V = std::pow(2.0, 7.994353436858858 * p);
    E = 2040.0 / (V - K);
  }
  int Code(double k, double x) const {
    return static_cast<int>((std::pow(k * std::max(x - b, 0.0) + b, p) - K) * E + 0.5);
  }
  // A code back to the reference exposure's linear scale.
  int Inv4(int c) const { return static_cast<int>(std::max(std::pow(c / E + K, 1.0 / p) - b, 0.0) * 0.25 + b + 0.5); }
};

// The colour path: the three bytes through the inverse tone curve to linear
// levels, then the Q14 colour matrix: (B', G', R').
struct LinearColour {
  const uint16_t* inverse;
  const int32_t (*m)[3];
  explicit LinearColour(const ColorProcessParams& params)
      : LinearColour(params.inverseCurve, params.inverseColorMatrix) {}
  LinearColour(const uint16_t* inverseCurve, const int32_t (*matrix)[3]) : inverse(inverseCurve), m(matrix) {}
  void operator()(const uint8_t* bgr, int out[3]) const {
    const int bl = inverse[bgr[0]], gl = inverse[bgr[1]], rl = inverse[bgr[2]];
    const int r = (m[0][0] * rl + m[0][1] * gl + m[0][2] * bl + 8192) >> 14;
    const int g = (m[1][0] * rl + m[1][1] * gl + m[1][2] * bl + 8192) >> 14;
    const int b = (m[2][0] * rl + m[2][1] * gl + m[2][2] * bl + 8192) >> 14;
    out[0] = b;
    out[1] = g;
    out[2] = r;
  }
};

void CodeRowPortable(const uint8_t* bgr, int count, const uint16_t* inverse, const int32_t (*m)[3],
                     const int32_t* table, uint16_t* plane0, uint16_t* plane1, uint16_t* plane2) {
  const LinearColour colour(inverse, m);
  uint16_t* planes[3] = {plane0, plane1, plane2};
  for (int x = 0; x < count; ++x) {
    int v[3];
    colour(bgr + 3 * x, v);
    for (int c = 0; c < 3; ++c) planes[c][x] = static_cast<uint16_t>(table[(v[c] + kGuardOffset) & (kGuardedSize - 1)]);
  }
}

#if defined(MERGER_HAS_AVX2_PATH)
// Eight pixels: the bytes of each channel picked out of the 24 interleaved
// bytes, the inverse curve read by 32-bit gathers (of which the low halves
// are the entries; the curve has 257 entries, so a gather at entry 255 stays
// inside it), the matrix rows with the same products and sums as the
// portable row, and the table gathered.
__attribute__((target("avx2"))) void CodeRowAvx2(const uint8_t* bgr, int count, const uint16_t* inverse,
                                                 const int32_t (*m)[3], const int32_t* table, uint16_t* plane0,
                                                 uint16_t* plane1, uint16_t* plane2) {
  // Byte k of pixels 0..5 lies in the first 16 bytes, of pixels 6 and 7 in
  // bytes 16..23; -1 selects zero.
  alignas(16) static const int8_t kLow[3][16] = {{0, 3, 6, 9, 12, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
                                                 {1, 4, 7, 10, 13, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
                                                 {2, 5, 8, 11, 14, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1}};
  alignas(16) static const int8_t kHigh[3][16] = {{-1, -1, -1, -1, -1, -1, 2, 5, -1, -1, -1, -1, -1, -1, -1, -1},
                                                  {-1, -1, -1, -1, -1, 0, 3, 6, -1, -1, -1, -1, -1, -1, -1, -1},
                                                  {-1, -1, -1, -1, -1, 1, 4, 7, -1, -1, -1, -1, -1, -1, -1, -1}};
  const __m256i low16 = _mm256_set1_epi32(0xFFFF);
  const __m256i guardOffset = _mm256_set1_epi32(kGuardOffset);
  const __m256i guardMask = _mm256_set1_epi32(kGuardedSize - 1);
  const __m256i half = _mm256_set1_epi32(8192);
  __m256i coefficient[3][3];
  for (int r = 0; r < 3; ++r) {
    for (int k = 0; k < 3; ++k) coefficient[r][k] = _mm256_set1_epi32(m[r][k]);
  }
  uint16_t* planes[3] = {plane2, plane1, plane0};  // by matrix row: R', G', B'
  int x = 0;
  for (; x + 8 <= count; x += 8) {
    const uint8_t* p = bgr + 3 * x;
    const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i second = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 16));
    __m256i linear[3];  // blue, green, red
    for (int k = 0; k < 3; ++k) {
      const __m128i bytes =
          _mm_or_si128(_mm_shuffle_epi8(first, _mm_load_si128(reinterpret_cast<const __m128i*>(kLow[k]))),
                       _mm_shuffle_epi8(second, _mm_load_si128(reinterpret_cast<const __m128i*>(kHigh[k]))));
      const __m256i index = _mm256_cvtepu8_epi32(bytes);
      linear[k] = _mm256_and_si256(_mm256_i32gather_epi32(reinterpret_cast<const int*>(inverse), index, 2), low16);
    }
    for (int r = 0; r < 3; ++r) {
      // m[r][0] R + m[r][1] G + m[r][2] B + 8192, added in that order.
      __m256i sum = _mm256_mullo_epi32(coefficient[r][0], linear[2]);
      sum = _mm256_add_epi32(sum, _mm256_mullo_epi32(coefficient[r][1], linear[1]));
      sum = _mm256_add_epi32(sum, _mm256_mullo_epi32(coefficient[r][2], linear[0]));
      const __m256i value = _mm256_srai_epi32(_mm256_add_epi32(sum, half), 14);
      const __m256i index = _mm256_and_si256(_mm256_add_epi32(value, guardOffset), guardMask);
      const __m256i code = _mm256_i32gather_epi32(reinterpret_cast<const int*>(table), index, 4);
      // The codes are 0 .. 65535 (the tables are clipped to 16 bits).
      const __m256i packed = _mm256_packus_epi32(code, code);
      const __m128i eight = _mm256_castsi256_si128(_mm256_permute4x64_epi64(packed, _MM_SHUFFLE(3, 1, 2, 0)));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(planes[r] + x), eight);
    }
  }
  CodeRowPortable(bgr + 3 * x, count - x, inverse, m, table, plane0 + x, plane1 + x, plane2 + x);
}
#endif

uint16_t ClipU16(int v) { return static_cast<uint16_t>(std::min(std::max(v, 0), 65535)); }

// Colour table slot of a lens: the lens itself on 25-lens cameras; otherwise
// its camera row (lens 30, the nadir image, uses row 2).
int LensSlot(int lens, int lensCount) {
  if (lensCount == 25) return lens;
  return lens == 30 ? 2 : lens % 3;
}

}  // namespace

namespace previewcolour {

CodeRow PortableRow() { return CodeRowPortable; }

CodeRow FastRow() {
#if defined(MERGER_HAS_AVX2_PATH)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) return CodeRowAvx2;
#endif
  return CodeRowPortable;
}

}  // namespace previewcolour

PreviewHdrMerger::PreviewHdrMerger()
    : aligner_(16, 12, kWidth, kHeight),
      fuser_(&params_, kWidth, kHeight),
      workPlanes_(new uint16_t[3 * kPixels]),
      referencePlanes_(new uint16_t[3 * kPixels]),
      exposurePlanes_(new uint16_t[3 * kPixels]),
      // Reused later by the fuser as its cell work area, hence larger than
      // one plane.
      exposureGreen_(new uint16_t[kExposureGreenValues]),
      referenceGreenCoded_(new uint16_t[kPixels]),
      referenceGreenLinear_(new uint16_t[kPixels]),
      exposureQuarter_(new uint16_t[kExposureQuarterValues]),
      referenceQuarter_(new uint16_t[kQuarterWidth * kQuarterHeight]),
      alignerWork_(new uint8_t[14745600]) {}

PreviewHdrMerger::~PreviewHdrMerger() { Release(); }

void PreviewHdrMerger::Release() {
  workPlanes_.reset();
  referencePlanes_.reset();
  exposurePlanes_.reset();
  exposureGreen_.reset();
  referenceGreenCoded_.reset();
  referenceGreenLinear_.reset();
  exposureQuarter_.reset();
  referenceQuarter_.reset();
  alignerWork_.reset();
  fuser_.FreeGrid();
  aligner_.Release();
  medianTotal_ = 0;
}

void PreviewHdrMerger::QuarterImage(const uint16_t* plane, uint16_t* quarter) {
  for (int qy = 0; qy < kQuarterHeight; ++qy) {
    for (int qx = 0; qx < kQuarterWidth; ++qx) {
      int sum = 0;
      for (int r = 0; r < 4; ++r) {
        const uint16_t* p = plane + (4 * qy + r) * kWidth + 4 * qx;
        sum += (p[0] + p[1] + p[2] + p[3] + 2) >> 2;
      }
      quarter[qy * kQuarterWidth + qx] = static_cast<uint16_t>((sum + 2) >> 2);
    }
  }
}

void PreviewHdrMerger::AddReference(const uint8_t* bgr, int lens) {
  (void)lens;
  const CodeScale scale(params_);
  const GuardedTable code4(kLinearSteps,
                           [&](int j) { return ClipU16(scale.Code(exposure_factors::kReference, j / 16.0)); });
  CodePlanes(bgr, code4.Data(), referencePlanes_.get());
  const uint16_t* planes[3] = {referencePlanes_.get(), referencePlanes_.get() + kPixels,
                               referencePlanes_.get() + 2 * kPixels};

  const int saturationCode = scale.Code(1.0, params_.firstLevel);
  const int saturation = params_.firstLevel;
  std::vector<uint16_t> inv4(kLinearSteps);
  for (int c = 0; c < kLinearSteps; ++c) inv4[c] = static_cast<uint16_t>(std::min(saturation, scale.Inv4(c)));
  const uint16_t* green = planes[1];
  for (int i = 0; i < kPixels; ++i) {
    referenceGreenCoded_[i] = static_cast<uint16_t>((std::min<int>(saturationCode, green[i]) + 4) >> 3);
    referenceGreenLinear_[i] = inv4[std::min<int>(green[i], kLinearSteps - 1)];
  }
  QuarterImage(referenceGreenCoded_.get(), referenceQuarter_.get());
}

void PreviewHdrMerger::CodePlanes(const uint8_t* bgr, const int32_t* table, uint16_t* planes) const {
  static const previewcolour::CodeRow codeRow = previewcolour::FastRow();
  codeRow(bgr, kPixels, params_.inverseCurve, params_.inverseColorMatrix, table, planes, planes + kPixels,
          planes + 2 * kPixels);
}

void PreviewHdrMerger::AlignExposure(int lens, const uint16_t* referenceGreen) {
  QuarterImage(exposureGreen_.get(), exposureQuarter_.get());
  aligner_.SetInputs(workPlanes_.get(), referencePlanes_.get(), exposurePlanes_.get(), exposureGreen_.get(),
                     referenceGreen, exposureQuarter_.get(), referenceQuarter_.get(), alignerWork_.get());
  aligner_.Align(lens);
}

void PreviewHdrMerger::AddExposureAbove(const uint8_t* bgr, int lens, int kind, int mergeMode) {
  const CodeScale scale(params_);
  const double factor = exposure_factors::Above(kind);
  const int saturation = scale.Code(factor, params_.firstLevel);
  const GuardedTable code(kLinearSteps,
                          [&](int j) { return ClipU16(std::min(scale.Code(factor, j / 16.0), saturation)); });
  CodePlanes(bgr, code.Data(), exposurePlanes_.get());

  const int saturationCode = scale.Code(1.0, params_.firstLevel);
  const uint16_t* green = exposurePlanes_.get() + kPixels;
  for (int i = 0; i < kPixels; ++i)
    exposureGreen_[i] = static_cast<uint16_t>((std::min<int>(saturationCode, green[i]) + 4) >> 3);
  AlignExposure(lens, referenceGreenCoded_.get());

  // The warped exposure is the brighter image.
  fuser_.SetBuffers(workPlanes_.get(), referencePlanes_.get(), reinterpret_cast<uint32_t*>(exposureGreen_.get()),
                    exposureQuarter_.get(), reinterpret_cast<FusionPathNode*>(exposurePlanes_.get()));
  if (!fuser_.Fuse(lens, 1, kind, mergeMode)) throw std::bad_alloc();
}

void PreviewHdrMerger::AddExposureBelow(const uint8_t* bgr, int lens, int kind, int mergeMode) {
  QuarterImage(referenceGreenLinear_.get(), referenceQuarter_.get());
  const CodeScale scale(params_);
  const double factor = exposure_factors::Below(kind);
  const GuardedTable code(kLinearSteps, [&](int j) { return ClipU16(scale.Code(factor, j / 16.0)); });
  CodePlanes(bgr, code.Data(), exposurePlanes_.get());

  const int saturation = params_.firstLevel;
  std::vector<uint16_t> inv4(kGuardedSize);
  for (int c = 0; c < kGuardedSize; ++c) inv4[c] = static_cast<uint16_t>(std::min(saturation, scale.Inv4(c)));
  const uint16_t* green = exposurePlanes_.get() + kPixels;
  for (int i = 0; i < kPixels; ++i) exposureGreen_[i] = inv4[std::min<int>(green[i], kGuardedSize - 1)];
  AlignExposure(lens, referenceGreenLinear_.get());

  // The merged reference is the brighter image.
  fuser_.SetBuffers(referencePlanes_.get(), workPlanes_.get(), reinterpret_cast<uint32_t*>(exposureGreen_.get()),
                    exposureQuarter_.get(), reinterpret_cast<FusionPathNode*>(exposurePlanes_.get()));
  if (!fuser_.Fuse(lens, 0, kind, mergeMode)) throw std::bad_alloc();
}

void PreviewHdrMerger::ExportMergeParams(uint8_t* destination) const {
  aligner_.ExportAlignment(destination);
  fuser_.ExportTables(destination + kAlignmentBytes);
}

template <typename ValuesOf>
void PreviewHdrMerger::WriteOutput(uint8_t* image, int lens, const int32_t* yTable, ValuesOf valuesOf) {
  const StitchTables& tables = *StitchTables::Instance();
  const int slot = std::min(std::max(LensSlot(lens, tables.lensCount), 0), StitchTables::kVignetLenses - 1);
  const int32_t* curve[3];
  const int32_t* grid[3];
  for (int c = 0; c < 3; ++c) {
    curve[c] = tables.vignetCurve[c][slot];
    grid[c] = tables.vignetGrid[c][slot];
  }
  const uint16_t* radiusMap = tables.radiusMapPreview.get();
  const uint16_t* tone = tables.toneEncodeBright;

  constexpr int kBlock = kWidth / 16;  // 102 pixels per shading grid step
  constexpr int kGridColumns = 17;
  std::vector<int> columnBlock(kWidth), columnWeight(kWidth);
  for (int m = 0; m < kWidth; ++m) {
    columnBlock[m] = m / kBlock;
    columnWeight[m] = ((kBlock - m % kBlock) * 4096 + kBlock / 2) / kBlock;
  }

  // The output byte of every linear value, read without a branch: the image
  // has far more pixels than the table has entries.
  std::vector<uint8_t> outputByte(ToneBytes::kLinearSize);
  for (int v = 0; v < ToneBytes::kLinearSize; ++v) outputByte[v] = static_cast<uint8_t>((tone[v] + 128) >> 8);

  // The grid gain of a pixel is the bilinear blend of four grid nodes; the
  // blend between the two node rows is the same along a whole row, so it is
  // taken once per row and grid column: with w11 = (4096 - cw)(4096 - rw),
  // g = (cw rowBlend[cb] + (4096 - cw) rowBlend[cb + 1] + 2^19) >> 20.
  int64_t rowBlend[3][kGridColumns];
  int64_t histogram[256] = {};
  for (int l = 0; l < kHeight; ++l) {
    const int r = kHeight - 1 - l;
    const int rowBlock = r / kBlock;
    const int64_t rw = ((kBlock - r % kBlock) * 4096 + kBlock / 2) / kBlock;
    for (int c = 0; c < 3; ++c) {
      const int32_t* upper = grid[c] + rowBlock * kGridColumns;
      const int32_t* lower = upper + kGridColumns;
      for (int k = 0; k < kGridColumns; ++k) rowBlend[c][k] = rw * upper[k] + (4096 - rw) * lower[k];
    }
    const int dy = l < kHeight / 2 ? kHeight / 2 - 1 - l : l - kHeight / 2;
    const uint16_t* radiusRow = radiusMap ? radiusMap + dy * (kWidth / 2) : nullptr;
    uint8_t* out[3] = {image + l * kWidth, image + kPixels + l * kWidth, image + 2 * kPixels + l * kWidth};
    for (int m = 0; m < kWidth; ++m) {
      const int cb = columnBlock[m];
      const int64_t cw = columnWeight[m];
      const int dx = m < kWidth / 2 ? kWidth / 2 - 1 - m : m - kWidth / 2;
      const int radius = radiusRow ? radiusRow[dx] : 0;
      int values[3];
      valuesOf(l * kWidth + m, values);
      for (int c = 0; c < 3; ++c) {
        const int64_t g = (cw * rowBlend[c][cb] + (4096 - cw) * rowBlend[c][cb + 1] + (int64_t{1} << 19)) >> 20;
        const int64_t gain = (int64_t{curve[c][radius]} * g + (int64_t{1} << 19)) >> 20;
        const int64_t y = yTable[(values[c] + kGuardOffset) & (kGuardedSize - 1)];
        const int64_t index = std::min<int64_t>(
            std::max<int64_t>((y * gain * 43691 + (int64_t{1} << 39)) >> 40, 0), kMaxToneIndex);
        out[c][m] = outputByte[static_cast<size_t>(index)];
      }
      ++histogram[out[1][m]];
    }
  }

  int64_t cumulative = 0;
  for (int v = 0; v < 256; ++v) {
    cumulative += histogram[v];
    if (2 * cumulative > kPixels) {
      medianTotal_ += v;
      break;
    }
  }
}

void PreviewHdrMerger::WriteSingle(uint8_t* image, const uint8_t* bgr, int lens) {
  const double b = params_.secondFactor;
  const GuardedTable y(kLinearSteps, [&](int j) {
    return static_cast<int32_t>((std::max(j / 16.0, b) - b) * 65536 + 0.5);
  });
  const LinearColour colour(params_);
  WriteOutput(image, lens, y.Data(), [&](int i, int values[3]) { colour(bgr + 3 * i, values); });
}

void PreviewHdrMerger::WriteMerged(uint8_t* image, int mergeMode, int lens) {
  const CodeScale scale(params_);
  const double b = scale.b;
  const int d = exposure_factors::Darkest(mergeMode);
  const int count = std::min(static_cast<int>((std::pow((255.0 - b) * d + b, scale.p) - scale.K) * scale.E),
                             kGuardedSize - kGuardOffset);
  const GuardedTable y(count, [&](int k) {
    const double linear = std::max(std::pow(k / scale.E + scale.K, 1.0 / scale.p), b) - b;
    return static_cast<int32_t>(std::min(linear / d, 255.0) * 65536 + 0.5);
  });
  const uint16_t* reference = referencePlanes_.get();
  WriteOutput(image, lens, y.Data(), [&](int i, int values[3]) {
    for (int c = 0; c < 3; ++c) values[c] = reference[c * kPixels + i];
  });
}
