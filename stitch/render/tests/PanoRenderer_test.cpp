#include "stitch/render/PanoRenderer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "stitch/core/LensImageStore.h"
#include "stitch/core/StitchContext.h"
#include "stitch/core/StitchStatus.h"
#include "stitch/core/WorkerTeam.h"
#include "stitch/engine/LensPoseRecord.h"
#include "stitch/engine/PanoCellGrid.h"
#include "stitch/render/FullResMergeEngine.h"
#include "stitch/render/tests/PanoRendererFixture.h"
#include "tests/support/TestJpeg.h"

namespace {

using namespace renderertest;

TEST_F(PanoRendererTest, TilesLinksAndMaps) {
  auto r = MakeRenderer();
  ASSERT_EQ(r->BuildPyramid(2), 0);
  const PanoPyramid& p = r->pyramid;
  ASSERT_EQ(p.lastLevel, 5);
  EXPECT_EQ(p.levels[0].width, 1448);
  EXPECT_EQ(p.levels[0].height, 634);  // 1448 x 28 / 64 = 633.5
  ASSERT_EQ(r->Tiles(0).size(), static_cast<size_t>(p.levels[0].columns * p.levels[0].rows));
  const PanoTile& last = *r->Tiles(0).back();
  EXPECT_EQ(last.lastValidX, 1448 - 5 * 256 - 1);
  EXPECT_EQ(last.lastValidY, 634 - 2 * 256 - 1);
  // Every level-0 tile has maps of the lenses assigned to its cells.
  for (const auto& tile : r->Tiles(0)) {
    EXPECT_FALSE(tile->maps.empty());
    for (const TileLensMap* map : tile->maps) {
      EXPECT_EQ(map->tileColumn, tile->column);
      EXPECT_EQ(map->tileRow, tile->row);
      EXPECT_EQ(map->mapCount, static_cast<int>(tile->maps.size()));
    }
  }
  EXPECT_EQ(r->Tile(0, 0, 0)->maps.size(), 1u);  // only lens 0 left of the split
#if !defined(LUMISK_PRO_EDITION)
  // Tiles on the even levels, linked to the level two up; the top even
  // level has no parent.
  for (int v = 0; v <= 5; ++v) EXPECT_EQ(r->Tiles(v).empty(), v % 2 == 1) << v;
  for (int v = 0; v <= 2; v += 2)
    for (const auto& tile : r->Tiles(v)) {
      ASSERT_EQ(tile->parents.size(), 1u);
      const PanoTile* parent = tile->parents[0];
      EXPECT_EQ(parent->level, v + 2);
      EXPECT_EQ(parent->column, std::min(tile->column / 2, p.levels[v + 2].columns - 1));
      EXPECT_EQ(parent->row, std::min(tile->row / 2, p.levels[v + 2].rows - 1));
    }
  for (const auto& tile : r->Tiles(4)) EXPECT_TRUE(tile->parents.empty());
  size_t children = 0;
  for (const auto& tile : r->Tiles(2)) children += tile->children.size();
  EXPECT_EQ(children, r->Tiles(0).size());
  EXPECT_EQ(p.levels[2].tiles.size(), r->Tiles(2).size());
#endif
  r->FreeTiles();
  EXPECT_TRUE(r->Tiles(0).empty());
}

// The half-and-half cells with a stored cell per grid cell and lens, so
// that several threads can read them at once.
class StoredHalves : public HalfAndHalf {
public:
  static constexpr int kColumns = 80, kRows = 40;
  StoredHalves() : HalfAndHalf(32), stored_(2 * kColumns * kRows) {
    for (int lens = 0; lens < 2; ++lens)
      for (int r = 0; r < kRows; ++r)
        for (int c = 0; c < kColumns; ++c) stored_[Index(c, r, lens)] = *HalfAndHalf::Cell(c, r, lens);
  }
  const LensCell* Cell(int c, int r, int lens) const override {
    if (c < 0 || r < 0 || c >= kColumns || r >= kRows) return nullptr;
    return &stored_[Index(c, r, lens)];
  }

private:
  static size_t Index(int c, int r, int lens) { return (static_cast<size_t>(lens) * kRows + r) * kColumns + c; }
  std::vector<LensCell> stored_;
};

// Six threads: the team's helpers build maps beside the pool's four workers,
// and every tile keeps the maps one thread gives it.
TEST_F(PanoRendererTest, TeamHelpersBuildTheSameMaps) {
  StoredHalves cells;
  auto one = MakeRenderer();
  one->mapCells = &cells;
  ASSERT_EQ(one->BuildPyramid(1), 0);
  auto six = MakeRenderer();
  six->mapCells = &cells;
  WorkerTeam team(6);
  ASSERT_EQ(six->BuildPyramid(6, &team), 0);
  ASSERT_EQ(six->Tiles(0).size(), one->Tiles(0).size());
  for (size_t i = 0; i < one->Tiles(0).size(); ++i) {
    const PanoTile& a = *one->Tiles(0)[i];
    const PanoTile& b = *six->Tiles(0)[i];
    ASSERT_EQ(a.lensMask, b.lensMask) << i;
    ASSERT_EQ(a.maps.size(), b.maps.size()) << i;
    for (size_t m = 0; m < a.maps.size(); ++m)
      EXPECT_EQ(std::memcmp(a.maps[m], b.maps[m], sizeof(TileLensMap)), 0) << i << " " << m;
  }
}

TEST_F(PanoRendererTest, BadGeometryIsAnError) {
  StitchContext& context = *StitchContext::Instance();
  auto r = MakeRenderer();
  context.levelExponent = 31;
  EXPECT_EQ(r->BuildPyramid(1), PanoRenderer::kPyramidBadGeometry);
  context.levelExponent = 21;
  context.tileSizeLog2 = 9;
  EXPECT_EQ(r->BuildPyramid(1), PanoRenderer::kPyramidBadGeometry);
  context.tileSizeLog2 = 8;
  grid_.fullBox = {10, 5, 9, 20};
  EXPECT_EQ(r->BuildPyramid(1), PanoRenderer::kPyramidBadGeometry);
  EXPECT_TRUE(r->Tiles(0).empty());
}

TEST_F(PanoRendererTest, TemplateRoundTrip) {
  StitchContext& context = *StitchContext::Instance();
  context.SetTemplate(4, path_.c_str());
  std::memset(&context.stitchTemplate, 0x5a, sizeof context.stitchTemplate);
  auto writer = MakeRenderer();
  ASSERT_EQ(writer->BuildPyramid(4), 0);
  EXPECT_TRUE(writer->TemplateWritten());
  const std::vector<char> maps = Maps(*writer);
  std::vector<char> file = FileBytes();
  ASSERT_EQ(file.size(), sizeof(StitchTemplate) + maps.size());
  EXPECT_EQ(std::vector<char>(file.begin() + sizeof(StitchTemplate), file.end()), maps);

  // A stray record (tile outside the pyramid), one for a lens outside the
  // lens count and a second copy of a stored map are skipped.
  TileLensMap stray;
  std::memcpy(&stray, maps.data(), sizeof stray);
  std::vector<char> extra(file);
  auto append = [&extra](const TileLensMap& m) {
    extra.insert(extra.end(), reinterpret_cast<const char*>(&m), reinterpret_cast<const char*>(&m + 1));
  };
  append(stray);
  stray.tileColumn = 99;
  append(stray);
  stray.tileColumn = 0;
  stray.lens = 2;
  append(stray);
  WriteFile(extra);

  // The lens windows hold no cells: every stored value stays.
  context.SetTemplate(5, path_.c_str());
  auto reader = MakeRenderer();
  reader->mapCells = nullptr;  // the maps must come from the file
  ASSERT_EQ(reader->BuildPyramid(1), 0);
  EXPECT_EQ(Maps(*reader), maps);

  // A template of the block alone has no usable record.
  file.resize(sizeof(StitchTemplate));
  WriteFile(file);
  EXPECT_EQ(reader->BuildPyramid(1), PanoRenderer::kTemplateUnusable);
  EXPECT_TRUE(reader->Tiles(0).empty());
}

TEST_F(PanoRendererTest, FailedTemplateWriteKeepsTheEarlierFile) {
  StitchContext& context = *StitchContext::Instance();
  const std::string missingFolder = ::testing::TempDir() + "no such folder/x.tpl";
  context.SetTemplate(4, missingFolder.c_str());
  auto r = MakeRenderer();
  ASSERT_EQ(r->BuildPyramid(1), 0);  // the panorama goes on
  EXPECT_FALSE(r->TemplateWritten());
}

// The full-resolution thread appends and marks the images in the lens order,
// so the renderer takes the image of lens order position i for lens
// lensOrder[i]. Lens 1 comes first here: its image is the only block of the
// temporary file and position 0 is ready, position 1 (lens 0) failed. One
// lens is drawn before the failure ends the pass.
TEST_F(PanoRendererTest, LensImagesAreTakenByTheirLensOrderPosition) {
  StitchContext& context = *StitchContext::Instance();
  context.outputPath = ::testing::TempDir() + "lens_order_test.pno";
  context.lensOrder = {1, 0};
  StatusBlock block{};
  ASSERT_EQ(StitchStatus::Instance()->Begin(::testing::TempDir() + "lens_order_test.DBG", &block), 0);
  LensImageStore& store = *LensImageStore::Instance();
  store.Reset(2);
  store.RemoveTempFile();
  const std::vector<unsigned char> image(FullResMergeEngine::kImageSize, 0x80);
  ASSERT_TRUE(store.AppendToTempFile(image.data(), FullResMergeEngine::kImageSize));
  store.SetFullResState(0, LensImageStore::kFullResReady);
  store.SetFullResState(1, LensImageStore::kFullResFailed);

  auto r = MakeRenderer();
  ASSERT_EQ(r->BuildPyramid(1), 0);
  EXPECT_EQ(r->RenderFullRes(1), PanoRenderer::kFullResLensFailed);
  EXPECT_EQ(block.lensesDone, 1);
  EXPECT_EQ(block.stage, 20);
  store.RemoveTempFile();
  LensImageStore::Free();
  StitchStatus::Free();
}

TEST_F(PanoRendererTest, LogoSidesAreChecked) {
  auto r = MakeRenderer();
  const unsigned char notJpeg[4] = {1, 2, 3, 4};
  EXPECT_FALSE(r->LoadLogoImage(sizeof notJpeg, notJpeg));
  EXPECT_EQ(r->LogoWidth(), 0);
  const auto logo = testsupport::MakeTestJpeg(37, 20, 3);
  ASSERT_TRUE(r->LoadLogoImage(static_cast<int>(logo.size()), logo.data()));
  EXPECT_EQ(r->LogoWidth(), 37);
  EXPECT_EQ(r->LogoHeight(), 20);
  EXPECT_EQ(r->Logo().size(), 112u * 20);  // rows of 3 x 37 bytes padded to 112
  const auto small = testsupport::MakeTestJpeg(15, 40, 3);
  EXPECT_FALSE(r->LoadLogoImage(static_cast<int>(small.size()), small.data()));
  EXPECT_EQ(r->LogoWidth(), 0);
  EXPECT_TRUE(r->Logo().empty());
}

}  // namespace

