// Feature cells of a match image and their observations in the neighbouring
// images: detection on the track grid of one pyramid level (texture scores,
// visibility in the neighbours, spaced selection) and the warped patches that
// start the search for each track in each neighbour.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "stitch/core/KeyValueArray.h"
#include "stitch/core/LensModel.h"
#include "stitch/engine/CameraLayout.h"
#include "stitch/engine/FeatureTrack.h"
#include "stitch/engine/MatchImage.h"
#include "stitch/engine/MatchMetrics.h"
#include "stitch/engine/ScratchBufferPool.h"
#include "stitch/engine/TrackGrid.h"
#include "stitch/engine/TrackObservation.h"
#include "stitch/engine/StitchTables.h"

using namespace matchmetrics;

namespace {

constexpr double kBorderMargin = 0.03;
constexpr double kDefaultPrior = 0.3;
// Bounds the assumed distance 1 / d at 10; the default of 0.3 stands for about 3.3.
constexpr double kLowestPrior = 0.1;
// Gives a window of up to 17 x 17 coarse cells, cut off at the grid's edges.
constexpr int kPriorReach = 8;
constexpr double kDiagonalRatio = 0.414213562373095;  // tan(22.5 degrees)
constexpr int kTextureWindow = 10;
constexpr int kMinTexturedDifferences = 5;
constexpr int kPatch = TrackObservation::kPatch;

enum DirectionFlag { kHorizontal = 1, kVertical = 2, kFalling = 4, kRising = 8 };

// Rounds up to a multiple of 8, so 13 becomes 16; a size too large for the int result gives -1
// instead of wrapping.
int RoundUp8(int64_t size) { return size > 0x7FFFFFF0 ? -1 : static_cast<int>((size + 7) & ~int64_t(7)); }

// Record of `T` from the scratch pool, or null.
template <class T> T* PoolRecord(ScratchBufferPool* pool) {
  // No constructor runs on the block, so the caller has to initialise or overwrite the whole
  // record before using it.
  return static_cast<T*>(pool->Allocate(RoundUp8(sizeof(T))));
}

int ClampIndex(double v, int size) {
  // Written as a negated test so that NaN also ends up at 0.
  if (!(v > 0)) return 0;
  return v >= size - 1 ? size - 1 : static_cast<int>(v);
}

// Bilinear value of a level at (x, y), clipped to the level, rounded.
int Bilinear(const uint8_t* pixels, int w, int h, double x, double y) {
  // Staying just inside the last pixel keeps the right and lower neighbours readable: at w = 100,
  // x is at most a hair below 99, so x0 is 98 and a[1] is column 99. NaN passes through min and
  // max unchanged, which is why it is caught separately below.
  x = std::min(std::max(x, 1e-9), w - 1 - 1e-9);
  y = std::min(std::max(y, 1e-9), h - 1 - 1e-9);
  if (!(x == x)) x = 1e-9;
  if (!(y == y)) y = 1e-9;
  const int x0 = static_cast<int>(x), y0 = static_cast<int>(y);
  const double fx = x - x0, fy = y - y0;
  const uint8_t* a = pixels + static_cast<long>(y0) * w + x0;
  const uint8_t* b = a + w;
  const double v = (a[0] * (1 - fx) + a[1] * fx) * (1 - fy) + (b[0] * (1 - fx) + b[1] * fx) * fy;
  return static_cast<int>(v + 0.5);
}

}  // namespace

void MatchImage::SetLevelGeometry(int level) {
  const TrackGrid g = TrackGrid::Of(level, projection.width, projection.height);
  levelWidth = g.width;
  levelHeight = g.height;
  trackColumns = g.columns;
  trackRows = g.rows;
}

// The search returns plain values and AddTracks alone takes pool records, so scoring and selection
// need no pool memory.
void MatchImage::DetectFeatures(int level, int mode) { AddTracks(level, FindFeatureCells(level, mode)); }

