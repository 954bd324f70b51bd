// A renderer over a hand-built cell grid of 64 x 28 cells and two lenses:
// lens 0 owns the columns up to a split, lens 1 the rest, both see every
// cell. Shared by the tests of both editions.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "stitch/core/StitchContext.h"
#include "stitch/engine/LensPoseRecord.h"
#include "stitch/engine/PanoCellGrid.h"
#include "stitch/render/PanoRenderer.h"

namespace renderertest {

constexpr double kPi = 3.14159265358979323846;

// Every cell covered; lens 0 is assigned the left half of the grid, lens 1
// the right half; both see every cell.
class HalfAndHalf : public TileMapCells {
public:
  explicit HalfAndHalf(int split) : split_(split) {}
  bool Covered(int, int) const override { return true; }
  bool Blended(int, int) const override { return false; }
  int AssignedLens(int c, int) const override { return c <= split_ ? 0 : 1; }
  const LensCell* Cell(int c, int r, int lens) const override {
    // One record per thread and lens, filled per call: the render pool's
    // workers ask at the same time, and each map copies the values at once.
    thread_local LensCell cells[2] = {};
    LensCell& cell = cells[lens];
    cell.srcX = 100 * c;
    cell.srcY = 100 * r;
    cell.correction[0] = static_cast<int16_t>(c);
    return &cell;
  }
  int BlendRecords(int, int, const TileBlendRecord** records) const override {
    *records = nullptr;
    return 0;
  }

private:
  int split_;
};

class PanoRendererTest : public ::testing::Test {
protected:
  void SetUp() override {
    StitchContext& context = *StitchContext::Instance();
    context.tileSizeLog2 = 8;
    context.levelExponent = 21;  // 1,448 pixels across, L = 5
    context.templateMode = 0;
    context.logoAngle = 0;
    const double step = 2 * kPi / 64;
    grid_.cellSize = step;
    grid_.originLon = -kPi - step;
    grid_.originPolar = 0.2 - step;
    grid_.fullBox = {1, 1, 64, 28};
    grid_.contentBox = grid_.fullBox;
    const double position[3] = {0, 0, 0};
    const double footprint[4] = {0, 0, 0, 0};
    LensOrientation orientation{};
    for (int i = 0; i < 2; ++i) {
      poses_.emplace_back(new LensPoseRecord(nullptr, position, orientation, footprint, i, &grid_));
      LensCellGrid& window = poses_.back()->cellGrid;
      window.width = window.height = 0;
      window.cells.clear();
    }
    path_ = ::testing::TempDir() + "renderer_test.tpl";
    std::remove(path_.c_str());
  }
  void TearDown() override {
    std::remove(path_.c_str());
    StitchContext::Free();
  }
  std::unique_ptr<PanoRenderer> MakeRenderer() {
    std::unique_ptr<PanoRenderer> r(new PanoRenderer(&grid_, &poses_, nullptr, nullptr));
    r->mapCells = &cells_;
    return r;
  }
  static std::vector<char> Maps(const PanoRenderer& r) {
    std::vector<char> bytes;
    for (const auto& tile : r.Tiles(0))
      for (const TileLensMap* map : tile->maps)
        bytes.insert(bytes.end(), reinterpret_cast<const char*>(map), reinterpret_cast<const char*>(map + 1));
    return bytes;
  }
  std::vector<char> FileBytes() const {
    std::ifstream in(path_, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  void WriteFile(const std::vector<char>& bytes) const {
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

  PanoCellGrid grid_;
  std::vector<std::unique_ptr<LensPoseRecord>> poses_;
  HalfAndHalf cells_{32};
  std::string path_;
};

}  // namespace renderertest
