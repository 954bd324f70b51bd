/*
 * Resamples a lens preview onto the cell window bound at construction, then reduces the resulting
 * image to a mean colour and luma range per lens cell. Sample projects the window's cell centres
 * into the lens once, and passes each square of four neighbouring centres to a vector or plain
 * cell step that fills its n x n samples. ComputeCellStats reads that image back around each valid
 * cell and writes into the window's cells. Sample has to run first: without an image each valid
 * cell counts as having no data and loses flags.
 */
#include "stitch/engine/LensCellStats.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "stitch/core/StitchStatus.h"
#include "stitch/core/TrigTables.h"
#include "stitch/engine/LensCellGrid.h"
#include "stitch/engine/LensCellMath.h"
#include "stitch/engine/LensCellSamples.h"
#include "stitch/engine/StitchTables.h"
#include "stitch/engine/ToneBytes.h"

namespace {

constexpr int kNadirLens = 30;

// A window cell centre seen as a far direction.
struct Corner {
  int32_t x, y;     // source position, 1/32 pixel
  int32_t radius;   // Q15
  bool inside;
};

}  // namespace

LensCellStats::LensCellStats(LensCellGrid* window) : trig(TrigTables::Instance()), grid(window) {}

double LensCellStats::OriginLongitude() const { return grid->originLon; }
double LensCellStats::OriginPolar() const { return grid->originPolar; }

// The sizes go to 0 with the pixels, so loops bounded by them see an empty image.
void LensCellStats::FreeImage() {
  image.reset();
  imageWidth = imageHeight = imageStride = 0;
}

// The capacity must return to 0 with the buffer; otherwise the next Sample would see enough room
// and write through a null pointer.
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
  // Grows by half again, so slightly larger windows reuse the buffer: 20 x 10 cells reserve 300
  // bytes.
  if (cornerCountsCapacity < cellCount) {
    cornerCountsCapacity = static_cast<int>(1.5 * w * h);
    cornerCounts.reset(new uint8_t[cornerCountsCapacity]());
  }
  cornerCountsWidth = w;
  cornerCountsStep = 1;
  cornerCountsStride = w;
  // A square needs two centres each way. A smaller window leaves no image, with its sizes still 0
  // from FreeImage.
  if (w < 2 || h < 2 || n < 1) return;
  // w centres enclose w - 1 squares: 21 centres with n = 10 give 200 samples a row.
  imageWidth = (w - 1) * n;
  imageHeight = (h - 1) * n;
  // Rounds the row up to a multiple of 4 bytes: 10 samples take 30 bytes and get 32.
  imageStride = (3 * imageWidth + 3) & ~3;
  // Zeroed by one memset: the sanitizers' builds would otherwise check the
  // zeroing byte by byte.
  const size_t imageSize = static_cast<size_t>(imageStride) * imageHeight;
  image.reset(new uint8_t[imageSize]);
  std::memset(image.get(), 0, imageSize);

  // The window's cell centres as far directions in the lens.
  const LensProjection& projection = *window.owner->projection;
  // Inner centres are shared by four squares, so they are projected once here and looked up below.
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

  // n fractions, then the padding the vector steps may read.
  std::vector<int> fraction(static_cast<size_t>(n) + 8, 0);
  // Adding n / 2 rounds k * 64 / n to the nearest 64th: n = 10 gives 0, 6, 13 and so on up to 58.
  // The first sample falls exactly on the corner.
  for (int k = 0; k < n; ++k) fraction[k] = (n / 2 + k * 64) / n;

  const StitchTables& tables = *StitchTables::Instance();
  const ToneBytes toneByte(tables.toneEncode);
  // The frame borrows the fractions and toneByte, both local to this call, so it must not outlive
  // it.
  lenscellsamples::SampleFrame frame;
  frame.planes[0] = data;
  frame.planes[1] = data + planeSize;
  frame.planes[2] = data + 2 * static_cast<ptrdiff_t>(planeSize);
  frame.rowLength = rowLength;
  frame.n = n;
  frame.fraction = fraction.data();
  frame.nadir = window.lensIndex == kNadirLens;
  frame.toneDecode = tables.toneDecode;
  frame.colourTable = tables.colourTable;
  for (int ch = 0; ch < 3; ++ch) frame.shading[ch] = tables.lensTypeShading[ch];
  frame.toneBytes = &toneByte;
  // The vector steps are exact just for tables within known ranges; other tables go through the
  // plain step.
  const lenscellsamples::SampleCell sampleCell = lenscellsamples::SampleTablesFit(tables.toneDecode, tables.colourTable)
                                                     ? lenscellsamples::FastCell()
                                                     : lenscellsamples::PortableCell();

  for (int j = 0; j + 1 < h; ++j) {
    for (int i = 0; i + 1 < w; ++i) {
      // The order must match CellCorners: right neighbour second, lower neighbour third.
      const Corner* const quad[4] = {&corners[static_cast<size_t>(j) * w + i], &corners[static_cast<size_t>(j) * w + i + 1],
                                     &corners[static_cast<size_t>(j + 1) * w + i],
                                     &corners[static_cast<size_t>(j + 1) * w + i + 1]};
      lenscellsamples::CellCorners cell;
      cell.count = 0;
      for (int k = 0; k < 4; ++k) {
        cell.x[k] = quad[k]->x;
        cell.y[k] = quad[k]->y;
        cell.radius[k] = quad[k]->radius;
        cell.count += quad[k]->inside;
      }
      cornerCounts[static_cast<size_t>(j) * w + i] = static_cast<uint8_t>(cell.count);
      // With no corner in the lens the square is skipped and its samples keep the zeros that mean
      // no data.
      if (cell.count == 0) continue;
      sampleCell(frame, cell,
                 image.get() + static_cast<size_t>(j * n) * imageStride + 3 * static_cast<size_t>(i * n), imageStride);
    }
  }
}

