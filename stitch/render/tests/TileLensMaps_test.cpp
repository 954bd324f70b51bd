#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "stitch/core/BlockArena.h"
#include "stitch/core/LensPose.h"
#include "stitch/engine/LensCellGrid.h"
#include "stitch/render/PanoTile.h"
#include "stitch/render/TileMapCells.h"

namespace {

constexpr double kTileLensMapsPi = 3.14159265358979323846;

// A hand-built cell grid: per cell covered, blended, assigned lens, blend
// records and the lens cells of the lenses that see it. Lens cells have
// source positions linear in the cell position: 10 preview pixels a cell.
class HandCells : public TileMapCells {
public:
  HandCells(int columns, int rows, int lenses) : columns_(columns), rows_(rows), lenses_(lenses) {
    cells_.resize(static_cast<size_t>(columns) * rows);
    lensCells_.resize(cells_.size() * lenses);
    sees_.assign(cells_.size() * lenses, 0);
  }
  struct Site {
    bool covered = false, blended = false;
    int assigned = -1;
    std::vector<TileBlendRecord> records;
  };
  Site& At(int c, int r) { return cells_[Index(c, r)]; }
  // Lens `lens` sees cell (c, r) with the linear test values, offset by
  // `sourceOffset` (1/32 pixel) and with the given blue colour.
  void See(int c, int r, int lens, int sourceOffset = 0, int16_t blue = 0) {
    LensCell& cell = lensCells_[Index(c, r) * lenses_ + lens];
    std::memset(&cell, 0, sizeof cell);
    cell.srcX = 3200 + 320 * c + sourceOffset;
    cell.srcY = 1600 + 320 * r + sourceOffset;
    cell.correction[0] = static_cast<int16_t>(blue + 10 * c);
    cell.correction[1] = 2000;
    cell.correction[2] = static_cast<int16_t>(3000 + r);
    cell.radius = static_cast<int16_t>(100 * c);
    sees_[Index(c, r) * lenses_ + lens] = 1;
  }
  void ForAll(const std::function<void(int, int)>& f) {
    for (int r = 0; r < rows_; ++r)
      for (int c = 0; c < columns_; ++c) f(c, r);
  }