std::vector<MatchImage::FeatureCell> MatchImage::FindFeatureCells(int level, int mode) {
  std::vector<FeatureCell> found;
  level = Clamp(level, 0, kLevels - 1);
  SetLevelGeometry(level);
  const TrackGrid grid = TrackGrid::Of(level, projection.width, projection.height);
  // The old tracks are dropped here, even if the search then finds nothing; AddTracks only
  // appends.
  tracks.clear();
  const int K = grid.columns, R = grid.rows;
  const uint8_t* pixels = Level(level);
  if (K < 1 || R < 1 || !pixels) return found;
  const int W = grid.width, H = grid.height;
  const ColourMetricTables* metrics = Tables();
  // At most 32, because visibility is kept as one bit per image in a 32-bit mask.
  const int imageCount = std::min(std::max(StitchTables::Instance()->lensCount, 0), 32);

  // Prior inverse distance per coarse cell: the weighted mean of the coarse
  // depth grid around it, once the coarse level has filled it.
  static_assert(TrackGrid::kCoarseRows == kCoarseRows && TrackGrid::kCoarseColumns == kCoarseColumns, "grids");
  std::vector<double> prior(kCoarseRows * kCoarseColumns, kDefaultPrior);
  if (level != 0 && imageCount == layout::kRingImages) {
    for (int i = 0; i < kCoarseRows; ++i)
      for (int j = 0; j < kCoarseColumns; ++j) {
        double sum = 0, weight = 0;
        for (int y = std::max(i - kPriorReach, 0); y <= std::min(i + kPriorReach, kCoarseRows - 1); ++y)
          for (int x = std::max(j - kPriorReach, 0); x <= std::min(j + kPriorReach, kCoarseColumns - 1); ++x)
            if (coarseDepth[y][x] < kUnsetLimit && coarseWeight[y][x] < kUnsetLimit) {
              sum += coarseDepth[y][x] * coarseWeight[y][x];
              weight += coarseWeight[y][x];
            }
        // With too little weight around it a cell keeps the default, which also avoids dividing by
        // zero. Values 0.2 with weight 1 and 0.4 with weight 3 give 1.4 / 4 = 0.35.
        if (weight > 1e-9) prior[i * kCoarseColumns + j] = sum / weight;
      }
  }

  const int cells = K * R;
  std::vector<int32_t> masks(cells, 0);
  KeyValueArray total, directional;
  total.keys = new double[cells];
  total.values = new int64_t[cells];
  directional.keys = new double[cells];
  directional.values = new int64_t[cells];
  const double xLimit = projection.unitDiagonal[0] - kBorderMargin, yLimit = projection.unitDiagonal[1] - kBorderMargin;
  // Moved to the middle of the table so that signed differences from -255 to 255 index it
  // directly.
  const int32_t* cost = metrics->diffWeight + 256;

  for (int r = 0; r < R; ++r) {
    for (int c = 0; c < K; ++c) {
      double cx, cy, n[2], p[2], P[3];
      grid.Centre(c, r, &cx, &cy);
      LevelToImage(level, cx, cy, n);
      ImageToIdeal(n, p);
      const double f = projection.focal;
      // The cosine of the angle between the cell's ray and the optical axis: 1 at the centre,
      // 0.707 where the offset equals the focal length.
      const double kappa = f / std::sqrt(p[0] * p[0] + p[1] * p[1] + f * f);
      int ci, cj;
      grid.CoarseCell(c, r, &ci, &cj);
      const double d = std::max(prior[ci * kCoarseColumns + cj], kLowestPrior);
      PointOnRay(p, 1.0 / d, kappa, P);

      uint32_t mask = 0;
      int flags = 0;
      for (MatchImage* F : neighbours) {
        // The point at the prior distance is tested from the neighbour's own centre, so the mask
        // takes the parallax between the two cameras into account.
        const double rel[3] = {P[0] - F->centre[0], P[1] - F->centre[1], P[2] - F->centre[2]};
        if (F->index < 0 || F->index > 31 || !(F->AxisDepth(rel) > 0)) continue;  // behind the neighbour
        double q[2], u[2];
        F->PointToIdeal(P, q);
        F->IdealToImage(q, u);
        if (!(std::fabs(u[0]) < xLimit && std::fabs(u[1]) < yLimit)) continue;
        mask |= 1u << F->index;
        double w[3], e[2];
        // The direction in which the neighbour sees the point is projected back into this image.
        // That is where the point would appear if it were infinitely far, so p - e is the way the
        // match moves with distance.
        F->RayToWorld(q, w);
        WorldToIdeal(w, e);
        const double dx = std::fabs(p[0] - e[0]), dy = std::fabs(p[1] - e[1]);
        // The ratio splits directions into sectors 45 degrees wide. With dx = 10, dy = 3 counts as
        // horizontal since 3 < 4.14, while dy = 5 is diagonal and the signs decide which diagonal.
        // Flags of several neighbours add up.
        if (dy < kDiagonalRatio * dx)
          flags |= kHorizontal;
        else if (dx < kDiagonalRatio * dy)
          flags |= kVertical;
        else if ((p[0] - e[0]) * (p[1] - e[1]) > 0)
          flags |= kFalling;
        else
          flags |= kRising;
      }
      // No neighbour sees the cell, so there is nothing to match it with; every cell that is
      // returned therefore has a non-empty mask.
      if (!mask) continue;

      if (index == layout::kNadirImage) {
        // Cells next to the empty part of the remapped nadir image.
        static const int kProbe[8][2] = {{-8, -8}, {0, -11}, {8, -8}, {-11, 0}, {11, 0}, {-8, 8}, {0, 11}, {8, 8}};
        bool touchesEmpty = false;
        for (const auto& o : kProbe) {
          // The probes lie about 11 pixels from the centre, (8, 8) being 11.3 away, and a single
          // zero pixel among them rejects the cell. Probes outside the level read its edge.
          const int x = ClampIndex(std::trunc(cx + o[0]), W), y = ClampIndex(std::trunc(cy + o[1]), H);
          if (!pixels[static_cast<long>(y) * W + x]) touchesEmpty = true;
        }
        if (touchesEmpty) continue;
      }

      double x0, y0;
      grid.Reference(c, r, &x0, &y0);
      const int X = static_cast<int>(std::floor(x0 + 2.5)), Y = static_cast<int>(std::floor(y0 + 2.5));
      int sH = 0, sV = 0, sF = 0, sR = 0;
      for (int i = 0; i < kTextureWindow; ++i) {
        // Coordinates past the border repeat the edge pixel, so there both ends of a difference
        // can meet and add nothing.
        const int ya = Clamp(Y + i, 0, H - 1), yc = Clamp(Y + i + 2, 0, H - 1);
        const uint8_t* rowA = pixels + static_cast<long>(ya) * W;
        const uint8_t* rowC = pixels + static_cast<long>(yc) * W;
        for (int j = 0; j < kTextureWindow; ++j) {
          const int xa = Clamp(X + j, 0, W - 1), xb = Clamp(X + j + 2, 0, W - 1);
          const int a = rowA[xa], b = rowA[xb], cc = rowC[xa], e = rowC[xb];
          // Each of the 100 positions adds the cost of a difference over two pixels to the right,
          // down and along both diagonals. Small differences cost 0 in the weight table, so slight
          // noise does not raise a score.
          sH += cost[a - b];
          sV += cost[a - cc];
          sF += cost[a - e];
          sR += cost[b - cc];
        }
      }
      int dirScore = 0;
      if (flags & kVertical) dirScore = std::max(dirScore, sH);
      if (flags & kRising) dirScore = std::max(dirScore, sF);
      if (flags & kHorizontal) dirScore = std::max(dirScore, sV);
      if (flags & kFalling) dirScore = std::max(dirScore, sR);
      const int cellIndex = r * K + c;
      masks[cellIndex] = static_cast<int32_t>(mask);
      // Both lists receive the cell at the same time and differ only in the key: the sum of the
      // four scores here, the direction-dependent score below.
      total.keys[total.count] = sH + sV + sF + sR;
      total.values[total.count++] = cellIndex;
      directional.keys[directional.count] = dirScore;
      directional.values[directional.count++] = cellIndex;
    }
  }

  // Spaced selection: best-ranked cells first, each keeping the others out of
  // its neighbourhood on an occupancy grid shared by both passes.
  const bool halfGrid = level == 2;
  // At level 2 a block of 2 x 2 cells shares one occupancy entry, which doubles the spacing in
  // cells. Rounding up keeps the last odd column: with K = 7 there are 4 entries and column 6 uses
  // entry 3.
  const int occColumns = halfGrid ? (K + 1) / 2 : K, occRows = halfGrid ? (R + 1) / 2 : R;
  std::vector<uint8_t> occupied(static_cast<size_t>(occColumns) * occRows, 0);
  std::vector<uint8_t> selected(cells, 0);
  // Shifting a 32-bit value by 32 is undefined, so the full mask is a separate case.
  const uint32_t countMask = imageCount >= 32 ? 0xFFFFFFFFu : ((1u << imageCount) - 1);
  for (int pass = 0; pass < 2; ++pass) {
    // Mode 0 runs only the total ranking, mode 1 runs both and modes from 2 up run only the
    // directional one.
    if ((pass == 0 && mode >= 2) || (pass == 1 && mode == 0)) continue;
    KeyValueArray& list = pass == 0 ? total : directional;
    list.SortDescending();
    const int n = list.count;
    for (int k = 0; k < n; ++k) {
      const int cellIndex = static_cast<int>(list.values[k]);
      const int c = cellIndex % K, r = cellIndex / K;
      const int oc = halfGrid ? c >> 1 : c, orow = halfGrid ? r >> 1 : r;
      int rho = 1;
      if (level != 0) {
        // The best third of the list may sit closer together: with n = 90 these are ranks 0 .. 29.
        const bool top = 3 * k < n;
        if (pass == 0) {
          const int views = __builtin_popcount(static_cast<uint32_t>(masks[cellIndex]) & countMask);
          // A cell seen by two or more neighbours also gets a smaller radius. Rank 29 of 90 with
          // two views has radius 2, so the 5 x 5 entries around it must be free.
          rho = (top ? 3 : 4) - (views >= 2 ? 1 : 0);
        } else {
          rho = top ? 1 : 2;
        }
      }
      // The radius is that of the cell being tried, not of the one already placed, so a later cell
      // with a smaller radius can still settle near an earlier one. Entries taken in the first
      // pass block the second pass too, which keeps a cell from being chosen twice.
      bool free = true;
      for (int y = std::max(orow - rho, 0); y <= std::min(orow + rho, occRows - 1) && free; ++y)
        for (int x = std::max(oc - rho, 0); x <= std::min(oc + rho, occColumns - 1); ++x)
          if (occupied[static_cast<size_t>(y) * occColumns + x]) {
            free = false;
            break;
          }
      if (!free) continue;
      occupied[static_cast<size_t>(orow) * occColumns + oc] = 1;
      selected[cellIndex] = 1;
    }
  }

  // The result is in grid order rather than by rank, so tracks are created row by row.
  for (int r = 0; r < R; ++r)
    for (int c = 0; c < K; ++c)
      if (selected[r * K + c]) found.push_back({c, r, masks[r * K + c]});
  return found;
}

