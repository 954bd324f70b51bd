/*
 * Builds the lens maps of one panorama tile: for every fourth pixel in each direction, where that
 * point lies in a lens's image and how much the lens counts there. A lattice point becomes
 * levelled angles, then a position between four grid cells, and the values of those cells are
 * mixed into a map entry. BuildLensMaps does this for all lenses in a caller's work buffer, closes
 * gaps, counts overlaps and copies the used maps into the arena. AddLensMapFromTemplate instead
 * takes over a stored map and renews its colour offsets. Both need the geometry set first, and
 * both record each lens in the tile's lens mask.
 */
#include "stitch/render/PanoTile.h"

#include <cmath>
#include <cstring>

#include "stitch/core/BlockArena.h"
#include "stitch/engine/LensCellGrid.h"
#include "stitch/render/RendererLevelRotation.h"
#include "stitch/render/TileMapCells.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kTwoPi = 2 * kPi;
// Colatitude of the tile's top-left point from which tiles of the 30-lens
// layout get no gap fill.
constexpr double kGapFillColatitude = 2.7576202181510405;
// Lens preview: size and margins in pixels.
constexpr int kPreviewWidth = 1600, kPreviewHeight = 1200, kMarginX = 16, kMarginY = 12;

// Q12 bilinear position of a lattice point between four cells.
struct CellWeights {
  // Cell column and row of the top-left cell, and the point's distance from it in 1/4096 of a cell
  // (0 to 4095).
  int K, L, fx, fy;
  int w[4];  // top-left, top-right, bottom-left, bottom-right
};

// Turns angles into a cell position. The longitude is first wrapped into one turn from the first
// column on, so an angle on the far side of the seam still finds its cells; the colatitude is not
// wrapped.
CellWeights CellPosition(const TileMapGeometry& g, double longitude, double colatitude) {
  const double d = longitude - g.originLongitude - g.firstColumn * g.cellStep;
  const double wrapped = d - std::floor(d / kTwoPi) * kTwoPi;
  const int64_t cx = static_cast<int64_t>(std::floor((g.firstColumn + wrapped / g.cellStep) * 4096 + 0.5));
  const int64_t cy = static_cast<int64_t>(
      std::floor((g.firstRow + (colatitude - g.originColatitude - g.firstRow * g.cellStep) / g.cellStep) * 4096 + 0.5));
  CellWeights c;
  // Shift and mask split a negative position too: -1 gives cell -1 with fraction 4095, so the
  // fraction stays non-negative.
  c.K = static_cast<int>(cx >> 12);
  c.L = static_cast<int>(cy >> 12);
  c.fx = static_cast<int>(cx & 4095);
  c.fy = static_cast<int>(cy & 4095);
  c.w[0] = ((4096 - c.fx) * (4096 - c.fy) + 2048) >> 12;
  c.w[1] = (c.fx * (4096 - c.fy) + 2048) >> 12;
  c.w[2] = ((4096 - c.fx) * c.fy + 2048) >> 12;
  // The last weight takes the rounding remainder, so the four add up to exactly 4096 and equal
  // cell values pass through unchanged. With fx 1024 and fy 2048 the weights are 1536, 512, 1536
  // and 512.
  c.w[3] = 4096 - c.w[0] - c.w[1] - c.w[2];
  return c;
}

// The 64-bit operands keep the products from overflowing, and adding 2048, half a unit, rounds the
// result to nearest.
int Q12(const int w[4], int64_t a, int64_t b, int64_t c, int64_t d) {
  return static_cast<int>((w[0] * a + w[1] * b + w[2] * c + w[3] * d + 2048) >> 12);
}