  bool Covered(int c, int r) const override { return Inside(c, r) && cells_[Index(c, r)].covered; }
  bool Blended(int c, int r) const override { return Inside(c, r) && cells_[Index(c, r)].blended; }
  int AssignedLens(int c, int r) const override { return Inside(c, r) ? cells_[Index(c, r)].assigned : -1; }
  const LensCell* Cell(int c, int r, int lens) const override {
    if (!Inside(c, r) || lens < 0 || lens >= lenses_ || !sees_[Index(c, r) * lenses_ + lens]) return nullptr;
    return &lensCells_[Index(c, r) * lenses_ + lens];
  }
  int BlendRecords(int c, int r, const TileBlendRecord** records) const override {
    *records = nullptr;
    if (!Inside(c, r)) return 0;
    const auto& list = cells_[Index(c, r)].records;
    *records = list.data();
    return static_cast<int>(list.size());
  }

private:
  bool Inside(int c, int r) const { return c >= 0 && r >= 0 && c < columns_ && r < rows_; }
  size_t Index(int c, int r) const { return static_cast<size_t>(r) * columns_ + c; }
  int columns_, rows_, lenses_;
  std::vector<Site> cells_;
  std::vector<LensCell> lensCells_;
  std::vector<uint8_t> sees_;
};

// Lenses 0 and 1 blend across all `columns` columns of the grid: lens 0's
// share falls from 1 to 0; lens 0 is the assigned lens. The offsets move the
// lenses' source positions.
void BlendTwoLenses(HandCells& cells, int columns, int offset0, int offset1, int16_t blue) {
  cells.ForAll([&](int c, int r) {
    HandCells::Site& cell = cells.At(c, r);
    cell.covered = cell.blended = true;
    cell.assigned = 0;
    const float left = 1.0f - c / (columns - 1.0f), right = 1.0f - (c + 1) / (columns - 1.0f);
    cell.records.push_back({0, {left, right, right, left}});
    cell.records.push_back({1, {1 - left, 1 - right, 1 - right, 1 - left}});
    cells.See(c, r, 0, offset0, blue);
    cells.See(c, r, 1, offset1, blue);
  });
}

// One 256-pixel tile over 8 x 8 cells (1/32 cell a pixel) of a grid of
// 0.01 rad cells starting at colatitude `top`.
struct TileSetup {
  TileSetup(const HandCells* cells, int lenses, double top = 1.0) {
    geometry.cellStep = 0.01;
    geometry.originLongitude = 0;
    geometry.originColatitude = top;
    geometry.secondLastRow = 1000;
    geometry.lensCount = lenses;
    geometry.cells = cells;
    tile.reset(new PanoTile(0, 0, 0, 1, 1, 255, 255, 1.0 / 32, 256, lenses));
    tile->geometry = &geometry;
    tile->arena = &arena;
    buffer.reset(new TileLensMap[lenses]);
  }
  void Build() { tile->BuildLensMaps(buffer.get()); }
  const TileLensMap* Map(int lens) const {
    for (const TileLensMap* m : tile->maps)
      if (m->lens == lens) return m;
    return nullptr;
  }
  TileMapGeometry geometry;
  BlockArena arena;
  std::unique_ptr<PanoTile> tile;
  std::unique_ptr<TileLensMap[]> buffer;
};

TEST(TileLensMaps, UnblendedCellGivesItsAssignedLensFullWeight) {
  HandCells cells(10, 10, 3);
  cells.ForAll([&](int c, int r) {
    cells.At(c, r).covered = true;
    cells.At(c, r).assigned = 1;
    cells.See(c, r, 1);
    cells.See(c, r, 2);
  });
  TileSetup s(&cells, 3);
  s.Build();
  ASSERT_EQ(s.tile->maps.size(), 1u);
  EXPECT_EQ(s.tile->lensMask[0], 0x02);
  const TileLensMap& map = *s.tile->maps[0];
  EXPECT_EQ(map.lens, 1);
  EXPECT_EQ(map.mapCount, 1);
  for (int m = 0; m <= 64; ++m) {
    for (int l = 0; l <= 64; ++l) {
      const TileLensMapEntry& e = map.At(m, l);
      ASSERT_EQ(e.weight, 16384) << m << " " << l;
      // Linear source positions come back where the point lies: 40/32
      // preview pixel per lattice step.
      EXPECT_NEAR(e.sourceX, 3200 + 40 * l, 1) << m << " " << l;
      EXPECT_NEAR(e.sourceY, 1600 + 40 * m, 1) << m << " " << l;
      EXPECT_NEAR(e.blue, 2 * (1.25 * l), 2);
      EXPECT_EQ(e.green, 4000);
      EXPECT_EQ(e.overlap, 0);
    }
  }
}

// Two lenses blend across every cell: lens 0's share falls from 1 to 0
// over the grid's columns. inside0/1: whether the lens's source positions
// lie inside its image.
TEST(TileLensMaps, BlendedWeightsShareOutFullWeight) {
  const struct {
    bool inside0, inside1;
  } cases[] = {{true, true}, {false, false}, {false, true}};
  for (const auto& k : cases) {
    HandCells cells(10, 10, 2);
    BlendTwoLenses(cells, 10, k.inside0 ? 0 : 100000, k.inside1 ? 0 : 100000, 0);
    TileSetup s(&cells, 2);
    s.Build();
    const TileLensMap* a = s.Map(0);
    const TileLensMap* b = s.Map(1);
    ASSERT_NE(b, nullptr);
    if (k.inside0 || !k.inside1) {
      ASSERT_NE(a, nullptr);
    }
    int overlapped = 0;
    for (int m = 0; m <= 64; ++m) {
      for (int l = 0; l <= 64; ++l) {
        const int wa = a ? a->At(m, l).weight : 0, wb = b->At(m, l).weight;
        if (!k.inside0 && k.inside1) {
          EXPECT_EQ(wa, 0);
          EXPECT_EQ(wb, 16384);
        } else {
          EXPECT_NEAR(wa + wb, 16384, 1) << m << " " << l;
        }
        if (m < 64 && l < 64 && a && b) {
          const bool both = a->At(m, l).weight && a->At(m, l + 1).weight && a->At(m + 1, l).weight &&
                            a->At(m + 1, l + 1).weight && b->At(m, l).weight && b->At(m, l + 1).weight &&
                            b->At(m + 1, l).weight && b->At(m + 1, l + 1).weight;
          EXPECT_EQ(a->At(m, l).overlap, both ? 2 : 0);
          EXPECT_EQ(b->At(m, l).overlap, both ? 2 : 0);
          overlapped += both;
        }
      }
    }
    if (k.inside0 == k.inside1) {
      EXPECT_GT(overlapped, 1000);
    }
  }
}

// Lens 2 is listed by one blended cell only: it reaches every lattice point
// whose nearest cell that is, from the point's own cell as from the cells to
// the left, above and above left of it (an 8 x 8 square of points).
// The blend of BlendTwoLenses between any two lens numbers, below and
// above 64 (where the cells' lists are read lens by lens), the first one
// assigned, gives the maps of lenses 0 and 1 of a 2-lens job byte for byte;
// a listed lens the job does not have gets no map.
TEST(TileLensMaps, BlendedLensesGetTheSameMapsWhateverTheirNumbers) {
  const auto blend = [](HandCells& cells, int first, int second) {
    cells.ForAll([&](int c, int r) {
      HandCells::Site& cell = cells.At(c, r);
      cell.covered = cell.blended = true;
      cell.assigned = first;
      const float left = 1.0f - c / 9.0f, right = 1.0f - (c + 1) / 9.0f;
      cell.records.push_back({static_cast<int16_t>(first), {left, right, right, left}});
      cell.records.push_back({static_cast<int16_t>(second), {1 - left, 1 - right, 1 - right, 1 - left}});
      cells.See(c, r, first, 0, 40);
      cells.See(c, r, second, 96, 40);
    });
  };
  HandCells reference(10, 10, 2);
  blend(reference, 0, 1);
  TileSetup two(&reference, 2);
  two.Build();
  ASSERT_NE(two.Map(0), nullptr);
  ASSERT_NE(two.Map(1), nullptr);
  const struct {
    int first, second, lenses;
  } cases[] = {{63, 64, 70}, {64, 69, 70}, {66, 5, 70}, {2, 0, 3}};
  for (const auto& k : cases) {
    HandCells cells(10, 10, k.lenses);
    blend(cells, k.first, k.second);
    TileSetup s(&cells, k.lenses);
    s.Build();
    ASSERT_EQ(s.tile->maps.size(), 2u) << k.first << ", " << k.second;
    for (int lens = 0; lens < k.lenses; ++lens)
      EXPECT_EQ(s.tile->HasLens(lens), lens == k.first || lens == k.second) << lens;
    const TileLensMap* mine[2] = {s.Map(k.first), s.Map(k.second)};
    for (int i = 0; i < 2; ++i) {
      ASSERT_NE(mine[i], nullptr) << k.first << ", " << k.second;
      EXPECT_EQ(std::memcmp(mine[i]->entries, two.Map(i)->entries, sizeof mine[i]->entries), 0)
          << "lens " << (i ? k.second : k.first);
    }
  }
  // Lens 5 listed in a 3-lens job: lens 0 alone keeps a map.
  HandCells cells(10, 10, 6);
  blend(cells, 0, 5);
  TileSetup s(&cells, 3);
  s.Build();
  ASSERT_EQ(s.tile->maps.size(), 1u);
  EXPECT_EQ(s.tile->maps[0]->lens, 0);
  EXPECT_EQ(s.tile->lensMask[0], 0x01);
}

// An unblended cell's assigned lens, below and above 64, is the one lens
// with a map, at full weight.
TEST(TileLensMaps, AssignedLensOfAnyNumberTakesTheUnblendedCell) {
  for (const int assigned : {63, 64, 69}) {
    HandCells cells(10, 10, 70);
    cells.ForAll([&](int c, int r) {
      cells.At(c, r).covered = true;
      cells.At(c, r).assigned = assigned;
      cells.See(c, r, assigned);
      cells.See(c, r, 1);
    });
    TileSetup s(&cells, 70);
    s.Build();
    ASSERT_EQ(s.tile->maps.size(), 1u) << assigned;
    EXPECT_EQ(s.tile->maps[0]->lens, assigned);
    int full = 0;
    for (const TileLensMapEntry& e : s.tile->maps[0]->entries) full += e.weight == 16384;
    EXPECT_EQ(full, TileLensMap::kEntries) << assigned;
  }
}

TEST(TileLensMaps, LensListedByOneCellReachesThePointsNearestIt) {
  HandCells cells(10, 10, 3);
  cells.ForAll([&](int c, int r) {
    HandCells::Site& cell = cells.At(c, r);
    cell.covered = cell.blended = true;
    cell.assigned = 0;
    const bool listing = c == 5 && r == 5;
    cell.records.push_back({0, {listing ? 0.5f : 1.0f, listing ? 0.5f : 1.0f, listing ? 0.5f : 1.0f,
                                listing ? 0.5f : 1.0f}});
    if (listing) cell.records.push_back({2, {0.5f, 0.5f, 0.5f, 0.5f}});
    for (int lens = 0; lens < 3; ++lens) cells.See(c, r, lens);
  });
  TileSetup s(&cells, 3);
  s.Build();
  const TileLensMap* map = s.Map(2);
  ASSERT_NE(map, nullptr);
  int reached = 0, rows = 0, columns = 0;
  for (int m = 0; m <= 64; ++m) {
    int inRow = 0;
    for (int l = 0; l <= 64; ++l) inRow += map->At(m, l).weight > 0;
    reached += inRow;
    rows += inRow > 0;
    columns = std::max(columns, inRow);
  }
  EXPECT_EQ(reached, 64);
  EXPECT_EQ(rows, 8);
  EXPECT_EQ(columns, 8);
}

TEST(TileLensMaps, TileNoLensCoversKeepsNoMap) {
  HandCells cells(10, 10, 2);
  cells.ForAll([&](int c, int r) { cells.See(c, r, 0); });
  TileSetup s(&cells, 2);
  s.Build();
  EXPECT_TRUE(s.tile->maps.empty());
  EXPECT_EQ(s.tile->lensMask[0], 0);
}

// The worker's buffer still holds the maps of its previous tile: the kept
// maps are those a cleared buffer gives, points the lens misses included.
TEST(TileLensMaps, ABufferLeftFromAnotherTileGivesTheSameMaps) {
  HandCells cells(10, 10, 3);
  cells.ForAll([&](int c, int r) {
    if (c >= 4) return;
    cells.At(c, r).covered = true;
    cells.At(c, r).assigned = 2;
    cells.See(c, r, 2);
  });
  // Near the bottom pole: no gap fill spreads the covered entries.
  TileSetup cleared(&cells, 3, 2.8), used(&cells, 3, 2.8);
  std::memset(cleared.buffer.get(), 0, 3 * sizeof(TileLensMap));
  std::memset(used.buffer.get(), 0xA5, 3 * sizeof(TileLensMap));
  cleared.Build();
  used.Build();
  ASSERT_EQ(cleared.tile->maps.size(), 1u);
  ASSERT_EQ(used.tile->maps.size(), 1u);
  EXPECT_EQ(used.tile->lensMask, cleared.tile->lensMask);
  EXPECT_EQ(std::memcmp(used.tile->maps[0], cleared.tile->maps[0], sizeof(TileLensMap)), 0);
  EXPECT_EQ(cleared.tile->maps[0]->At(0, 64).weight, 0);
}

TEST(TileLensMaps, LongitudeCodesWrap) {
  // Cells of 1/8 turn; the tile spans one turn less 1.5 longitude codes.
  const double code = 2 * kTileLensMapsPi / 16384;
  HandCells cells(10, 3, 1);
  cells.ForAll([&](int c, int r) {
    cells.At(c, r).covered = true;
    cells.At(c, r).assigned = 0;
    cells.See(c, r, 0);
  });
  TileSetup s(&cells, 1);
  s.geometry.cellStep = 2 * kTileLensMapsPi / 8;
  s.geometry.originLongitude = -kTileLensMapsPi;
  s.geometry.originColatitude = 0.1;
  s.tile->scale = (2 * kTileLensMapsPi - 1.5 * code) / 256 / s.geometry.cellStep;
  s.Build();
  ASSERT_EQ(s.tile->maps.size(), 1u);
  EXPECT_EQ(s.tile->maps[0]->At(0, 0).longitude, 0);       // -pi
  EXPECT_EQ(s.tile->maps[0]->At(0, 32).longitude, 8191);   // 0.75 codes below 0
  EXPECT_EQ(s.tile->maps[0]->At(0, 64).longitude, 16383);  // pi - 1.5 codes
}

// Lens 0 covers the left three cells of the tile; the gap fill spreads its
// entries over the blocks no lens covers, except on 30-lens tiles whose
// top-left colatitude is 2.76 rad or more.
TEST(TileLensMaps, GapFill) {
  const struct {
    int lenses;
    double top;
    bool filled;
  } cases[] = {{25, 2.8, true}, {31, 2.8, true}, {30, 1.0, true}, {30, 2.75, true}, {30, 2.76, false}};
  for (const auto& k : cases) {
    HandCells cells(10, 10, k.lenses);
    cells.ForAll([&](int c, int r) {
      cells.At(c, r).covered = c <= 3;
      cells.At(c, r).assigned = 0;
      cells.See(c, r, 0);
    });
    TileSetup s(&cells, k.lenses, k.top);
    s.Build();
    ASSERT_EQ(s.tile->maps.size(), 1u) << k.lenses << " " << k.top;
    int empty = 0;
    for (const TileLensMapEntry& e : s.tile->maps[0]->entries) empty += e.weight == 0;
    // Entries outside the 65 x 65 lattice stay empty in any case.
    const int outside = 0;
    if (k.filled) {
      EXPECT_EQ(empty, outside) << k.lenses << " " << k.top;
    } else {
      EXPECT_GT(empty, 65 * 30) << k.lenses << " " << k.top;
    }
    // Filled entries are copies of covered ones.
    EXPECT_EQ(s.tile->maps[0]->At(10, 64).weight, k.filled ? 16384 : 0);
  }
}

TEST(TileLensMaps, TemplateRecordGetsFreshColourOffsets) {
  auto build = [](int16_t blue, std::vector<TileLensMap>* out) {
    // Two lenses blended over every cell, lens 0 everywhere (no gap fill).
    HandCells cells(12, 12, 2);
    BlendTwoLenses(cells, 12, 0, 0, blue);
    TileSetup s(&cells, 2);
    s.Build();
    for (const TileLensMap* m : s.tile->maps) out->push_back(*m);
  };
  std::vector<TileLensMap> before, after;
  build(500, &before);
  build(-700, &after);
  // Only the colour offsets differ.
  for (int i = 0; i < 2; ++i)
    for (int e = 0; e < TileLensMap::kEntries; ++e) {
      TileLensMapEntry x = before[i].entries[e], y = after[i].entries[e];
      x.blue = y.blue = 0;
      ASSERT_EQ(std::memcmp(&x, &y, sizeof x), 0) << i << " " << e;
    }
  ASSERT_EQ(before.size(), 2u);
  ASSERT_EQ(after.size(), 2u);
  ASSERT_NE(std::memcmp(&before[0], &after[0], sizeof(TileLensMap)), 0);

  // The lens windows hold the new colours.
  const double position[3] = {0, 0, 0};
  const double box[4] = {0, 0, 0, 0};
  LensPose owner(nullptr, position, 0, kTileLensMapsPi / 2, 0, box);
  std::vector<std::unique_ptr<LensCellGrid>> windows;
  for (int lens = 0; lens < 2; ++lens) {
    windows.emplace_back(new LensCellGrid(&owner, lens, nullptr));
    LensCellGrid& w = *windows.back();
    w.startColumn = w.startRow = 0;
    w.width = w.height = 12;
    w.realColumns = 0;
    w.cells.assign(144, LensCell{});
    for (int r = 0; r < 12; ++r)
      for (int c = 0; c < 12; ++c) {
        w.At(c, r).correction[0] = static_cast<int16_t>(-700 + 10 * c);
        w.At(c, r).correction[1] = 2000;
        w.At(c, r).correction[2] = static_cast<int16_t>(3000 + r);
      }
  }
  HandCells none(1, 1, 2);
  TileSetup s(&none, 2);
  for (const TileLensMap& record : before) EXPECT_TRUE(s.tile->AddLensMapFromTemplate(record, windows[record.lens].get()));
  EXPECT_FALSE(s.tile->AddLensMapFromTemplate(before[0], windows[0].get()));  // a second map for lens 0
  TileLensMap stray = before[0];
  stray.lens = 2;
  EXPECT_FALSE(s.tile->AddLensMapFromTemplate(stray, nullptr));
  ASSERT_EQ(s.tile->maps.size(), 2u);
  EXPECT_EQ(s.tile->lensMask[0], 0x03);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(std::memcmp(s.tile->maps[i], &after[i], sizeof(TileLensMap)), 0) << i;
}

TEST(TileLensMaps, StoredMapWithASourceBeyondAnyLensImageIsRefused) {
  const int32_t bound = PanoTile::kMaxStoredSource;
  struct Case {
    int32_t x, y;
    uint16_t weight;
    bool taken;
  };
  const Case cases[] = {
      {bound, -bound, 16384, true},
      {bound + 1, 0, 16384, false},
      {0, -bound - 1, 1, false},
      {INT32_MAX, 0, 16384, false},
      {0, INT32_MIN, 16384, false},
      {INT32_MAX, INT32_MIN, 0, true},  // no weight: never read
  };
  HandCells none(1, 1, 1);
  for (const Case& c : cases) {
    TileSetup s(&none, 1);
    std::unique_ptr<TileLensMap> record(new TileLensMap());
    record->lens = 0;
    TileLensMapEntry& e = record->At(64, 64);
    e.sourceX = c.x;
    e.sourceY = c.y;
    e.weight = c.weight;
    EXPECT_EQ(s.tile->AddLensMapFromTemplate(*record, nullptr), c.taken) << c.x << " " << c.y;
    EXPECT_EQ(s.tile->maps.size(), c.taken ? 1u : 0u);
    EXPECT_EQ(s.tile->HasLens(0), c.taken);
  }
}

}  // namespace
