// The Pro edition's renderer: one full-size panorama of 16-bit samples
// instead of JPEG tiles. Its width follows the extend mode, only level 0 has
// tiles, each tile's origin in the panorama is mirrored (tile column 0 at the
// right), a tile of the last column or row writes only pixels inside the
// panorama, and the sums stop at 65,280.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "stitch/core/BlockArena.h"
#include "stitch/render/PanoRenderer.h"
#include "stitch/render/PanoTile.h"
#include "stitch/render/tests/PanoRendererFixture.h"
#include "stitch/render/tests/TileRenderFixture.h"

#if !defined(LUMISK_PRO_EDITION)
#error "the Pro tests are built against the Pro edition"
#endif

namespace {

using renderertest::PanoRendererTest;

class ProPanorama : public PanoRendererTest, public ::testing::WithParamInterface<int> {};

TEST_P(ProPanorama, WidthFollowsTheExtendModeAndTilesAreMirrored) {
  const int mode = GetParam();
  StitchContext::Instance()->extendMode = mode;
  auto r = MakeRenderer();
  ASSERT_EQ(r->BuildPyramid(2), 0);
  const PanoPyramid& p = r->pyramid;
  const int W = p.levels[0].width, H = p.levels[0].height, T = 256;
  ASSERT_EQ(W, 1448);
  ASSERT_EQ(H, 634);
  const int expected[3] = {W, W + W / 8, W + 3 * (W / 8)};  // 1448, 1629, 1991
  EXPECT_EQ(r->PanoramaWidth(), expected[mode]);
  EXPECT_EQ(r->PanoramaHeight(), H);
  ASSERT_NE(r->Panorama(), nullptr);
  const size_t samples = static_cast<size_t>(r->PanoramaWidth()) * H * 3;
  EXPECT_TRUE(std::all_of(r->Panorama(), r->Panorama() + samples, [](uint16_t v) { return v == 0; }));

  // Level 0 only; no links.
  ASSERT_EQ(r->Tiles(0).size(), static_cast<size_t>(p.levels[0].columns * p.levels[0].rows));
  for (int v = 1; v <= p.lastLevel; ++v) EXPECT_TRUE(r->Tiles(v).empty()) << v;
  // Tile pixel (x, y) is panorama pixel (W - 1 - (column T + x), row T + y).
  for (const auto& tile : r->Tiles(0)) {
    EXPECT_EQ(tile->panorama, r->Panorama());
    EXPECT_EQ(tile->panoOriginX, W - (tile->column + 1) * T) << tile->column;
    EXPECT_EQ(tile->panoOriginY, tile->row * T) << tile->row;
    EXPECT_EQ(tile->panoRowLength, r->PanoramaWidth());
    EXPECT_FALSE(tile->maps.empty());
  }
  r->FreeTiles();
  EXPECT_EQ(r->Panorama(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(ExtendModes, ProPanorama, ::testing::Values(0, 1, 2));

using namespace tilerendertest;

// A 2 x 2 tile panorama of kT-pixel tiles whose last column is 4 pixels and
// last row 6 pixels wide (W = 20, H = 22), with the band of extend mode 1
// (P_w = 22), between guard rows; the tiles render one flat lens.
class ProTileRender : public ::testing::Test {
protected:
  static constexpr int kW = kT + 4, kH = kT + 6, kPw = kW + kW / 8;
  static constexpr uint16_t kGuard = 0xBEEF;

  void SetUp() override { buffer_.assign(static_cast<size_t>(kPw) * (kH + 2) * 3, kGuard); }
  uint16_t* Panorama() { return buffer_.data() + 3 * kPw; }
  void ClearPanorama() { std::fill(Panorama(), Panorama() + 3 * kPw * kH, 0); }
  uint16_t Red(int x, int y) { return Panorama()[3 * (y * kPw + x)]; }

  std::unique_ptr<PanoTile> Tile(int column, int row) {
    const int lastX = std::min(kT, kW - column * kT) - 1, lastY = std::min(kT, kH - row * kT) - 1;
    std::unique_ptr<PanoTile> tile(new PanoTile(0, column, row, 2, 2, lastX, lastY, 1.0, kT, 8));
    tile->tables = &Tables().t;
    tile->arena = &arena_;
    tile->panorama = Panorama();
    tile->panoOriginX = kW - (column + 1) * kT;
    tile->panoOriginY = row * kT;
    tile->panoRowLength = kPw;
    return tile;
  }
  // Renders lens 0 (luma) through map into the tile `times` times.
  static void Render(PanoTile& tile, TileLensMap& map, uint16_t luma, int times = 1) {
    FlatLens lens(0, luma);
    tile.maps = {&map};
    tile.input = lens.input;
    for (int i = 0; i < times; ++i) tile.RenderLens();
  }
  bool GuardsIntact() const {
    const size_t row = 3 * kPw;
    for (size_t i = 0; i < row; ++i)
      if (buffer_[i] != kGuard || buffer_[buffer_.size() - 1 - i] != kGuard) return false;
    return true;
  }

  std::vector<uint16_t> buffer_;
  BlockArena arena_;
};

TEST_F(ProTileRender, LastColumnAndRowWriteOnlyInsideThePanorama) {
  auto map = UniformMap(0, 16384, 0);
  for (int row = 0; row < 2; ++row)
    for (int column = 0; column < 2; ++column) {
      ClearPanorama();
      auto tile = Tile(column, row);
      Render(*tile, *map, 1000);
      // The tile covers panorama columns W - (column + 1) T .. W - 1 - column T
      // inside the panorama, rows row T .. (row + 1) T - 1 inside it.
      const int x0 = std::max(0, kW - (column + 1) * kT), x1 = kW - 1 - column * kT;
      const int y0 = row * kT, y1 = std::min(kH, (row + 1) * kT) - 1;
      int outside = 0, missing = 0;
      for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kPw; ++x) {
          const bool inside = x >= x0 && x <= x1 && y >= y0 && y <= y1;
          if (inside && Red(x, y) == 0) ++missing;
          if (!inside && Red(x, y) != 0) ++outside;
        }
      EXPECT_EQ(missing, 0) << "tile " << column << "," << row;
      EXPECT_EQ(outside, 0) << "tile " << column << "," << row;
      EXPECT_TRUE(GuardsIntact()) << "tile " << column << "," << row;
    }
}

TEST_F(ProTileRender, TileColumnsAreMirroredIntoThePanorama) {
  // No weight in the map's first lattice column: the tile's first block
  // column (pixels 0..3) renders nothing, and those are the panorama's
  // rightmost columns of the tile.
  auto map = UniformMap(0, 16384, 0);
  for (int r = 0; r <= kBlocks; ++r) map->At(r, 0).weight = 0;
  ClearPanorama();
  auto tile = Tile(0, 0);
  Render(*tile, *map, 1000);
  const int origin = kW - kT;  // 4
  for (int y = 0; y < kT; ++y)
    for (int x = 0; x < kT; ++x) {
      const int column = origin + kT - 1 - x;
      if (x < 4) {
        EXPECT_EQ(Red(column, y), 0) << x << "," << y;
      } else {
        EXPECT_GT(Red(column, y), 0) << x << "," << y;
      }
    }
}

TEST_F(ProTileRender, SumsStopAt65280) {
  auto map = UniformMap(0, 16384, 0);
  ClearPanorama();
  auto tile = Tile(0, 0);
  Render(*tile, *map, 3000);
  const uint16_t once = Red(8, 8);
  ASSERT_GT(once, 65280 / 2);
  ASSERT_LT(once, 65280);
  Render(*tile, *map, 3000, 2);
  for (int y = 0; y < kT; ++y)
    for (int x = kW - kT; x < kW; ++x)
      for (int c = 0; c < 3; ++c) ASSERT_EQ(Panorama()[3 * (y * kPw + x) + c], 65280) << x << "," << y << " " << c;
  EXPECT_TRUE(GuardsIntact());
}

}  // namespace