// Twice the interpolated colour correction of the cells (14-bit tone code
// units), rounded: the render pass adds it, scaled to 16-bit codes, to the
// lens's tone codes.
int16_t ColourOffset(const int w[4], const LensCell* const cells[4], int channel) {
  const int64_t sum = int64_t{w[0]} * cells[0]->correction[channel] + int64_t{w[1]} * cells[1]->correction[channel] +
                      int64_t{w[2]} * cells[2]->correction[channel] + int64_t{w[3]} * cells[3]->correction[channel];
  // Shifting by 11 instead of 12 doubles the value. The bias of 2^26 becomes the 32768 taken off
  // again, so the shifted number stays positive. A correction of 100 in all four cells gives a sum
  // of 409600 and a result of 200. The result fits 16 bits only for corrections from -16384 to
  // 16383.
  return static_cast<int16_t>(((sum + (int64_t{1} << 26) + 1024) >> 11) - 32768);
}

void SetColourOffsets(TileLensMapEntry& e, const int w[4], const LensCell* const cells[4]) {
  e.blue = ColourOffset(w, cells, 0);
  e.green = ColourOffset(w, cells, 1);
  e.red = ColourOffset(w, cells, 2);
}

// Source positions count in 1/32 pixel. With the margins, x runs from -512 to below 51680 and y
// from -384 to below 38752; the upper ends stop one whole pixel short of the margin's edge.
bool InsidePreview(int x, int y) {
  return x >= -32 * kMarginX && x < 32 * (kMarginX + kPreviewWidth) - 32 && y >= -32 * kMarginY &&
         y < 32 * (kMarginY + kPreviewHeight) - 32;
}

// The four cells (K, L), (K+1, L), (K, L+1), (K+1, L+1) of a lens; false
// when one is missing.
bool LensCorners(const TileMapCells& cells, const CellWeights& p, int lens, const LensCell* out[4]) {
  // The order must match CellWeights::w, because the weights and the cells are paired by index.
  out[0] = cells.Cell(p.K, p.L, lens);
  out[1] = cells.Cell(p.K + 1, p.L, lens);
  out[2] = cells.Cell(p.K, p.L + 1, lens);
  out[3] = cells.Cell(p.K + 1, p.L + 1, lens);
  return out[0] && out[1] && out[2] && out[3];
}

// Does the test of ListedLenses for a single lens, without its limit of 64 lenses.
bool ListsLens(const TileMapCells& cells, int column, int row, int lens) {
  const TileBlendRecord* records = nullptr;
  const int n = cells.BlendRecords(column, row, &records);
  for (int i = 0; i < n; ++i)
    if (records[i].lens == lens) return true;
  return false;
}

// Bit s set for every lens s below 64 that the cell's blend records list.
uint64_t ListedLenses(const TileMapCells& cells, int column, int row) {
  const TileBlendRecord* records = nullptr;
  const int n = cells.BlendRecords(column, row, &records);
  uint64_t listed = 0;
  for (int i = 0; i < n; ++i)
    if (records[i].lens >= 0 && records[i].lens < 64) listed |= uint64_t{1} << records[i].lens;
  return listed;
}

