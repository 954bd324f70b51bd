#include "stitch/engine/LensCellStats.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "stitch/core/StitchStatus.h"
#include "stitch/core/TrigTables.h"
#include "stitch/engine/LensCellGrid.h"
#include "stitch/engine/ColourClusters.h"
#include "stitch/engine/LensCellMath.h"
#include "stitch/engine/StitchTables.h"
#include "stitch/engine/ToneBytes.h"

namespace {

constexpr int kNadirLens = 30;
constexpr int kPreviewWidth = 1600, kPreviewHeight = 1200;

// A window cell centre seen as a far direction.
struct Corner {
  int32_t x, y;     // source position, 1/32 pixel
  int32_t radius;   // Q15
  bool inside;
};

// Q14 shading strength of a linear colour at a 16-bit luma (bilinear in the
// colour table). A black colour reads the neutral chroma row.
int64_t ShadingStrength(const StitchTables& tables, int64_t b, int64_t g, int64_t r, int64_t luma) {
  int64_t q = 32768;
  if ((1868 * b + 9617 * g + 4899 * r + 8192) >> 14 > 0) q = ColourClusters::CbRatio(b, g, r);
  q = std::min<int64_t>(std::max<int64_t>(q, 0), 65279);
  const int64_t t = std::min<int64_t>(luma, 65279);
  const int row = static_cast<int>(q >> 8), column = static_cast<int>(t >> 8);
  const int64_t fq = q & 255, ft = t & 255;
  const auto& table = tables.colourTable;
  const int64_t sum = table[row][column] * (256 - fq) * (256 - ft) + table[row][column + 1] * (256 - fq) * ft +
                      table[row + 1][column] * fq * (256 - ft) + table[row + 1][column + 1] * fq * ft;
  return (sum + 32768) >> 16;
}

}  // namespace

LensCellStats::LensCellStats(LensCellGrid* window) : trig(TrigTables::Instance()), grid(window) {}

double LensCellStats::OriginLongitude() const { return grid->originLon; }
double LensCellStats::OriginPolar() const { return grid->originPolar; }

void LensCellStats::FreeImage() {
  image.reset();
  imageWidth = imageHeight = imageStride = 0;
}

void LensCellStats::Free() {
  FreeImage();
  cornerCounts.reset();
  cornerCountsCapacity = 0;
}

