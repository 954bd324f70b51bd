// The stitch template file of template mode 5 on any bytes: the loader
// takes a usable block or says "no template"; a block it takes goes into the
// job's context as the job puts it there (level angles, nadir pose, the
// LiDAR encoder table, the colour table and tone curves) without a sanitizer
// report. Its tile-map records then go where a job puts them: the renderer
// reads them into the level-0 tiles of a small pyramid over three lenses
// (kTemplateUnusable when none fits), and every tile is rendered from small
// lens images exactly the renderer's margins large and encoded.
//
// The mutator knows the file's layout: most mutations stay inside one part
// (the block's fields, one record's head or some of its lattice entries) and
// keep the size, or add or drop a whole record; some are plain byte
// mutations of the whole file.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "stitch/core/StitchContext.h"
#include "stitch/core/StitchTemplate.h"
#include "stitch/engine/LensPoseRecord.h"
#include "stitch/engine/PanoCellGrid.h"
#include "stitch/output/LidarDecoder.h"
#include "stitch/render/PanoRenderer.h"
#include "stitch/render/TileRenderPass.h"
#include "stitch/engine/StitchTables.h"
#include "tests/fuzz/FuzzScratch.h"

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t maxSize);

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr size_t kBlockBytes = sizeof(StitchTemplate);
constexpr size_t kRecordBytes = static_cast<size_t>(kTemplateTileMapBytes);
constexpr size_t kMaxRecords = 3;
constexpr int kLenses = 3;

void Require(bool condition) {
  if (!condition) std::abort();
}

// A lens image of 64 x 48 preview pixels with the renderer's margins (32
// columns and 24 rows of Y, half of that of chroma), nothing more, so that a
// sample outside it is a sanitizer report.
struct SmallLens {
  static constexpr int kWidth = 64, kHeight = 48;
  static constexpr int kRow = 2 * kWidth + 64, kRows = 2 * kHeight + 48;
  std::vector<uint16_t> y = std::vector<uint16_t>(kRow * kRows);
  std::vector<uint16_t> uv = std::vector<uint16_t>(2 * (kRow / 2) * (kRows / 2));
  TileLensInput input;

  explicit SmallLens(int lens) {
    for (size_t i = 0; i < y.size(); ++i) y[i] = static_cast<uint16_t>((i * 37 + 500 * lens) % 4096);
    for (size_t i = 0; i < uv.size(); ++i) uv[i] = static_cast<uint16_t>(1500 + (i * 11) % 1100);
    input.lens = lens;
    input.y = y.data() + 24 * kRow + 32;
    input.uv = uv.data() + 12 * (kRow / 2) + 16;
    input.yRowLength = kRow;
    input.yPlaneSize = kRow * kRows;
    input.width = kWidth;
    input.height = kHeight;
  }
};

// What stays from run to run: the job's tone tables, a cell grid of 64 x 28
// cells over the whole turn and three lenses whose cell windows lie inside
// it, across its wrap column and nowhere.
struct World {
  PanoCellGrid grid;
  std::vector<std::unique_ptr<LensPoseRecord>> poses;
  std::vector<std::unique_ptr<SmallLens>> lenses;
  TileRenderTables tables;

  World() {
    StitchTables::Instance()->BuildColourCurves(25, 1, 1, nullptr, 10, 1.0);
    StitchContext& context = *StitchContext::Instance();
    context.tileSizeLog2 = 8;
    context.levelExponent = 19;
    context.logoAngle = 0;
    context.colorParity = 1;
    const double step = 2 * kPi / 64;
    grid.cellSize = step;
    grid.originLon = -kPi - step;
    grid.originPolar = 0.2 - step;
    grid.fullBox = {1, 1, 64, 28};
    grid.contentBox = grid.fullBox;
    const double position[3] = {0, 0, 0};
    const double footprint[4] = {0, 0, 0, 0};
    LensOrientation orientation{};
    const int windows[kLenses][5] = {{0, 0, 66, 30, 0}, {50, 4, 24, 20, 64}, {0, 0, 0, 0, 0}};
    for (int i = 0; i < kLenses; ++i) {
      poses.emplace_back(new LensPoseRecord(nullptr, position, orientation, footprint, i, &grid));
      LensCellGrid& window = poses.back()->cellGrid;
      window.startColumn = windows[i][0];
      window.startRow = windows[i][1];
      window.width = windows[i][2];
      window.height = windows[i][3];
      window.realColumns = windows[i][4];
      window.cells.assign(static_cast<size_t>(window.width) * window.height, LensCell{});
      for (int r = 0; r < window.height; ++r)
        for (int c = 0; c < window.width; ++c)
          for (int k = 0; k < 3; ++k)
            window.At(c, r).correction[k] = static_cast<int16_t>(100 * (k - 1) + 7 * c - 5 * r + 300 * i);
      lenses.emplace_back(new SmallLens(i));
    }
    tables = TileRenderTables::FromJob(*StitchTables::Instance(), context);
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) tables.matrix[r][c] = r + c == 2 ? 256 : 0;
  }
};

World& TheWorld() {
  static World* world = new World;
  return *world;
}

// The template's colour values go where the job's colour stages put them.
void TakeColours(const StitchTemplate& block, World& world) {
  StitchContext& context = *StitchContext::Instance();
  std::copy(block.colorTable, block.colorTable + StitchTemplate::kColorTableEntries,
            &StitchTables::Instance()->colourTable[0][0]);
  context.SetColorGains(block.templateLensGains[0], block.templateLensGains[1], block.templateLensGains[2]);
  std::memcpy(context.colorModel, block.colorModelCopy, sizeof context.colorModel);
  for (int c = 0; c < 3; ++c) world.tables.gains[c] = context.colorGains[c];
}

