/*
 * Builds the pyramid of panorama tiles and gives the level 0 tiles their lens maps. BuildPyramid
 * first sets the level sizes, logo and shared tables, because MakeTiles copies pointers to them
 * into the tiles; the maps then come from pool workers or from a template file. One edition makes
 * only level 0 tiles over a shared 16-bit panorama; the other makes every second level and links
 * each tile to a parent two levels up. Whenever a build returns an error, its tiles have been
 * freed.
 */
#include "stitch/render/PanoRenderer.h"

#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "common/ReplacingFile.h"
#include "stitch/core/StdFile.h"
#include "stitch/core/StitchContext.h"
#include "stitch/core/TrigTables.h"
#include "stitch/core/WorkerTeam.h"
#include "stitch/engine/LensPoseRecord.h"
#include "stitch/engine/PanoCellGrid.h"
#include "stitch/render/PaintImagePool.h"
#include "stitch/render/PyramidGeometry.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int kMinLogoSide = 16, kMaxLogoSide = 2048;

PanoCellBounds Bounds(const CellBox& box) {
  PanoCellBounds b;
  b.firstColumn = box.firstColumn;
  b.firstRow = box.firstRow;
  b.lastColumn = box.lastColumn;
  b.lastRow = box.lastRow;
  return b;
}

}  // namespace

PanoRenderer::PanoRenderer(PanoCellGrid* grid, std::vector<std::unique_ptr<LensPoseRecord>>* poses,
                           std::vector<std::unique_ptr<LensGeometry>>* geometries, const TagRawImageInfo* header)
    : cellGrid(grid),
      lensPoses(poses),
      lensGeometries(geometries),
      rawHeader(header),
      columnSines_(kColumnTableSize, 0.0),
      columnCosines_(kColumnTableSize, 0.0) {
  pyramid.rawHeader = header;
}

PanoRenderer::~PanoRenderer() { FreeTiles(); }

int PanoRenderer::LensCount() const { return lensPoses ? static_cast<int>(lensPoses->size()) : 0; }

// Tiles lie row by row. An odd level has a size but no tiles, so the check against the list length
// is what returns null there.
PanoTile* PanoRenderer::Tile(int level, int column, int row) const {
  if (level < 0 || level > pyramid.lastLevel || level >= PanoPyramid::kMaxLevels) return nullptr;
  const PanoPyramidLevel& l = pyramid.levels[level];
  if (column < 0 || row < 0 || column >= l.columns || row >= l.rows) return nullptr;
  const size_t i = static_cast<size_t>(row) * l.columns + column;
  return i < tiles_[level].size() ? tiles_[level][i].get() : nullptr;
}

// The result points into the lens's pose record and is valid only as long as that record.
const LensCellGrid* PanoRenderer::LensCells(int lens) const {
  if (!lensPoses || lens < 0 || lens >= LensCount() || !(*lensPoses)[lens]) return nullptr;
  return &(*lensPoses)[lens]->cellGrid;
}

void PanoRenderer::FreeTiles() {
  logo_.clear();
  logo_.shrink_to_fit();
  logoWidth_ = logoHeight_ = 0;
#if defined(LUMISK_PRO_EDITION)
  panorama_.reset();
  panoWidth_ = panoHeight_ = 0;
#endif
  for (auto& level : tiles_) {
    level.clear();
    level.shrink_to_fit();
  }
  for (auto& level : pyramid.levels) level.tiles.clear();
  // Cleared last, since the tiles hold a pointer to the arena.
  arena_.Clear();
}