void LensCellStats::Sample(const uint8_t* data, int rowLength, int planeSize) {
  const LensCellGrid& window = *grid;
  const int n = StitchStatus::Instance()->samplesPerCell;
  const int w = window.width, h = window.height;
  FreeImage();
  sampleStep = window.cellSize / n;
  samplesPerRadian = 1.0 / sampleStep;
  const int cellCount = w * h;
  if (cornerCountsCapacity < cellCount) {
    cornerCountsCapacity = static_cast<int>(1.5 * w * h);
    cornerCounts.reset(new uint8_t[cornerCountsCapacity]());
  }
  cornerCountsWidth = w;
  cornerCountsStep = 1;
  cornerCountsStride = w;
  if (w < 2 || h < 2 || n < 1) return;
  imageWidth = (w - 1) * n;
  imageHeight = (h - 1) * n;
  imageStride = (3 * imageWidth + 3) & ~3;
  image.reset(new uint8_t[static_cast<size_t>(imageStride) * imageHeight]());

  // The window's cell centres as far directions in the lens.
  const LensProjection& projection = *window.owner->projection;
  std::vector<Corner> corners(static_cast<size_t>(cellCount));
  const double noShift[2] = {0, 0};
  for (int j = 0; j < h; ++j)
    for (int i = 0; i < w; ++i) {
      const LensLanding land = LandScenePoint(*window.owner, *trig, window.originLon + i * window.cellSize,
                                              window.originPolar + j * window.cellSize, 1.0, false, noShift);
      Corner& c = corners[static_cast<size_t>(j) * w + i];
      SourcePosition(projection, land, &c.x, &c.y);
      c.radius = RadiusQ15(land.radius);
      c.inside = land.inside;
    }

  std::vector<int> fraction(n);
  for (int k = 0; k < n; ++k) fraction[k] = (n / 2 + k * 64) / n;

  const StitchTables& tables = *StitchTables::Instance();
  const ToneBytes toneByte(tables.toneEncode);
  const bool nadir = window.lensIndex == kNadirLens;
  const uint8_t* planes[3] = {data, data + planeSize, data + 2 * static_cast<ptrdiff_t>(planeSize)};
  constexpr int64_t kMaxX = 32 * kPreviewWidth - 32, kMaxY = 32 * kPreviewHeight - 32;

  for (int j = 0; j + 1 < h; ++j) {
    for (int i = 0; i + 1 < w; ++i) {
      const Corner* c00 = &corners[static_cast<size_t>(j) * w + i];
      const Corner* c10 = c00 + 1;
      const Corner* c01 = c00 + w;
      const Corner* c11 = c01 + 1;
      const int count = c00->inside + c10->inside + c01->inside + c11->inside;
      cornerCounts[static_cast<size_t>(j) * w + i] = static_cast<uint8_t>(count);
      if (count == 0) continue;
      for (int b = 0; b < n; ++b) {
        const int64_t fb = fraction[b];
        uint8_t* out = image.get() + static_cast<size_t>(j * n + b) * imageStride + 3 * static_cast<size_t>(i * n);
        for (int a = 0; a < n; ++a, out += 3) {
          const int64_t fa = fraction[a];
          const int64_t w00 = (64 - fa) * (64 - fb), w10 = fa * (64 - fb), w01 = (64 - fa) * fb, w11 = fa * fb;
          const int64_t sx = (w00 * c00->x + w10 * c10->x + w01 * c01->x + w11 * c11->x + 2048) >> 12;
          const int64_t sy = (w00 * c00->y + w10 * c10->y + w01 * c01->y + w11 * c11->y + 2048) >> 12;
          const int64_t radius =
              (w00 * c00->radius + w10 * c10->radius + w01 * c01->radius + w11 * c11->radius + 2048) >> 12;
          if (count != 4 && !(sx >= 0 && sx < kMaxX && sy >= 0 && sy < kMaxY)) continue;

          const int px = static_cast<int>(sx >> 5), py = static_cast<int>(sy >> 5);
          const int fx = static_cast<int>(sx & 31), fy = static_cast<int>(sy & 31);
          const size_t at = static_cast<size_t>(py) * rowLength + px;
          const int k00 = (32 - fx) * (32 - fy), k10 = fx * (32 - fy), k01 = (32 - fx) * fy, k11 = fx * fy;
          if (nadir) {
            const uint8_t* blue = planes[0] + at;
            if (!blue[0] || !blue[1] || !blue[rowLength] || !blue[rowLength + 1]) continue;
          }
          int64_t s[3], lin[3];
          for (int ch = 0; ch < 3; ++ch) {
            const uint8_t* p = planes[ch] + at;
            s[ch] = k00 * p[0] + k10 * p[1] + k01 * p[rowLength] + k11 * p[rowLength + 1];
            lin[ch] = tables.toneDecode[(s[ch] + 2) >> 2];
          }
          int64_t strength = 0;
          if (!nadir) {
            const int64_t luma = (s[0] * 1868 + s[1] * 9617 + s[2] * 4899 + 32768) >> 16;
            strength = ShadingStrength(tables, lin[0], lin[1], lin[2], luma);
          }
          const int ri = static_cast<int>(std::min<int64_t>(std::max<int64_t>(radius, 0), 65535));
          for (int ch = 0; ch < 3; ++ch) {
            const int64_t gain = ((strength * tables.lensTypeShading[ch][ri]) >> 16) + 16384;
            int64_t corrected = (lin[ch] * gain * 3) >> 15;
            corrected = std::min<int64_t>(std::max<int64_t>(corrected, 0), StitchTables::kLinearSize - 1);
            // A tone below 128 (byte 0) is stored as 1: the sample holds data.
            const uint8_t byte = toneByte(corrected);
            out[ch] = byte == 0 ? 1 : byte;
          }
        }
      }
    }
  }
}

void LensCellStats::ComputeCellStats() {
  LensCellGrid& window = *grid;
  const int n = StitchStatus::Instance()->samplesPerCell;
  const int half = (n - 1) / 2;
  const bool nadir = window.lensIndex == kNadirLens;
  for (LensCell& cell : window.cells) {
    if (!(cell.flags & lens_cell_flags::kValid)) continue;
    const int sx = cell.sampleX, sy = cell.sampleY;
    int visited = 0, withData = 0;
    int64_t sums[3] = {0, 0, 0};
    int lumaMin = 255, lumaMax = 0;
    if (image) {
      for (int y = std::max(0, sy - half); y < std::min(sy + half + 1, imageHeight); y += 2) {
        for (int x = std::max(0, sx - half); x < std::min(sx + half + 1, imageWidth); x += 2) {
          ++visited;
          const uint8_t* p = At(x, y);
          if (p[0] == 0) continue;
          ++withData;
          for (int c = 0; c < 3; ++c) sums[c] += p[c];
          const int luma = static_cast<int>((p[2] * 1258304 + p[0] * 461376 + p[1] * 2474624) >> 22);
          lumaMin = std::min(lumaMin, luma);
          lumaMax = std::max(lumaMax, luma);
        }
      }
    }
    if (withData > 0 && (!nadir || withData == visited)) {
      for (int c = 0; c < 3; ++c) cell.colour[c] = static_cast<int16_t>(64.0 * sums[c] / withData + 0.5);
      cell.lumaRange = static_cast<uint8_t>(lumaMax - lumaMin);
    } else {
      cell.colour[0] = cell.colour[1] = cell.colour[2] = 0;
      cell.lumaRange = 0;
      cell.flags &= static_cast<uint8_t>(~lens_cell_flags::kInside);
      if (nadir) cell.flags &= static_cast<uint8_t>(~lens_cell_flags::kValid);
    }
  }
}
