#include "stitch/render/PreviewHdrMerger.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "stitch/render/ExposureFactors.h"
#include "stitch/render/HdrFusion.h"
#include "stitch/render/PreviewColourRows.h"
#include "stitch/engine/StitchTables.h"
#include "stitch/engine/ToneBytes.h"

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
constexpr int kTableEntriesPerBlock = 1024;  // table entries a loop index fills

// A table of `count` entries inside a 16384-entry array that is read at
// (value + 1024) & 16383: the 1024 entries before the table repeat its first
// entry, all entries after it its last.
class GuardedTable {
public:
  // Entries in blocks on the loops when there are any.
  template <typename F>
  GuardedTable(int count, F entry, RowLoops* loops = nullptr) : values_(kGuardedSize) {
    ForRowBlocks(loops, count, kTableEntriesPerBlock, [&](int begin, int end) {
      for (int k = begin; k < end; ++k) values_[kGuardOffset + k] = entry(k);
    });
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

uint16_t ClipU16(int v) { return static_cast<uint16_t>(std::min(std::max(v, 0), 65535)); }

// Colour table slot of a lens: the lens itself on 25-lens cameras; otherwise
// its camera row (lens 30, the nadir image, uses row 2).
int LensSlot(int lens, int lensCount) {
  if (lensCount == 25) return lens;
  return lens == 30 ? 2 : lens % 3;
}

}  // namespace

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
  QuarterRows(plane, quarter, 0, kQuarterHeight);
}

void PreviewHdrMerger::QuarterRows(const uint16_t* plane, uint16_t* quarter, int begin, int end) {
  for (int qy = begin; qy < end; ++qy) {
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
                           [&](int j) { return ClipU16(scale.Code(exposure_factors::kReference, j / 16.0)); },
                           loops_);
  CodePlanes(bgr, code4.Data(), referencePlanes_.get());
  const uint16_t* planes[3] = {referencePlanes_.get(), referencePlanes_.get() + kPixels,
                               referencePlanes_.get() + 2 * kPixels};

  const int saturationCode = scale.Code(1.0, params_.firstLevel);
  const int saturation = params_.firstLevel;
  std::vector<uint16_t> inv4(kLinearSteps);
  ForRowBlocks(loops_, kLinearSteps, kTableEntriesPerBlock, [&](int begin, int end) {
    for (int c = begin; c < end; ++c) inv4[c] = static_cast<uint16_t>(std::min(saturation, scale.Inv4(c)));
  });
  const uint16_t* green = planes[1];
  ForRowBlocks(loops_, kHeight, kRowsPerBlock, [&](int begin, int end) {
    for (int i = begin * kWidth; i < end * kWidth; ++i) {
      referenceGreenCoded_[i] = static_cast<uint16_t>((std::min<int>(saturationCode, green[i]) + 4) >> 3);
      referenceGreenLinear_[i] = inv4[std::min<int>(green[i], kLinearSteps - 1)];
    }
  });
  Quarter(referenceGreenCoded_.get(), referenceQuarter_.get());
}

void PreviewHdrMerger::CodePlanes(const uint8_t* bgr, const int32_t* table, uint16_t* planes) const {
  static const previewcolour::CodeRow codeRow = previewcolour::FastRow();
  ForRowBlocks(loops_, kHeight, kRowsPerBlock, [&](int begin, int end) {
    const int first = begin * kWidth;
    codeRow(bgr + 3 * first, (end - begin) * kWidth, params_.inverseCurve, params_.inverseColorMatrix, table,
            planes + first, planes + kPixels + first, planes + 2 * kPixels + first);
  });
}

void PreviewHdrMerger::Quarter(const uint16_t* plane, uint16_t* quarter) const {
  ForRowBlocks(loops_, kQuarterHeight, kQuarterRowsPerBlock,
               [&](int begin, int end) { QuarterRows(plane, quarter, begin, end); });
}