// The old logo goes first and the new one is swapped in only after a full decode, so a failure
// leaves no logo rather than a partial one.
bool PanoRenderer::LoadLogoImage(int size, const uint8_t* jpeg) {
  logo_.clear();
  logoWidth_ = logoHeight_ = 0;
  if (!jpeg || size <= 0) return false;
  tjhandle handle = tjInitDecompress();
  if (!handle) return false;
  int width = 0, height = 0, subsampling = 0, colourspace = 0;
  // The size is checked before anything is allocated, which bounds the pixel buffer at 6144 x 2048
  // bytes.
  bool ok = tjDecompressHeader3(handle, jpeg, static_cast<unsigned long>(size), &width, &height, &subsampling,
                                &colourspace) == 0 &&
            width >= kMinLogoSide && width <= kMaxLogoSide && height >= kMinLogoSide && height <= kMaxLogoSide;
  if (ok) {
    // Rows are padded to a multiple of 4 bytes: a width of 17 needs 51 and gets 52.
    const int stride = (3 * width + 3) & ~3;
    std::vector<uint8_t> pixels;
    try {
      pixels.assign(static_cast<size_t>(stride) * height, 0);
    } catch (const std::bad_alloc&) {
      // Caught here so that the handle is still destroyed and the pyramid can be built without a
      // logo.
      ok = false;
    }
    // Pixels are stored as blue, green, red, with the bottom row first.
    ok = ok && tjDecompress2(handle, jpeg, static_cast<unsigned long>(size), pixels.data(), width, stride, height,
                             TJPF_BGR, TJFLAG_BOTTOMUP | TJFLAG_ACCURATEDCT) == 0;
    if (ok) {
      logo_.swap(pixels);
      logoWidth_ = width;
      logoHeight_ = height;
    }
  }
  tjDestroy(handle);
  return ok;
}

// withMaps is set for level 0 alone: only those tiles get room for lens maps, the scale, the logo
// and the column tables.
int PanoRenderer::MakeTiles(int level, bool withMaps) {
  const PanoPyramidLevel& l = pyramid.levels[level];
  const int T = pyramid.tileSize;
  const int lenses = withMaps ? LensCount() : 0;
  const StitchContext& context = *StitchContext::Instance();
  std::vector<std::unique_ptr<PanoTile>>& list = tiles_[level];
  list.reserve(static_cast<size_t>(l.columns) * l.rows);
  for (int r = 0; r < l.rows; ++r) {
    for (int c = 0; c < l.columns; ++c) {
      // The two minima are the last pixel column and row inside the tile. With a level 1000 wide
      // and T = 256, column 0 ends at 255 and column 3 at 1000 - 768 - 1 = 231.
      std::unique_ptr<PanoTile> tile(new PanoTile(level, c, r, l.columns, l.rows, std::min(l.width - c * T - 1, T - 1),
                                                  std::min(l.height - r * T - 1, T - 1),
                                                  withMaps ? pyramid.scale : 0.0, T, lenses));
      // These pointers lead to members of the renderer, so no tile may outlive it.
      tile->arena = &arena_;
      tile->geometry = &mapGeometry;
      tile->tables = &renderTables_;
      tile->quality = context.quality;
      tile->jpgType = context.jpgTypeFlag;
      tile->cellStep = mapGeometry.cellStep;
      if (withMaps) {
        tile->logoAngle = context.logoAngle;
        // The pointer is taken once, so the logo must be loaded before the tiles are made.
        tile->logo = logo_.empty() ? nullptr : logo_.data();
        tile->logoWidth = logoWidth_;
        tile->logoHeight = logoHeight_;
        tile->columnSines = columnSines_.data();
        tile->columnCosines = columnCosines_.data();
      }
#if defined(LUMISK_PRO_EDITION)
      tile->panorama = panorama_.get();
      // Tile columns run from right to left in the panorama: with a width of 1024 and T = 256,
      // column 0 starts at 768 and column 3 at 0.
      tile->panoOriginX = pyramid.levels[0].width - (c + 1) * T;
      tile->panoOriginY = r * T;
      tile->panoRowLength = panoWidth_;
#endif
      list.push_back(std::move(tile));
    }
  }
#if !defined(LUMISK_PRO_EDITION)
  pyramid.levels[level].tiles.assign(list.size(), PanoTileJpeg());
#endif
  return 0;
}