// Every record that reaches a tile belongs there: one map per lens and
// tile. Then each lens renders into the tiles it covers, and every tile ends
// encoded.
void RenderTemplateMaps(World& world) {
  PanoRenderer renderer(&world.grid, &world.poses, nullptr, nullptr);
  const int built = renderer.BuildPyramid(1);
  Require(built == 0 || built == PanoRenderer::kTemplateUnusable);
  if (built != 0) return;
  const std::vector<std::unique_ptr<PanoTile>>& tiles = renderer.Tiles(0);
  size_t maps = 0;
  for (const auto& tile : tiles) {
    Require(tile->maps.size() <= static_cast<size_t>(kLenses));
    for (const TileLensMap* map : tile->maps) {
      Require(map->tileColumn == tile->column && map->tileRow == tile->row && tile->HasLens(map->lens));
      Require(std::count_if(tile->maps.begin(), tile->maps.end(),
                            [map](const TileLensMap* m) { return m->lens == map->lens; }) == 1);
    }
    maps += tile->maps.size();
    tile->tables = &world.tables;
  }
  Require(maps > 0);
  for (const auto& tile : tiles) tile->FinishTile();
  for (int lens = 0; lens < kLenses; ++lens)
    for (const auto& tile : tiles) {
      if (!tile->HasLens(lens)) continue;
      tile->input = world.lenses[static_cast<size_t>(lens)]->input;
      tile->RenderLens();
    }
  for (int level = 0; level <= renderer.pyramid.lastLevel; level += 2)
    for (const auto& tile : renderer.Tiles(level)) Require(tile->finished && !tile->AnyLens() && tile->jpeg);
}

bool WellFormed(size_t size) { return size >= kBlockBytes && (size - kBlockBytes) % kRecordBytes == 0; }

// Mutates bytes [offset, offset + length) in place: the file keeps its size.
void MutateWindow(uint8_t* data, size_t offset, size_t length) {
  std::vector<uint8_t> window(data + offset, data + offset + length);
  const size_t made = LLVMFuzzerMutate(window.data(), window.size(), window.size());
  std::copy(window.begin(), window.begin() + static_cast<std::ptrdiff_t>(std::min(made, length)), data + offset);
}

}  // namespace

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize, unsigned int seed) {
  std::minstd_rand random(seed);
  const auto below = [&random](size_t n) { return n == 0 ? 0 : static_cast<size_t>(random() % n); };
  const size_t choice = below(100);
  if (choice < 8 || !WellFormed(size)) return LLVMFuzzerMutate(data, size, maxSize);
  const size_t records = (size - kBlockBytes) / kRecordBytes;
  if (choice < 20) {
    // The block's small fields: angles, gains, flags, cast points, counts.
    MutateWindow(data, 0, offsetof(StitchTemplate, colorTable));
  } else if (choice < 26) {
    // Column steps and the nadir pose.
    const size_t from = offsetof(StitchTemplate, bandYawSteps);
    MutateWindow(data, from, offsetof(StitchTemplate, colorModelCopy) - from);
  } else if (choice < 30) {
    // A stretch of the colour table or the tone curves.
    const size_t from = offsetof(StitchTemplate, colorTable) + below(kBlockBytes - 4096 - offsetof(StitchTemplate, colorTable));
    MutateWindow(data, from, 4096);
  } else if (choice < 40 && records < kMaxRecords && size + kRecordBytes <= maxSize) {
    // One more record: a copy of one there, or an empty one.
    if (records > 0)
      std::memmove(data + size, data + kBlockBytes + below(records) * kRecordBytes, kRecordBytes);
    else
      std::memset(data + size, 0, kRecordBytes);
    return size + kRecordBytes;
  } else if (choice < 45 && records > 0) {
    const size_t drop = below(records);
    uint8_t* at = data + kBlockBytes + drop * kRecordBytes;
    std::memmove(at, at + kRecordBytes, size - (kBlockBytes + (drop + 1) * kRecordBytes));
    return size - kRecordBytes;
  } else if (records > 0) {
    const size_t record = kBlockBytes + below(records) * kRecordBytes;
    if (choice < 60) {
      // Tile, lens and map count.
      MutateWindow(data, record, offsetof(TileLensMap, entries));
    } else {
      // A run of lattice entries.
      const size_t entrySize = sizeof(TileLensMapEntry);
      const size_t count = 1 + below(below(2) ? 4 : 200);
      const size_t first = below(TileLensMap::kEntries - count + 1);
      MutateWindow(data, record + offsetof(TileLensMap, entries) + first * entrySize, count * entrySize);
    }
  } else {
    return LLVMFuzzerMutate(data, size, maxSize);
  }
  return size;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& world = TheWorld();
  const std::string path = fuzzsupport::WriteScratchFile("template.bin", data, size);
  std::unique_ptr<StitchTemplate> block(new StitchTemplate());
  if (!LoadTemplateFile(path.c_str(), *block)) return 0;
  Require(WellFormed(size));
  Require(block->IsUsable());

  StitchContext& context = *StitchContext::Instance();
  context.LoadTemplate(*block);
  context.SetTemplate(5, path.c_str());
  context.SetLevelAngles(context.stitchTemplate.levelAngles[0], context.stitchTemplate.levelAngles[1], 0);
  Require(std::isfinite(context.levelSinA) && std::isfinite(context.levelCosB));
  const NadirPose pose = block->GetNadirPose();
  Require(pose.markerCount >= 0 && pose.markerCount <= NadirPose::kMaxMarkers);
  BuildEncoderTable(context.stitchTemplate.bandYawSteps);
  TakeColours(context.stitchTemplate, world);
  RenderTemplateMaps(world);
  return 0;
}
