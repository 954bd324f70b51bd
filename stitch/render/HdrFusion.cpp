/*
 * Runs one fusion pass over an image pair and serialises what the pass learned. Fuse needs the
 * buffers from SetBuffers, then hands over to RunPass, which picks the clip factor and fit length,
 * fits the tone curves, builds the offset grid, maps the images and repairs regions. Each phase
 * reads what earlier ones left in the members, so their order is fixed. ExportTables later reads
 * the same tone tables, cell marks and grid.
 */
#include "stitch/render/HdrFusion.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>

#include "stitch/render/HdrFusionPass.h"

HdrFusion::HdrFusion(const ColorProcessParams* owner, int width, int height)
    : owner_(owner), width_(width), height_(height), pixels_(width * height), cellsX_(CellsX(width)),
      cellsY_(CellsY(height)), cells_(cellsX_ * cellsY_) {}

// Defined here because the unique_ptr members point to types that the header only declares.
HdrFusion::~HdrFusion() = default;

void HdrFusion::SetBuffers(uint16_t* imageA, uint16_t* imageB, uint32_t* cellWork, uint16_t* cellCost,
                           FusionPathNode* pathArea) {
  imageA_ = imageA;
  imageB_ = imageB;
  cellWork_ = cellWork;
  cellCost_ = cellCost;
  pathArea_ = pathArea;
}

bool HdrFusion::Fuse(int lens, int direction, int step, int mergeMode) {
  lens_ = lens;
  try {
    RunPass(direction, step, mergeMode);
  } catch (const std::bad_alloc&) {
    // Only running out of memory becomes false; lens_ has already changed by then.
    return false;
  }
  return true;
}

namespace {

// The factor of the white level at which image A counts as clipped, and the
// number of low bins that the curve fit looks at.
void PassClass(int direction, int step, int mergeMode, int* factor, int* fitLength) {
  int f;
  if (direction == 1) {
    f = step == 2 ? 1 : 2;
  } else if (mergeMode < 2) {
    f = 4;
  } else if (mergeMode <= 3) {
    // Example for direction 0, step 3: modes 2 and 3 give factor 16 and length 40, higher modes
    // factor 8 and length 32.
    f = step == 1 ? 4 : step == 2 ? 8 : 16;
  } else {
    f = step == 1 ? 4 : step == 3 ? 8 : 32;
  }
  *factor = f;
  switch (f) {
    case 1: *fitLength = 15; break;
    case 2: *fitLength = 20; break;
    case 4: *fitLength = 25; break;
    case 8: *fitLength = 32; break;
    case 16: *fitLength = 40; break;
    default: *fitLength = 52; break;
  }
}

}  // namespace

int HdrFusion::ClipLevel(int factor) const {
  FusionDomain domain(*owner_);
  // The factor scales the distance above K, not the level itself; a first level below K counts as
  // zero distance, so every factor then gives Working(K).
  double white = std::max(double(owner_->firstLevel) - domain.K, 0.0);
  return domain.Working(domain.K + factor * white);
}

void HdrFusion::RunPass(int direction, int step, int mergeMode) {
  using Clock = std::chrono::steady_clock;
  Clock::time_point start = Clock::now();
  auto lap = [&](int phase) {
    Clock::time_point now = Clock::now();
    info_.phaseSeconds[phase] = std::chrono::duration<double>(now - start).count();
    start = now;
  };
  info_ = PassInfo();
  if (!tables_) tables_.reset(new PassTables(*owner_));
  PassTables* tables = tables_.get();
  tables->Begin(*owner_);
  int factor = 0;
  PassClass(direction, step, mergeMode, &factor, &tables->fitLength);
  tables->clipLevel = ClipLevel(factor);
  info_.clipLevel = tables->clipLevel;
  info_.fitLength = tables->fitLength;

  if (!tables->TablesCurrent()) {
    BuildWorkingTables(*tables);
    // Marked only after the build returns, so an exception during it leaves the tables unmarked.
    tables->MarkTablesBuilt();
  }
  // Each channel samples into and fits from its own histograms.
  if (loops_)
    loops_->For(3, [&](int c) { SampleRatios(*tables, c, c + 1); });
  else
    SampleRatios(*tables, 0, 3);
  lap(0);
  if (loops_)
    loops_->For(3, [&](int c) { FitToneCurve(*tables, c, direction); });
  else
    for (int c = 0; c < 3; ++c) FitToneCurve(*tables, c, direction);
  BuildToneTables(*tables);
  lap(1);

  BuildOffsetGrid();
  lap(2);
  // Marks and costs start afresh each pass, before the mapping.
  std::fill(MarkPlane(), MarkPlane() + cells_, 0u);
  std::fill(cellCost_, cellCost_ + cells_, uint16_t(1024));
  MapImages(*tables, direction);
  if (direction == 1) MarkGhostCells(tables->quarter);
  lap(3);
  RepairRegions(direction, info_.clipLevel);
  lap(4);
}

int HdrFusion::ExportSize() const {
  int cols = width_ / 32 + 1;
  int rows = height_ / 32 + 1;
  // For 1632 x 1224: 196,608 + 412 x 310 + 8 x 52 x 3 x 39 = 373,000.
  return kTableBytes + cells_ + 8 * cols * 3 * rows;
}

void HdrFusion::ExportTables(uint8_t* destination) const {
  uint8_t* out = destination;
  for (int t = 0; t < 6; ++t) {
    for (int i = 0; i < kTableSize; ++i) {
      *out++ = uint8_t(toneTables_[t][i]);
      *out++ = uint8_t(toneTables_[t][i] >> 8);
    }
  }
  const uint32_t* marks = cellWork_ ? Marks() : nullptr;
  // Mark bits 12 to 15 spread over 0..255: 0xC000 gives 12 x 17 = 204.
  for (int i = 0; i < cells_; ++i) *out++ = marks ? uint8_t(((marks[i] >> 12) & 15) * 17) : 0;
  int cols = width_ / 32 + 1;
  int rows = height_ / 32 + 1;
  size_t rowBytes = sizeof(double) * cols;
  for (int plane = 0; plane < 3; ++plane) {
    for (int row = 0; row < rows; ++row) {
      // A missing or differently sized grid exports as zeros, keeping the length equal to
      // ExportSize.
      if (grid_ && gridCols_ == cols && gridRows_ == rows) {
        std::memcpy(out, grid_.get() + size_t(plane) * gridPlane_ + size_t(row) * gridCols_, rowBytes);
      } else {
        std::memset(out, 0, rowBytes);
      }
      out += rowBytes;
    }
  }
}

void HdrFusion::FreeGrid() {
  // The row and column counts stay, so readers must test the pointer too.
  grid_.reset();
  gridCapacity_ = 0;
}