// Q14 weight of lens s at a point; 0 skips the lens.
int LensWeight(const TileMapCells& cells, const CellWeights& p, int s, int nearestK, int nearestL, double tx,
               double ty) {
  // Outside blended cells the caller offers only the assigned lens, which gets the full weight of
  // 16384.
  if (!cells.Blended(p.K, p.L)) return 16384;
  const TileBlendRecord* records = nullptr;
  const int n = cells.BlendRecords(nearestK, nearestL, &records);
  if (n == 0) return cells.AssignedLens(p.K, p.L) == s ? 16384 : 0;
  // Two pairs of sums are kept: over every listed lens with all four cells, and over just those
  // whose source point falls inside the preview image.
  double sumAll = 0, sumIn = 0, ownAll = 0, ownIn = 0;
  bool hasOwn = false;
  for (int i = 0; i < n; ++i) {
    const TileBlendRecord& r = records[i];
    const LensCell* c[4];
    if (!LensCorners(cells, p, r.lens, c)) continue;
    // Bilinear mix of the record's corner values, stored clockwise from the top left. tx and ty
    // run from -0.5 to below 0.5 around the nearest cell's centre, so tx = -0.5 takes the left
    // corners alone.
    const double x = (r.corner[2] * (tx + 0.5) + r.corner[3] * (0.5 - tx)) * (ty + 0.5) +
                     (r.corner[1] * (tx + 0.5) + r.corner[0] * (0.5 - tx)) * (0.5 - ty);
    const bool inside = InsidePreview(Q12(p.w, c[0]->srcX, c[1]->srcX, c[2]->srcX, c[3]->srcX),
                                      Q12(p.w, c[0]->srcY, c[1]->srcY, c[2]->srcY, c[3]->srcY));
    sumAll += x;
    if (inside) sumIn += x;
    if (r.lens == s) {
      hasOwn = true;
      ownAll = x;
      if (inside) ownIn = x;
    }
  }
  if (!hasOwn) return 0;
  // Lenses that see the point share the weight; if none does, all listed lenses share it. With
  // shares of 0.75 and 0.25, both inside, the first lens gets 12288; if the second is outside, the
  // first gets 16384 and the second 0. The small addend prevents a division by zero.
  const double w = sumIn >= 1e-9 ? std::floor(ownIn * 16384 / (sumIn + 1e-9) + 0.5)
                                 : std::floor(ownAll * 16384 / (sumAll + 1e-9) + 0.5);
  return w < 1 ? 0 : static_cast<int>(w);
}

// A weight of 0 marks a lattice point that the lens does not cover, which is why maps must start
// out cleared.
bool Valid(const TileLensMapEntry& e) { return e.weight != 0; }

}  // namespace

// The lens mask holds one bit per lens, rounded up to whole bytes: 31 lenses take 4 bytes.
PanoTile::PanoTile(int lv, int c, int r, int cs, int rs, int lastX, int lastY, double sc, int t, int lenses)
    : level(lv),
      column(c),
      row(r),
      columns(cs),
      rows(rs),
      lastValidX(static_cast<int16_t>(lastX)),
      lastValidY(static_cast<int16_t>(lastY)),
      scale(sc),
      tileSize(t),
      lensCount(static_cast<int16_t>(lenses)),
      lensMask(static_cast<size_t>((lenses + 7) / 8), 0) {
  maps.reserve(4);
#if !defined(LUMISK_PRO_EDITION)
  children.reserve(4);
  parents.reserve(4);
#endif
}

// Angles of lattice row m and column l before levelling. Lattice points lie 4 pixels apart: in
// column 2 of 512-pixel tiles, l = 3 is panorama pixel 1036. The scale is the number of cells per
// pixel.
void PanoTile::LatticeAngles(int m, int l, double* longitude, double* colatitude) const {
  const TileMapGeometry& g = *geometry;
  const double delta = scale * g.cellStep;
  *longitude = g.originLongitude + g.cellStep * g.firstColumn + (static_cast<double>(column) * tileSize + 4 * l) * delta;
  *colatitude = g.originColatitude + g.cellStep * g.firstRow + (static_cast<double>(row) * tileSize + 4 * m) * delta;
}

// Applies the level rotation and then the optional colatitude remap, a piecewise linear curve that
// needs at least three knots with ascending input values. Beyond the end knots the result stays at
// the end value.
void PanoTile::LevelledAngles(int m, int l, double* longitude, double* colatitude) const {
  const TileMapGeometry& g = *geometry;
  double in[2], out[2];
  LatticeAngles(m, l, &in[0], &in[1]);
  ApplyRendererLevelRotation(out, g.context, in);
  double theta = out[1];
  if (g.remapKnots > 2) {
    const int k = g.remapKnots > TileMapGeometry::kMaxKnots ? TileMapGeometry::kMaxKnots : g.remapKnots;
    if (theta <= g.remapIn[0]) {
      theta = g.remapOut[0];
    } else if (theta >= g.remapIn[k - 1]) {
      theta = g.remapOut[k - 1];
    } else {
      for (int i = 0; i + 1 < k; ++i) {
        // The first interval whose upper knot reaches theta is used. Theta is then above the lower
        // knot, so the divisor is positive even if two knots coincide.
        if (theta <= g.remapIn[i + 1]) {
          theta = g.remapOut[i] + (g.remapOut[i + 1] - g.remapOut[i]) * (theta - g.remapIn[i]) /
                                      (g.remapIn[i + 1] - g.remapIn[i]);
          break;
        }
      }
    }
  }
  *longitude = out[0];
  *colatitude = theta;
}

