/*
 * Fills and holds the one process-wide block of integer tables for comparing tone codes. A mutex
 * guards the shared pointer but not the contents, so Build has to finish before another thread
 * reads the block. Build derives the 32-bit tables from the job's tone curve, then BuildByteForms
 * copies two of them into bytes and records whether the values fitted.
 */
#include "stitch/engine/ColourMetricTables.h"

#include <cmath>
#include <cstdlib>
#include <mutex>
#include <new>

#include "stitch/engine/StitchTables.h"

namespace {

std::mutex gMetricLock;
ColourMetricTables* gMetric = nullptr;

constexpr double kWeightScale = 3.50117647058824;  // 1023 / (300 - 2000 / 255)

}  // namespace

ColourMetricTables* ColourMetricTables::Create() {
  std::lock_guard<std::mutex> lock(gMetricLock);
  if (!gMetric) gMetric = new ColourMetricTables;  // not zeroed: Build writes what is read
  return gMetric;
}

ColourMetricTables* ColourMetricTables::Existing() {
  std::lock_guard<std::mutex> lock(gMetricLock);
  return gMetric;
}

void ColourMetricTables::Free() {
  std::lock_guard<std::mutex> lock(gMetricLock);
  delete gMetric;
  gMetric = nullptr;
}

void ColourMetricTables::Build(ColourMetricTables* block) {
  const StitchTables* tables = StitchTables::Instance();
  const int32_t* decode = tables->toneDecode;
  const uint16_t* encode = tables->toneEncode;

  for (int i = 0; i < 256; ++i) block->linearOfCode[i] = (decode[256 * i] + 128) >> 8;

  for (int s = 0; s < 256; ++s) {
    for (int j = 0; j < 256; ++j) {
      // A step of 2048 is 1/512 of the 2^20 linear scale, so s = 255 adds 522240; sums past the
      // end use the last encode entry.
      int64_t k = int64_t(2048) * s + decode[256 * j];
      if (k > StitchTables::kLinearSize - 1) k = StitchTables::kLinearSize - 1;
      if (k < 0) k = 0;
      block->shiftedCode[s][j] = (encode[k] + 128) >> 8;
    }
  }

  // Differences up to 3 weigh nothing, then a parabola leads into a curve that flattens: d = 4
  // gives 30, 9 gives 278, 10 gives 350 and 255 gives 1023.
  for (int d = 0; d <= 255; ++d) {
    int w;
    if (d <= 3)
      w = 0;
    else if (d <= 9)
      w = static_cast<int>((1.09 * d * d - 9) * kWeightScale + 0.5);
    else
      w = static_cast<int>((300 - 2000.0 / d) * kWeightScale + 0.5);
    block->diffWeight[256 + d] = block->diffWeight[256 - d] = w;
  }
  // The loop above reaches entries 1 .. 511, so entry 0 needs its own write.
  block->diffWeight[0] = 0;

  for (int m = 0; m < 4; ++m) {
    for (int d = 0; d <= 255; ++d) {
      // Small arguments come out negative and become 0; d = 8 gives 144 at m = 0 and 48 at m = 3.
      const int v = static_cast<int>(std::cbrt(d * std::ldexp(1.0, -m)) * 96 - 47.5);
      block->lightness[m][256 + d] = block->lightness[m][256 - d] = v > 0 ? v : 0;
    }
    block->lightness[m][0] = 0;
  }

  for (int n = 0; n < 32768; ++n)
    block->rootCompress[n] =
        static_cast<int>(5296.250789808542 * std::sqrt(std::sqrt(n / 1024.0 + 0.5)) - 4453.098303434657);

  BuildByteForms(block);
}

void ColourMetricTables::BuildByteForms(ColourMetricTables* block) {
  bool valid = true;
  for (int s = 0; s < 256; ++s)
    for (int j = 0; j < 256; ++j) {
      const int32_t v = block->shiftedCode[s][j];
      valid = valid && v >= 0 && v < 256;
      // The byte is written even when the value does not fit, so readers must test byteFormsValid
      // first.
      block->shiftedCodeBytes[s][j] = static_cast<uint8_t>(v);
    }
  for (int d = 0; d < 256; ++d) {
    const int32_t w = block->diffWeight[256 + d];
    valid = valid && w >= 0 && w < 65536 && (d == 0 || block->diffWeight[256 - d] == w);
    block->diffWeightLow[d] = static_cast<uint8_t>(w & 255);
    block->diffWeightHigh[d] = static_cast<uint8_t>((w >> 8) & 255);
  }
  block->byteFormsValid = valid ? 1 : 0;
}