void PreviewHdrMerger::AlignExposure(int lens, const uint16_t* referenceGreen) {
  Quarter(exposureGreen_.get(), exposureQuarter_.get());
  aligner_.SetInputs(workPlanes_.get(), referencePlanes_.get(), exposurePlanes_.get(), exposureGreen_.get(),
                     referenceGreen, exposureQuarter_.get(), referenceQuarter_.get(), alignerWork_.get());
  aligner_.Align(lens);
}

void PreviewHdrMerger::AddExposureAbove(const uint8_t* bgr, int lens, int kind, int mergeMode) {
  const CodeScale scale(params_);
  const double factor = exposure_factors::Above(kind);
  const int saturation = scale.Code(factor, params_.firstLevel);
  const GuardedTable code(kLinearSteps,
                          [&](int j) { return ClipU16(std::min(scale.Code(factor, j / 16.0), saturation)); },
                          loops_);
  CodePlanes(bgr, code.Data(), exposurePlanes_.get());

  const int saturationCode = scale.Code(1.0, params_.firstLevel);
  const uint16_t* green = exposurePlanes_.get() + kPixels;
  ForRowBlocks(loops_, kHeight, kRowsPerBlock, [&](int begin, int end) {
    for (int i = begin * kWidth; i < end * kWidth; ++i)
      exposureGreen_[i] = static_cast<uint16_t>((std::min<int>(saturationCode, green[i]) + 4) >> 3);
  });
  AlignExposure(lens, referenceGreenCoded_.get());

  // The warped exposure is the brighter image.
  fuser_.SetBuffers(workPlanes_.get(), referencePlanes_.get(), reinterpret_cast<uint32_t*>(exposureGreen_.get()),
                    exposureQuarter_.get(), reinterpret_cast<FusionPathNode*>(exposurePlanes_.get()));
  if (!fuser_.Fuse(lens, 1, kind, mergeMode)) throw std::bad_alloc();
}