namespace {

// A packed lens image (high bytes, then low nibbles, two pixels a byte) of
// known 12-bit values unpacks to those values, U plane before V plane; rows
// of a few samples and rows of several sixteen-sample steps and a rest.
TEST(PanoRendererUnpack, TwelveBitPlanesFromHighBytesAndNibbles) {
  for (const auto& size : {std::pair<int, int>{6, 4}, {22, 3}, {40, 2}}) {
    const int w = size.first, h = size.second;  // chroma size; Y is 2w x 2h
    SCOPED_TRACE(w);
    const int n = 4 * w * h;
    std::vector<uint8_t> packed(n * 9 / 4, 0);
    auto value = [](int plane, int i) { return (plane * 1000 + i * 37 + 5) & 4095; };
    auto pack = [&](int plane, int count, int rowLength, int highAt, int lowAt) {
      for (int i = 0; i < count; ++i) {
        const int v = value(plane, i), row = i / rowLength, col = i % rowLength;
        packed[highAt + i] = static_cast<uint8_t>(v >> 4);
        packed[lowAt + row * (rowLength / 2) + col / 2] |= static_cast<uint8_t>((v & 15) << (4 * (col & 1)));
      }
    };
    pack(0, n, 2 * w, 0, n * 3 / 2);
    pack(1, n / 4, w, n, n * 2);
    pack(2, n / 4, w, n * 5 / 4, n * 17 / 8);
    std::vector<uint16_t> y(n), uv(n / 2);
    PanoRenderer::UnpackLensImage(packed.data(), y.data(), uv.data(), w, h);
    for (int i = 0; i < n; ++i) ASSERT_EQ(y[i], value(0, i)) << i;
    for (int i = 0; i < n / 4; ++i) {
      ASSERT_EQ(uv[i], value(1, i)) << i;
      ASSERT_EQ(uv[n / 4 + i], value(2, i)) << i;
    }
  }
}

}  // namespace