int PanoRenderer::BuildPyramid(int threads, WorkerTeam* team) {
  FreeTiles();
  try {
    StitchContext& context = *StitchContext::Instance();
    // The limits allow tile sides from 4 to 256 pixels.
    if (!cellGrid || context.tileSizeLog2 < 2 || context.tileSizeLog2 > 8) return kPyramidBadGeometry;
    const int T = 1 << context.tileSizeLog2;
    const PanoCellGrid& grid = *cellGrid;
    pyramid.cellStep = grid.cellSize;
    pyramid.cellOriginLongitude = grid.originLon;
    pyramid.cellOriginPolar = grid.originPolar;
    pyramid.panoBounds = Bounds(secondBounds ? grid.contentBox : grid.fullBox);
    pyramid.contentBounds = Bounds(grid.contentBox);
    // Sets the level sizes and the scale that everything below reads, so the bounds above must be
    // in place first.
    if (!SetPyramidLevels(pyramid, context.levelExponent, T)) return kPyramidBadGeometry;

    const int lenses = LensCount();
    gridCells_.reset(new PanoCellGridCells(cellGrid, lenses));
    mapGeometry.cellStep = grid.cellSize;
    mapGeometry.originLongitude = grid.originLon;
    mapGeometry.originColatitude = grid.originPolar;
    mapGeometry.firstColumn = grid.fullBox.firstColumn;
    mapGeometry.firstRow = grid.fullBox.firstRow;
    mapGeometry.secondLastRow = grid.contentBox.lastRow;
    mapGeometry.lensCount = lenses;
    mapGeometry.context = &context;
    // The workers share the levelling's tables: make them before the pool.
    if (context.levelAnglesSet) TrigTables::Instance();
    // Cells supplied from outside take the place of the renderer's own.
    mapGeometry.cells = mapCells ? mapCells : gridCells_.get();

    // The result is not needed: after a failure logo_ is empty and the tiles get a null logo.
    if (context.logoAngle > 1e-9 && context.logoSize > 0 && context.logoData)
      LoadLogoImage(context.logoSize, context.logoData);

    const int w0 = pyramid.levels[0].width;
    for (int i = 0; i < w0; ++i) {
      // The angle starts at pi / 2 and falls by one pixel's step per column. Both tables have
      // kColumnTableSize entries, which w0 must not exceed.
      const double theta = kPi / 2 - i * pyramid.scale * grid.cellSize;
      columnSines_[i] = std::sin(theta);
      columnCosines_[i] = std::cos(theta);
    }

#if defined(LUMISK_PRO_EDITION)
    // Modes 1 and 2 widen the panorama by one and three eighths: a w0 of 1600 becomes 1800 or
    // 2200.
    panoWidth_ = context.extendMode == 1 ? w0 + w0 / 8 : context.extendMode == 2 ? w0 + 3 * (w0 / 8) : w0;
    panoHeight_ = pyramid.levels[0].height;
    const size_t samples = static_cast<size_t>(panoWidth_) * panoHeight_ * 3;
    panorama_.reset(new (std::nothrow) uint16_t[samples]);
    if (!panorama_) {
      FreeTiles();
      return kPyramidNoMemory;
    }
    // The array comes from new without initial values, so it is cleared here.
    std::memset(panorama_.get(), 0, samples * sizeof(uint16_t));
#endif

    const bool fromTemplate = context.templateMode == 5;
    std::unique_ptr<PaintImagePool> pool;
    if (!fromTemplate && lenses > 0) {
      pool.reset(new PaintImagePool(threads, lenses));
      // Waiting on a pool that did not start could go on forever, so the build ends before any job
      // is queued.
      if (!pool->Started()) {
        pool.reset();
        FreeTiles();
        return kPyramidWorkersFailed;
      }
    }

    // Every tile must exist before the first job is queued or a template record is looked up.
    MakeTiles(0, true);
#if !defined(LUMISK_PRO_EDITION)
    for (int v = 2; v <= pyramid.lastLevel; v += 2) MakeTiles(v, false);
#endif

    if (fromTemplate) {
      // Single bad records are skipped; only a file that yields no map at all fails the build.
      if (ReadTemplateMaps() == 0) {
        FreeTiles();
        return kTemplateUnusable;
      }
    } else if (pool) {
      for (auto& tile : tiles_[0]) pool->AddJob(tile.get());
      pool->StartBatch();
      // The pool has at most four workers: the threads beyond them (this one
      // and helpers of the team) build maps too, each in its own buffer.
      const int extra = threads - pool->WorkerCount();
      if (team && extra > 0) {
        team->For(extra, [&](int) {
          std::unique_ptr<TileLensMap[]> buffer(new (std::nothrow) TileLensMap[static_cast<size_t>(lenses)]);
          // A helper without a buffer just leaves; the pool's workers take its share.
          if (!buffer) return;
          // No jobs are added after StartBatch, so a null here means the stack is empty and the
          // helper can end.
          while (PanoTile* tile = pool->TakeJob()) {
            tile->BuildLensMaps(buffer.get());
            pool->JobDone(tile);
          }
        });
      }
      // An empty stack is not enough: workers may still be building the last tiles.
      pool->WaitIdle();
      pool.reset();
    }

    // Runs after the wait, when all maps are complete. A failed write is only noted in
    // templateWritten_; the build still succeeds.
    templateWritten_ = context.templateMode != 4 || WriteTemplateFile();
#if !defined(LUMISK_PRO_EDITION)
    LinkTiles();
#endif
    return 0;
  } catch (const std::bad_alloc&) {
    // Leaving the try block has already destroyed the pool and joined its workers, so none of them
    // still uses a tile.
    FreeTiles();
    return kPyramidNoMemory;
  }
}