// The buffer must hold one map per lens of the job. Its old content does not matter, and it can be
// reused after the call because the kept maps are copies.
void PanoTile::BuildLensMaps(TileLensMap* buffer) {
  const TileMapGeometry& g = *geometry;
  const TileMapCells& cells = *g.cells;
  const int lenses = lensCount;
  const int n = tileSize / 4;
  // A lens's map in the work buffer is cleared when the lens first covers a
  // lattice point: a tile sees a few of the lenses, and the later steps and
  // the copies read only the maps of lenses whose bit is set.
  std::vector<uint8_t> started(static_cast<size_t>(lenses), 0);
  auto startMap = [&](int s) {
    if (started[static_cast<size_t>(s)]) return;
    started[static_cast<size_t>(s)] = 1;
    std::memset(&buffer[s], 0, sizeof(TileLensMap));
    buffer[s].tileColumn = column;
    buffer[s].tileRow = row;
    buffer[s].lens = s;
  };

  for (int m = 0; m <= n; ++m) {
    for (int l = 0; l <= n; ++l) {
      double lambda, theta;
      LevelledAngles(m, l, &lambda, &theta);
      const CellWeights p = CellPosition(g, lambda, theta);
      // The blend weight is read from the cell nearest to the point, while positions are mixed
      // from the four cells around it; tx and ty measure the distance from that nearest cell.
      const int nearestK = p.K + (p.fx >= 2048), nearestL = p.L + (p.fy >= 2048);
      const double tx = p.fx / 4096.0 + p.K - nearestK, ty = p.fy / 4096.0 + p.L - nearestL;
      if (!cells.Covered(p.K, p.L)) continue;
      if (lenses != 25 && p.L > g.secondLastRow) continue;
      const int assigned = cells.AssignedLens(p.K, p.L);
      // The nearest cell can be any of the four around the point, so the lenses listed by all four
      // are candidates. LensWeight then sorts out those that do not count.
      const bool blended = cells.Blended(p.K, p.L);
      // Lenses below 64 that the cell or its right, lower or lower-right
      // neighbour lists, read once for all lenses.
      const uint64_t listed = blended ? ListedLenses(cells, p.K, p.L) | ListedLenses(cells, p.K + 1, p.L) |
                                            ListedLenses(cells, p.K, p.L + 1) | ListedLenses(cells, p.K + 1, p.L + 1)
                                      : 0;
      // The lens's entry at the point, for the lenses that may cover it:
      // the assigned one and, in a blended cell, those listed around it.
      const auto add = [&](int s) {
        const LensCell* c[4];
        if (!LensCorners(cells, p, s, c)) return;
        const int weight = LensWeight(cells, p, s, nearestK, nearestL, tx, ty);
        if (weight < 1) return;
        // The map is cleared before its first entry is written, and the lens bit is set only once
        // a positive weight is known, so a lens without any entry costs no map.
        startMap(s);
        SetLens(s);
        TileLensMapEntry& e = buffer[s].At(m, l);
        e.sourceX = Q12(p.w, c[0]->srcX, c[1]->srcX, c[2]->srcX, c[3]->srcX);
        e.sourceY = Q12(p.w, c[0]->srcY, c[1]->srcY, c[2]->srcY, c[3]->srcY);
        // Each radius is read as an unsigned 16-bit code before mixing, so a set top bit does not
        // count as a negative value.
        e.radial =
            static_cast<uint16_t>(Q12(p.w, static_cast<uint16_t>(c[0]->radius), static_cast<uint16_t>(c[1]->radius),
                                      static_cast<uint16_t>(c[2]->radius), static_cast<uint16_t>(c[3]->radius)));
        SetColourOffsets(e, p.w, c);
        // A full turn has 16384 codes. Adding 131072, eight turns, keeps the remainder
        // non-negative for negative angles; longitude 0 gives code 8192.
        e.longitude = static_cast<uint16_t>(
            static_cast<int64_t>(std::floor((lambda + kPi) * 16384 / kTwoPi + 131072.5)) % 16384);
        // 8192 codes span the half turn from pole to pole: pi/2 gives 4096, and pi itself is
        // clamped from 8192 to 8191.
        const double code = std::floor(theta * 8192 / kPi + 0.5);
        e.colatitude = static_cast<uint16_t>(code < 0 ? 0 : code > 8191 ? 8191 : code);
        e.weight = static_cast<uint16_t>(weight > 65535 ? 65535 : weight);
        e.overlap = 0;
      };
      uint64_t candidates = blended ? listed : 0;
      if (assigned >= 0 && assigned < 64) candidates |= uint64_t{1} << assigned;
      // Drops bits of lenses the job does not have, which would index past the buffer. With 64 or
      // more lenses each bit is valid, and a shift by 64 would be undefined.
      if (lenses < 64) candidates &= lenses > 0 ? (uint64_t{1} << lenses) - 1 : 0;
      for (; candidates; candidates &= candidates - 1) add(__builtin_ctzll(candidates));
      // Lenses from 64 on do not fit the bit mask and are tested one by one.
      for (int s = 64; s < lenses; ++s) {
        if (s == assigned || (blended && (ListsLens(cells, p.K, p.L, s) || ListsLens(cells, p.K + 1, p.L, s) ||
                                          ListsLens(cells, p.K, p.L + 1, s) || ListsLens(cells, p.K + 1, p.L + 1, s))))
          add(s);
      }
    }
  }

  std::vector<int> set;
  for (int s = 0; s < lenses; ++s)
    if (HasLens(s)) {
      // Clears the map of a lens whose bit was already set before this call but which got no entry
      // here; the steps below would otherwise read old buffer content.
      startMap(s);
      set.push_back(s);
    }
  if (set.empty()) return;

  double topLongitude, topColatitude;
  LevelledAngles(0, 0, &topLongitude, &topColatitude);
  if ((lenses == 25 || lenses == 31 || topColatitude < kGapFillColatitude) && tileSize > 3) {
    bool again = true;
    // Gap fill: where no single lens has all four corners of a lattice square, each lens with at
    // least one corner copies it to its missing ones. Valid entries are never overwritten and each
    // copy makes one more valid, so the passes come to an end.
    while (again) {
      bool qualified = false, copied = false;
      for (int m = 0; m < n; ++m) {
        for (int l = 0; l < n; ++l) {
          bool covered = false;
          for (int s : set) {
            const TileLensMap& map = buffer[s];
            if (Valid(map.At(m, l)) && Valid(map.At(m, l + 1)) && Valid(map.At(m + 1, l)) &&
                Valid(map.At(m + 1, l + 1))) {
              covered = true;
              break;
            }
          }
          if (covered) continue;
          qualified = true;
          for (int s : set) {
            TileLensMap& map = buffer[s];
            TileLensMapEntry& tl = map.At(m, l);
            TileLensMapEntry& tr = map.At(m, l + 1);
            TileLensMapEntry& bl = map.At(m + 1, l);
            TileLensMapEntry& br = map.At(m + 1, l + 1);
            auto fill = [&copied](const TileLensMapEntry& from, TileLensMapEntry& to) {
              if (!Valid(to)) {
                to = from;
                copied = true;
              }
            };
            if (Valid(tl)) fill(tl, tr), fill(tl, bl);
            if (Valid(tr)) fill(tr, tl), fill(tr, br);
            if (Valid(bl)) fill(bl, tl), fill(bl, br);
            if (Valid(br)) fill(br, tr), fill(br, bl);
          }
        }
      }
      again = qualified && copied;
    }
  }

  // Counts after the gap fill, so filled squares count too. The number goes into the square's
  // top-left entry in all maps of the tile, also those that do not cover it; squares with fewer
  // than two lenses keep 0.
  if (set.size() > 1 && tileSize > 3) {
    for (int m = 0; m < n; ++m) {
      for (int l = 0; l < n; ++l) {
        int covering = 0;
        for (int s : set) {
          const TileLensMap& map = buffer[s];
          if (Valid(map.At(m, l)) && Valid(map.At(m, l + 1)) && Valid(map.At(m + 1, l)) && Valid(map.At(m + 1, l + 1)))
            ++covering;
        }
        if (covering > 1)
          for (int s : set) buffer[s].At(m, l).overlap = static_cast<uint16_t>(covering);
      }
    }
  }

  for (int s : set) {
    buffer[s].mapCount = static_cast<int32_t>(set.size());
    KeepMap(buffer[s]);
  }
}