void PreviewHdrMerger::AddExposureBelow(const uint8_t* bgr, int lens, int kind, int mergeMode) {
  Quarter(referenceGreenLinear_.get(), referenceQuarter_.get());
  const CodeScale scale(params_);
  const double factor = exposure_factors::Below(kind);
  const GuardedTable code(
      kLinearSteps, [&](int j) { return ClipU16(scale.Code(factor, j / 16.0)); }, loops_);
  CodePlanes(bgr, code.Data(), exposurePlanes_.get());

  const int saturation = params_.firstLevel;
  std::vector<uint16_t> inv4(kGuardedSize);
  ForRowBlocks(loops_, kGuardedSize, kTableEntriesPerBlock, [&](int begin, int end) {
    for (int c = begin; c < end; ++c) inv4[c] = static_cast<uint16_t>(std::min(saturation, scale.Inv4(c)));
  });
  const uint16_t* green = exposurePlanes_.get() + kPixels;
  ForRowBlocks(loops_, kHeight, kRowsPerBlock, [&](int begin, int end) {
    for (int i = begin * kWidth; i < end * kWidth; ++i)
      exposureGreen_[i] = inv4[std::min<int>(green[i], kGuardedSize - 1)];
  });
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

template <typename LinearRow>
void PreviewHdrMerger::WriteOutput(uint8_t* image, int lens, const int32_t* yTable, LinearRow linearRow) {
  const StitchTables& tables = *StitchTables::Instance();
  const int slot = std::min(std::max(LensSlot(lens, tables.lensCount), 0), StitchTables::kVignetLenses - 1);
  const int32_t* curve[3];
  const int32_t* grid[3];
  for (int c = 0; c < 3; ++c) {
    curve[c] = tables.vignetCurve[c][slot];
    grid[c] = tables.vignetGrid[c][slot];
  }
  const uint16_t* radiusMap = tables.radiusMapPreview.get();
  // Radius 0 everywhere when the tables have no radius map.
  static const uint16_t kNoRadius[previewcolour::kRadiusWidth] = {};

  // The vector steps keep every product exact for the tables of any real
  // calibration; other tables take the plain steps.
  const previewcolour::OutputSteps& fast = previewcolour::FastOutputSteps();
  const bool fit = previewcolour::ShadeTablesFit(grid, StitchTables::kVignetGridPoints, curve,
                                                 StitchTables::kVignetCurveSize, yTable, kGuardedSize);
  const previewcolour::OutputSteps& shading = fit ? fast : previewcolour::PortableOutputSteps();

  // The output byte of every linear value, read without a branch: the image
  // has far more pixels than the table has entries.
  std::vector<uint8_t> outputByte(ToneBytes::kLinearSize + previewcolour::kOutputBytePadding);
  fast.toneBytes(tables.toneEncodeBright, outputByte.data());

  // The blend between the two grid node rows of a picture row, once per row
  // and grid column: with w11 = (4096 - cw)(4096 - rw) the pixel's grid gain
  // is g = (cw rowBlend[cb] + (4096 - cw) rowBlend[cb + 1] + 2^19) >> 20.
  constexpr int kBlock = kWidth / 16;  // 102 pixels per shading grid step
  constexpr int kGridColumns = previewcolour::kGridColumns;
  // A histogram of the green bytes per block of rows, summed at the end.
  std::vector<uint32_t> histograms(static_cast<size_t>(256) * kRowBlocks, 0);
  ForRowBlocks(loops_, kHeight, kRowsPerBlock, [&](int begin, int end) {
    std::vector<int32_t> linearValues(3 * kWidth);
    int32_t* const linear[3] = {&linearValues[0], &linearValues[kWidth], &linearValues[2 * kWidth]};
    uint32_t* histogram = &histograms[static_cast<size_t>(256) * (begin / kRowsPerBlock)];
    int64_t rowBlend[3][kGridColumns];
    for (int l = begin; l < end; ++l) {
      const int r = kHeight - 1 - l;
      const int rowBlock = r / kBlock;
      const int64_t rw = ((kBlock - r % kBlock) * 4096 + kBlock / 2) / kBlock;
      for (int c = 0; c < 3; ++c) {
        const int32_t* upper = grid[c] + rowBlock * kGridColumns;
        const int32_t* lower = upper + kGridColumns;
        for (int k = 0; k < kGridColumns; ++k) rowBlend[c][k] = rw * upper[k] + (4096 - rw) * lower[k];
      }
      linearRow(l, linear);
      const int dy = l < kHeight / 2 ? kHeight / 2 - 1 - l : l - kHeight / 2;
      const previewcolour::ShadeRow shade{{curve[0], curve[1], curve[2]},
                                          radiusMap ? radiusMap + dy * previewcolour::kRadiusWidth : kNoRadius,
                                          rowBlend};
      uint8_t* const out[3] = {image + l * kWidth, image + kPixels + l * kWidth, image + 2 * kPixels + l * kWidth};
      shading.shadeRow(shade, linear, outputByte.data(), out);
      for (int m = 0; m < kWidth; ++m) ++histogram[out[1][m]];
    }
  });

  int64_t cumulative = 0;
  for (int v = 0; v < 256; ++v) {
    for (int block = 0; block < kRowBlocks; ++block) cumulative += histograms[static_cast<size_t>(256) * block + v];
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
  const previewcolour::OutputSteps& steps = previewcolour::FastOutputSteps();
  WriteOutput(image, lens, y.Data(), [&](int l, previewcolour::LinearPlanes linear) {
    steps.frameLinear(bgr + 3 * l * kWidth, kWidth, params_.inverseCurve, params_.inverseColorMatrix, y.Data(),
                      linear);
  });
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
  }, loops_);
  const uint16_t* reference = referencePlanes_.get();
  const previewcolour::OutputSteps& steps = previewcolour::FastOutputSteps();
  WriteOutput(image, lens, y.Data(), [&](int l, previewcolour::LinearPlanes linear) {
    const uint16_t* const codes[3] = {reference + l * kWidth, reference + kPixels + l * kWidth,
                                      reference + 2 * kPixels + l * kWidth};
    steps.codeLinear(codes, kWidth, y.Data(), linear);
  });
}