void LensCellStats::ComputeCellStats() {
  LensCellGrid& window = *grid;
  const int n = StitchStatus::Instance()->samplesPerCell;
  // With n = 10 this is 4, so offsets -4 to 4 in steps of 2 visit 5 x 5 = 25 samples per cell.
  const int half = (n - 1) / 2;
  const bool nadir = window.lensIndex == kNadirLens;
  for (LensCell& cell : window.cells) {
    if (!(cell.flags & lens_cell_flags::kValid)) continue;
    const int sx = cell.sampleX, sy = cell.sampleY;
    // Plain scalars throughout: the sanitizers' builds keep them in registers.
    int visited = 0, withData = 0;
    int64_t sumB = 0, sumG = 0, sumR = 0;
    int lumaMin = 255, lumaMax = 0;
    if (image) {
      // The patch is cut at the image border, so edge cells average fewer samples.
      const int y0 = std::max(0, sy - half), y1 = std::min(sy + half + 1, imageHeight);
      const int x0 = std::max(0, sx - half), x1 = std::min(sx + half + 1, imageWidth);
      for (int y = y0; y < y1; y += 2) {
        for (int x = x0; x < x1; x += 2) {
          ++visited;
          const uint8_t* p = At(x, y);
          const int b = p[0], g = p[1], r = p[2];
          if (b == 0) continue;
          ++withData;
          sumB += b;
          sumG += g;
          sumR += r;
          // The weights add up to 2^22, so a grey keeps its own value and the result stays within
          // 0 to 255.
          const int luma = static_cast<int>((r * 1258304 + b * 461376 + g * 2474624) >> 22);
          lumaMin = luma < lumaMin ? luma : lumaMin;
          lumaMax = luma > lumaMax ? luma : lumaMax;
        }
      }
    }
    // An ordinary lens needs one sample with data; the nadir image needs data in all those
    // visited.
    if (withData > 0 && (!nadir || withData == visited)) {
      const int64_t sums[3] = {sumB, sumG, sumR};
      // Stores the mean in 1/64 steps, rounded: a sum of 1000 over 25 samples gives 2560. The
      // largest, 255 * 64 = 16320, fits 16 bits.
      for (int c = 0; c < 3; ++c) cell.colour[c] = static_cast<int16_t>(64.0 * sums[c] / withData + 0.5);
      cell.lumaRange = static_cast<uint8_t>(lumaMax - lumaMin);
    } else {
      cell.colour[0] = cell.colour[1] = cell.colour[2] = 0;
      cell.lumaRange = 0;
      cell.flags &= static_cast<uint8_t>(~lens_cell_flags::kInside);
      // Once cleared, later runs skip this cell at the top of the loop.
      if (nadir) cell.flags &= static_cast<uint8_t>(~lens_cell_flags::kValid);
    }
  }
}