// Copies the map into arena memory. The list holds plain pointers, so it must not be used after
// the arena releases its blocks.
bool PanoTile::KeepMap(const TileLensMap& map) {
  void* copy = arena ? arena->Allocate(static_cast<int>(sizeof(TileLensMap))) : nullptr;
  if (!copy) return false;
  std::memcpy(copy, &map, sizeof map);
  maps.push_back(static_cast<TileLensMap*>(copy));
  return true;
}

// Every check and the allocation come before the tile is changed, so a refused record leaves its
// mask and map list as they were. A second record for the same lens is refused.
bool PanoTile::AddLensMapFromTemplate(const TileLensMap& record, const LensCellGrid* cells) {
  const int lens = record.lens;
  if (lens < 0 || lens >= lensCount || HasLens(lens)) return false;
  const auto far = [](int32_t v) { return v > kMaxStoredSource || v < -kMaxStoredSource; };
  // Entries without weight are not checked, since they mark points the lens does not cover.
  for (const TileLensMapEntry& e : record.entries)
    if (e.weight && (far(e.sourceX) || far(e.sourceY))) return false;
  void* memory = arena ? arena->Allocate(static_cast<int>(sizeof(TileLensMap))) : nullptr;
  if (!memory) return false;
  TileLensMap* copy = static_cast<TileLensMap*>(memory);
  std::memcpy(copy, &record, sizeof record);

  const TileMapGeometry& g = *geometry;
  const int n = tileSize / 4;
  // Brings the column into 1 to realColumns, counted from the grid's start, so neighbours across
  // the seam are found: with 90 columns, 0 becomes 90 and 91 becomes 1. Positions outside the
  // stored grid give null.
  auto cellAt = [cells](int k, int r) -> const LensCell* {
    if (!cells) return nullptr;
    int x = k - cells->startColumn;
    const int p = cells->realColumns;
    if (p > 0) {
      while (x <= 0) x += p;
      while (x > p) x -= p;
    }
    const int y = r - cells->startRow;
    if (x < 0 || y < 0 || x >= cells->width || y >= cells->height) return nullptr;
    return &cells->At(x, y);
  };
  for (int m = 0; m <= n; ++m) {
    for (int l = 0; l <= n; ++l) {
      TileLensMapEntry& e = copy->At(m, l);
      if (!e.weight) continue;
      double lambda, theta;
      LevelledAngles(m, l, &lambda, &theta);
      const CellWeights p = CellPosition(g, lambda, theta);
      const LensCell* c[4] = {cellAt(p.K, p.L), cellAt(p.K + 1, p.L), cellAt(p.K, p.L + 1), cellAt(p.K + 1, p.L + 1)};
      // Positions and weights stay as stored; only the colour offsets follow the given cells.
      // Where one of the four cells is missing, the stored offsets remain.
      if (c[0] && c[1] && c[2] && c[3]) SetColourOffsets(e, p.w, c);
    }
  }
  SetLens(lens);
  maps.push_back(copy);
  return true;
}