void MatchImage::AddTracks(int level, const std::vector<FeatureCell>& cells) {
  level = Clamp(level, 0, kLevels - 1);
  for (const FeatureCell& cell : cells) {
    FeatureTrack* track = PoolRecord<FeatureTrack>(scratchPool);
    // Without a record this cell is skipped and the remaining ones are still tried.
    if (!track) continue;
    track->Init(level, cell.column, cell.row, this);
    track->active = 1;
    track->neighbourMask = cell.neighbourMask;
    tracks.push_back(track);
  }
}

// Cutting leaves the tracks unchanged and AddObservations attaches the results. The patches hold
// plain track pointers, so the tracks must stay alive between the two calls.
void MatchImage::MatchNeighbours(int level) { AddObservations(CutNeighbourPatches(level)); }

std::vector<MatchImage::NeighbourPatch> MatchImage::CutNeighbourPatches(int level) {
  std::vector<NeighbourPatch> cut;
  level = Clamp(level, 0, kLevels - 1);
  SetLevelGeometry(level);
  const uint8_t* pixels = Level(level);
  if (!pixels) return cut;
  const int W = levelWidth, H = levelHeight;
  const LensModel* model = LensModel::Instance();
  const bool bracketed = (model->exposureLayout & 1) != 0;
  const ColourMetricTables* metrics = Tables();
  const int32_t* cost = metrics->diffWeight + 256;
  const int textureLimit = DifferenceCost(metrics, 3);
  const TrackGrid grid = TrackGrid::Of(level, projection.width, projection.height);
  // Half the side of the square in image units. The factor turns level pixels into image pixels, 8
  // at level 0 and 1 at level 3, and the division turns those into units of the half diagonal.
  const double h = TrackGrid::kCentreOffset * (1 << (3 - level)) / projection.halfDiagonal;

  // Tracks in grid order, rows outer and columns inner.
  std::vector<FeatureTrack*> ordered;
  for (FeatureTrack* t : tracks)
    if (t->level == level) ordered.push_back(t);
  std::stable_sort(ordered.begin(), ordered.end(), [](const FeatureTrack* a, const FeatureTrack* b) {
    return a->cell[1] != b->cell[1] ? a->cell[1] < b->cell[1] : a->cell[0] < b->cell[0];
  });

  for (FeatureTrack* t : ordered) {
    double cx, cy, n[2], p[2], w[3];
    grid.Centre(t->cell[0], t->cell[1], &cx, &cy);
    LevelToImage(level, cx, cy, n);
    ImageToIdeal(n, p);
    const double f = projection.focal;
    const double kappa = f / std::sqrt(p[0] * p[0] + p[1] * p[1] + f * f);
    RayToWorld(p, w);

    for (MatchImage* F : neighbours) {
      // The cap of eight comes when the records are handed out: a patch
      // whose window does not fit a pool block takes no place.
      if (t->observationCount >= FeatureTrack::kMaxObservations) break;
      if (F->index < 0 || F->index > 31 || !((static_cast<uint32_t>(t->neighbourMask) >> F->index) & 1u)) continue;
      // The mask was found at the prior distance, while this test uses the direction alone, so a
      // neighbour named in the mask can still fail here.
      if (!(F->AxisDepth(w) > 0)) continue;
      // The track's direction in F at infinite distance, and a square of
      // patch size around it mapped back into this image.
      double qF[2], u[2];
      F->WorldToIdeal(w, qF);
      F->IdealToImage(qF, u);
      double corners[4][2];
      bool visible = true;
      for (int k = 0; k < 4 && visible; ++k) {
        // Bit 0 of k picks the side in x and bit 1 the side in y, so corners 1 and 2 are the ends
        // of the two edges leaving corner 0. The weights a10 and a01 below rely on this order.
        const double Q[2] = {u[0] + ((k & 1) ? h : -h), u[1] + ((k & 2) ? h : -h)};
        double ideal[2], dir[3], own[2], image[2];
        F->ImageToIdeal(Q, ideal);
        F->RayToWorld(ideal, dir);
        // One corner behind this image discards the whole square, because its projection would
        // mean nothing.
        if (!(AxisDepth(dir) > 0)) visible = false;
        WorldToIdeal(dir, own);
        IdealToImage(own, image);
        ImageToLevel(level, image, &corners[k][0], &corners[k][1]);
      }
      if (!visible) continue;

      uint8_t patch[kPatch][kPatch], weights[kPatch][kPatch];
      int valid = 0, weighted = 0;
      for (int i = 0; i < kPatch; ++i) {
        const double s = i / 15.0;
        for (int j = 0; j < kPatch; ++j) {
          const double sigma = j / 15.0;
          // Bilinear weights of the four corners: i = 0, j = 15 gives a10 = 1 and lands exactly on
          // corner 1.
          const double a00 = (1 - s) * (1 - sigma), a10 = (1 - s) * sigma, a01 = s * (1 - sigma), a11 = s * sigma;
          const double x = a00 * corners[0][0] + a10 * corners[1][0] + a01 * corners[2][0] + a11 * corners[3][0];
          const double y = a00 * corners[0][1] + a10 * corners[1][1] + a01 * corners[2][1] + a11 * corners[3][1];
          const int v = Bilinear(pixels, W, H, x, y);
          // Pixels above the upper limit get weight 0 and so do not affect the mean. In the
          // bracketed layout a dark pixel counts five times, so valid is a sum of weights and not
          // a number of pixels.
          int g;
          if (bracketed)
            g = v <= model->darkLimit ? 5 : (v <= model->brightLimit ? 1 : 0);
          else
            g = v <= model->singleExposureLimit ? 1 : 0;
          patch[i][j] = static_cast<uint8_t>(v);
          weights[i][j] = static_cast<uint8_t>(g);
          valid += g;
          weighted += g * metrics->linearOfCode[v];
        }
      }
      // Each position is compared with the pixels two to the right and two below, and the loops
      // stop two short to stay inside the patch. Fewer than five clear differences mean too little
      // structure to search with.
      int textured = 0;
      for (int i = 0; i < kPatch - 2; ++i)
        for (int j = 0; j < kPatch - 2; ++j) {
          if (cost[patch[i][j] - patch[i][j + 2]] > textureLimit) ++textured;
          if (cost[patch[i][j] - patch[i + 2][j]] > textureLimit) ++textured;
        }
      if (textured < kMinTexturedDifferences) continue;

      cut.emplace_back();
      NeighbourPatch& np = cut.back();
      np.track = t;
      TrackObservation& o = np.observation;
      // A patch that could not be laid out is still returned with the flag cleared, and
      // AddObservations leaves it out.
      np.laidOut = o.Init(level, t->cell[0], t->cell[1], this, F, n, p, kappa, t->farPair, t->nearPair);
      o.validCount = valid;
      // The mean linear light by weight: values 100 with weight 5 and 400 with weight 1 give 900 /
      // 6 = 150. A patch with no weight at all gets 0.
      o.meanWeight = valid > 0 ? weighted / valid : 0;
      std::memcpy(o.patch, patch, sizeof patch);
      std::memcpy(o.weights, weights, sizeof weights);
    }
  }
  return cut;
}

void MatchImage::AddObservations(const std::vector<NeighbourPatch>& patches) {
  for (const NeighbourPatch& np : patches) {
    FeatureTrack* t = np.track;
    // The list mixes patches of different tracks, so a full track skips its own surplus and the
    // loop goes on.
    if (t->observationCount >= FeatureTrack::kMaxObservations) continue;
    TrackObservation* o = PoolRecord<TrackObservation>(scratchPool);
    if (!o || !np.laidOut) continue;
    // The record is copied byte by byte, so it must not own memory. The window arrays are attached
    // after the copy, which would otherwise overwrite their pointers.
    std::memcpy(static_cast<void*>(o), &np.observation, sizeof *o);
    // Scores take two bytes per window cell and overlaps one: 25 cells need 56 and 32 bytes after
    // rounding. The observation joins the track only when both arrays were obtained.
    auto* scoreArray = static_cast<uint16_t*>(scratchPool->Allocate(RoundUp8(int64_t(o->cellCount) * 2)));
    auto* overlapArray = static_cast<uint8_t*>(scratchPool->Allocate(RoundUp8(o->cellCount)));
    if (!scoreArray || !overlapArray) continue;
    o->AttachWindow(scoreArray, overlapArray);
    t->AddObservation(o);
  }
}