// Returns the number of maps added, 0 also when the file cannot be opened. The records are raw
// TileLensMap images, so a change to that struct makes older files unreadable.
int PanoRenderer::ReadTemplateMaps() {
  const StitchContext& context = *StitchContext::Instance();
  StdFile file(context.templatePath.c_str());
  if (!file.Open(true)) return 0;
  if (file.SetPos(static_cast<int64_t>(sizeof(StitchTemplate)), IFile::FILE_BEGIN) < 0) return 0;
  std::unique_ptr<TileLensMap> record(new TileLensMap);
  const PanoPyramidLevel& level = pyramid.levels[0];
  int added = 0;
  // A short read ends the loop, so a cut-off last record is dropped.
  while (file.Read(reinterpret_cast<unsigned char*>(record.get()), static_cast<int>(sizeof(TileLensMap))) ==
         static_cast<int>(sizeof(TileLensMap))) {
    const int c = record->tileColumn, r = record->tileRow, lens = record->lens;
    // The indices come from the file and must fit the present level and lens count before they are
    // used.
    if (c < 0 || r < 0 || c >= level.columns || r >= level.rows || lens < 0 || lens >= LensCount()) continue;
    PanoTile* tile = Tile(0, c, r);
    if (tile && tile->AddLensMapFromTemplate(*record, LensCells(lens))) ++added;
  }
  return added;
}

// Writes what ReadTemplateMaps expects: the header, then the maps of all level 0 tiles. Commit is
// reached only when every write succeeded.
bool PanoRenderer::WriteTemplateFile() {
  const StitchContext& context = *StitchContext::Instance();
  ReplacingFile file(context.templatePath);
  if (!file.Create()) return false;
  if (!file.Write(&context.stitchTemplate, sizeof context.stitchTemplate)) return false;
  for (const auto& tile : tiles_[0])
    for (const TileLensMap* map : tile->maps)
      if (!file.Write(map, sizeof *map)) return false;
  return file.Commit();
}

#if !defined(LUMISK_PRO_EDITION)
void PanoRenderer::LinkTiles() {
  for (int v = 0; v + 2 <= pyramid.lastLevel; v += 2) {
    const PanoPyramidLevel& up = pyramid.levels[v + 2];
    for (auto& tile : tiles_[v]) {
      // Halving finds the parent: column 5 goes to column 2. The clamp sends a tile past the
      // parent level's edge to its last column or row.
      PanoTile* parent = Tile(v + 2, std::min(tile->column / 2, up.columns - 1), std::min(tile->row / 2, up.rows - 1));
      if (!parent) continue;
      tile->parents.push_back(parent);
      parent->children.push_back(tile.get());
    }
  }
}
#else
void PanoRenderer::LinkTiles() {}
#endif
