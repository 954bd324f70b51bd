/*
 * Computes the two costs charged to a seam candidate, which is a node at one level. The data cost
 * projects the node's cell into the previews of two lenses, compares a small patch around both
 * positions and is stored in the candidate, where -1 marks a cost not yet computed. The constraint
 * penalty comes from existing seam cells nearby, sorted into buckets of cells and levels so that a
 * candidate reads a short list. Build needs the active nodes marked beforehand and must precede
 * the penalty look-ups; buckets are filled on first use or ahead of time on a team.
 */
#include "stitch/seams/SeamCosts.h"

#include <algorithm>
#include <cmath>

#include "stitch/core/LensPose.h"
#include "stitch/core/WorkerTeam.h"
#include "stitch/core/LensProjection.h"
#include "stitch/core/TrigTables.h"
#include "stitch/engine/LensPoseRecord.h"
#include "stitch/seams/BucketReferenceScan.h"
#include "stitch/seams/SeamGraph.h"
#include "stitch/seams/SeamTables.h"
#include "stitch/engine/StitchTables.h"

namespace {

constexpr int kBucketCells = 9;
constexpr int kBucketLevels = 5;
constexpr int kReach = 128;

} // namespace

SeamPreview PreviewOf(const LensPoseRecord& lens) {
  SeamPreview p;
  const LensCellStats& stats = lens.cellStats;
  p.pixels = stats.Pixels();
  p.width = stats.Width();
  p.height = stats.Height();
  p.stride = stats.Stride();
  p.originLon = stats.OriginLongitude();
  p.originPolar = stats.OriginPolar();
  p.angularWidth = stats.AngularWidth();
  p.scale = stats.PixelsPerRadian();
  // A zero size fails the bound tests in Cost, so the null pixels are not read.
  if (!p.pixels) p.width = p.height = 0;
  return p;
}

PatchComparator::PatchComparator(PanoCellGrid* g, const LensRecordList* list)
    : grid(g), lenses(list), curve(seam_tables::CostCurve()), trigRef(TrigTableRef::Second()) {
  SetNumbers(10);
}

// Lays out two interleaved square lattices of sample offsets that reach margin pixels to either
// side. cellSize 10 gives margin 4, side 5, 25 + 16 = 41 samples and a minimumCount of 10. The
// margin is even, so the centre pixel is itself a sample.
void PatchComparator::SetNumbers(int cellSize) {
  step = 2;
  margin = cellSize / 2 - (cellSize / 2) % 2;
  side = 2 * ((cellSize / 2) / 2) + 1;
  samples = side * side + (side - 1) * (side - 1);
  minimumCount = samples / 4;
  offsets_.clear();
  for (int j = 0; j < side; ++j)
    for (int i = 0; i < side; ++i) offsets_.emplace_back(-margin + step * i, -margin + step * j);
  for (int j = 0; j + 1 < side; ++j)
    for (int i = 0; i + 1 < side; ++i) offsets_.emplace_back(-margin + 1 + step * i, -margin + 1 + step * j);
  // Cost reads the curve at 256 plus a byte difference, so these three are its values for
  // differences of -31, -255 and -7.
  lowOverlapPenalty = curve->value[225];
  noOverlapCost = curve->value[1];
  missingSamplePenalty = curve->value[249];
}

const LensPoseRecord* PatchComparator::Lens(int lens) const {
  if (!lenses || lens < 0) return nullptr;
  if (static_cast<size_t>(lens) < lenses->size() && (*lenses)[static_cast<size_t>(lens)]->cellGrid.lensIndex == lens)
    return (*lenses)[static_cast<size_t>(lens)].get();
  for (const auto& record : *lenses)
    if (record->cellGrid.lensIndex == lens) return record.get();
  return nullptr;
}

bool PatchComparator::ProjectCellAtLevel(int lensIndex, int column, int row, int level, float* x, float* y) const {
  // The small offset keeps level 0 finite, at a distance of 1e7, since the projection divides by
  // this value.
  const float inverse = std::max(static_cast<float>(grid->inverseDistancePerStep * level + 1e-7), 1e-9f);
  ProjectCellAtInverse(lensIndex, column, row, inverse, x, y);
  return Lens(lensIndex) != nullptr && Lens(lensIndex)->projection && Lens(lensIndex)->tables;
}

// Turns the cell's direction into a point at distance 1 / inverse, moves it into the lens frame,
// corrects the image position by the cell's stored shift and turns the corrected ray back into a
// direction, whose longitude and polar angle scale to preview pixels. Without a record, projection
// or tables x and y stay unwritten; with z <= 0 they are written and the result is false.
bool PatchComparator::ProjectCellAtInverse(int lensIndex, int column, int row, double inverse, float* x,
                                           float* y) const {
  const LensPoseRecord* lens = Lens(lensIndex);
  if (!lens || !lens->projection || !lens->tables) return false;
  const TrigTables& trig = *lens->tables;
  double sinPhi, cosPhi, sinTheta, cosTheta;
  trig.SinCos(grid->originLon + column * grid->cellSize, &sinPhi, &cosPhi);
  trig.SinCos(grid->originPolar + row * grid->cellSize, &sinTheta, &cosTheta);
  const double r = 1.0 / inverse;
  const double d[3] = {r * sinTheta * cosPhi - lens->position[0], r * sinTheta * sinPhi - lens->position[1],
                       r * cosTheta - lens->position[2]};
  // ToLensFrame needs only the products of the sines, which d supplies.
  double u, v, z;
  lens->ToLensFrame(d[1], d[0], 1.0, d[2], &u, &v, &z);
  const double f = lens->projection->focal;
  double fx = f * u / z, fy = f * v / z;

  const LensCellGrid& window = lens->cellGrid;
  int wc = column - window.startColumn;
  if (window.realColumns > 0) {
    while (wc < 1) wc += window.realColumns;
    while (wc > window.realColumns) wc -= window.realColumns;
  }
  const int wr = row - window.startRow;
  if (wc >= 0 && wc < window.width && wr >= 0 && wr < window.height) {
    const LensCell& cell = window.At(wc, wr);
    // Shifts are fixed point with 15 fractional bits: 16384 stands for 0.5. A cell outside the
    // lens's window gets no correction.
    fx -= cell.shiftX / 32768.0;
    fy -= cell.shiftY / 32768.0;
  }
  double ray[3];
  lens->FromLensFrame(-fx / f, fy / f, ray);
  double lon, polar;
  DirectionToSphere(trigRef, ray[0], ray[1], ray[2], &lon, &polar);

  const SeamPreview preview = PreviewOf(*lens);
  const double a = lon - preview.originLon;
  // Picks the turn that brings a within pi of the preview's middle. With angularWidth 1 and a =
  // -5.9, k is -1 and a becomes about 0.38, inside the preview instead of far to its left.
  const double k = std::floor((a - preview.angularWidth * 0.5 + trig::kPi) / trig::kTwoPi);
  *x = static_cast<float>(preview.scale * (a - trig::kTwoPi * k));
  *y = static_cast<float>(preview.scale * (polar - preview.originPolar));
  return z > 0;
}

float PatchComparator::Cost(int firstLens, int firstX, int firstY, int secondLens, int secondX, int secondY,
                            uint8_t* missing) const {
  const LensPoseRecord* a = Lens(firstLens);
  const LensPoseRecord* b = Lens(secondLens);
  const SeamPreview none;
  return Cost(a ? PreviewOf(*a) : none, firstX, firstY, b ? PreviewOf(*b) : none, secondX, secondY, missing);
}

// Sums the curve's values for the channel differences over the sample offsets, where a first byte
// of 0 means no pixel. The numbers of samples with both sides, one side or neither then decide the
// divisor and the penalties; missing is set when some sample has neither.
float PatchComparator::Cost(const SeamPreview& p, int px, int py, const SeamPreview& q, int qx, int qy,
                            uint8_t* missing) const {
  auto pixel = [](const SeamPreview& img, int x, int y) -> const uint8_t* {
    if (x < 0 || y < 0 || x >= img.width || y >= img.height) return nullptr;
    const uint8_t* s = img.pixels + static_cast<size_t>(y) * img.stride + 3 * static_cast<size_t>(x);
    return s[0] ? s : nullptr;
  };
  const float* c = curve->value;
  float s0 = 0, s1 = 0, s2 = 0;
  int valid = 0, oneSided = 0, bothMissing = 0;
  auto inside = [this](const SeamPreview& img, int x, int y) {
    return x - margin >= 0 && y - margin >= 0 && x + margin < img.width && y + margin < img.height;
  };
  if (inside(p, px, py) && inside(q, qx, qy)) {
    // Both patches lie wholly inside their images: no bound tests.
    const uint8_t* a0 = p.pixels + static_cast<ptrdiff_t>(py) * p.stride + 3 * px;
    const uint8_t* b0 = q.pixels + static_cast<ptrdiff_t>(qy) * q.stride + 3 * qx;
    for (const auto& o : offsets_) {
      const uint8_t* a = a0 + static_cast<ptrdiff_t>(o.second) * p.stride + 3 * o.first;
      const uint8_t* b = b0 + static_cast<ptrdiff_t>(o.second) * q.stride + 3 * o.first;
      const int present = (a[0] != 0) + (b[0] != 0);
      if (present == 2) {
        ++valid;
        // Two bytes differ by -255 .. 255, which keeps the index within 1 .. 511.
        s0 += c[256 + a[0] - b[0]];
        s1 += c[256 + a[1] - b[1]];
        s2 += c[256 + a[2] - b[2]];
      } else if (present == 1) {
        ++oneSided;
      } else {
        ++bothMissing;
      }
    }
  } else {
    for (const auto& o : offsets_) {
      const uint8_t* a = pixel(p, px + o.first, py + o.second);
      const uint8_t* b = pixel(q, qx + o.first, qy + o.second);
      if (a && b) {
        ++valid;
        s0 += c[256 + a[0] - b[0]];
        s1 += c[256 + a[1] - b[1]];
        s2 += c[256 + a[2] - b[2]];
      } else if (a || b) {
        ++oneSided;
      } else {
        ++bothMissing;
      }
    }
  }

  // The usual luma weights, in the order blue, green, red.
  const float v = 0.11f * s0 + 0.59f * s1 + 0.30f * s2;
  *missing = 0;
  if (valid == samples) return v / static_cast<float>(valid);
  if (bothMissing > 0) {
    *missing = 1;
    return (static_cast<float>(bothMissing + oneSided) * missingSamplePenalty + v) / static_cast<float>(samples);
  }
  // From here on no sample lacks both sides. Dividing by the surplus over minimumCount makes a
  // thin overlap dearer: of 41 samples with a minimum of 10, 30 valid ones divide by 20, which
  // gives 1.5 times their mean.
  if (valid > minimumCount || (pixel(p, px, py) && pixel(q, qx, qy))) {
    const int d = valid - minimumCount;
    return v / static_cast<float>(d >= 2 ? d : 1);
  }
  if (oneSided == samples) return noOverlapCost;
  return v / static_cast<float>(valid + 1) + lowOverlapPenalty;
}

// Interpolates between projected samples that lie levelStep levels apart; the node caches them and
// they are filled when first needed, -1, -1 marking an unfilled one. With initialLow 20, levelStep
// 4 and level 30, a is 10, g is 2 and f is 0.5, midway between the samples at levels 28 and 32.
void CandidatePositions(SearchNode& node, int level, const PatchComparator& comparator, int16_t first[2],
                        int16_t second[2]) {
  const int a = level - node.initialLow;
  // Held to 8 so that sample g + 1 is at most 9; a level beyond the last sample extrapolates from
  // the last pair.
  const int g = std::min(std::max(a / node.levelStep, 0), 8);
  const float f = static_cast<float>(a) * node.levelStepReciprocal - static_cast<float>(g);
  float pos[2][2];
  float (*caches[2])[2] = {node.firstSamples, node.secondSamples};
  const int lens[2] = {node.firstLens, node.secondLens};
  for (int i = 0; i < 2; ++i) {
    float (*s)[2] = caches[i];
    for (int k = g; k <= g + 1; ++k)
      if (s[k][0] == -1.0f && s[k][1] == -1.0f)
        comparator.ProjectCellAtLevel(lens[i], node.column, node.row, node.initialLow + k * node.levelStep, &s[k][0],
                                      &s[k][1]);
    // The longitude wrap can put neighbouring samples a full turn apart, and a mean would land
    // somewhere between them, so the level itself is projected instead.
    if (std::fabs(s[g][0] - s[g + 1][0]) >= 1000.0f) {
      comparator.ProjectCellAtLevel(lens[i], node.column, node.row, level, &pos[i][0], &pos[i][1]);
    } else {
      pos[i][0] = (1.0f - f) * s[g][0] + f * s[g + 1][0];
      pos[i][1] = (1.0f - f) * s[g][1] + f * s[g + 1][1];
    }
  }
  for (int k = 0; k < 2; ++k) {
    const float rounded = std::trunc(pos[0][k] + 0.5f);
    const float clamped = std::min(std::max(rounded, -32768.0f), 32767.0f);
    first[k] = static_cast<int16_t>(clamped);
    // Rounds the offset between the two positions rather than the second position itself. For 10.4
    // and 20.6 the first becomes 10 and the second 20, not 21, so the offset of 10.2 stays 10.
    const float second_ = std::trunc(0.5f + pos[1][k] - pos[0][k] + rounded);
    second[k] = static_cast<int16_t>(std::min(std::max(second_, -32768.0f), 32767.0f));
  }
}

namespace {

// The data cost of a candidate not yet computed, at the positions it holds.
float DataCostAtPositions(SeamCandidate& candidate, const PatchComparator& comparator) {
  SearchNode& node = *candidate.node;
  auto patch = [&](uint8_t* missing) {
    return comparator.Cost(node.firstLens, candidate.firstPosition[0], candidate.firstPosition[1], node.secondLens,
                           candidate.secondPosition[0], candidate.secondPosition[1], missing);
  };
  uint8_t missing = 0;
  candidate.flags &= static_cast<uint8_t>(~SeamCandidate::kMissing);
  // A candidate with a path adds that path's cost at its level. This part depends on the level
  // itself, so no neighbour's cost is copied here, and kMissing is set when both parts are
  // missing.
  if ((candidate.flags & SeamCandidate::kHasPath) && node.seamPath) {
    const float cost = patch(&missing);
    LensSampler sampler(&comparator);
    uint8_t pathMissing = 0;
    float weight = 1.0f;
    const float pathCost = node.seamPath->TotalCostAt(candidate.level, sampler, &pathMissing, &weight);
    candidate.dataCost = (cost + pathCost) * weight;
    if (missing && pathMissing) candidate.flags |= SeamCandidate::kMissing;
    return candidate.dataCost;
  }
  // Adjacent levels can round to the same pixels, and the same two patches give the same cost, so
  // it is copied together with its kMissing bit.
  for (int l : {candidate.level - 1, candidate.level + 1}) {
    if (!node.HasLevel(l)) continue;
    const SeamCandidate& other = node.Candidate(l);
    if (other.dataCost == -1.0f) continue;
    if (other.firstPosition[0] != candidate.firstPosition[0] || other.firstPosition[1] != candidate.firstPosition[1] ||
        other.secondPosition[0] != candidate.secondPosition[0] ||
        other.secondPosition[1] != candidate.secondPosition[1])
      continue;
    candidate.dataCost = other.dataCost;
    candidate.flags |= static_cast<uint8_t>(other.flags & SeamCandidate::kMissing);
    return candidate.dataCost;
  }
  candidate.dataCost = patch(&missing);
  if (missing) candidate.flags |= SeamCandidate::kMissing;
  return candidate.dataCost;
}

} // namespace

// Asking for a stored cost clears kPrepared, the mark of a cost computed ahead that has not been
// asked for yet.
float DataCost(SeamCandidate& candidate, const PatchComparator& comparator) {
  if (candidate.dataCost != -1.0f) {
    candidate.flags &= static_cast<uint8_t>(~SeamCandidate::kPrepared);
    return candidate.dataCost;
  }
  CandidatePositions(*candidate.node, candidate.level, comparator, candidate.firstPosition, candidate.secondPosition);
  return DataCostAtPositions(candidate, comparator);
}

// Needs PrefetchDataCost to have run on this candidate, because it takes the stored positions as
// they are.
float PrefetchedDataCost(SeamCandidate& candidate, const PatchComparator& comparator) {
  if (candidate.dataCost != -1.0f) {
    candidate.flags &= static_cast<uint8_t>(~SeamCandidate::kPrepared);
    return candidate.dataCost;
  }
  return DataCostAtPositions(candidate, comparator);
}

// Stores the positions and starts loading both patches, so that several candidates can load at
// once before PrefetchedDataCost reads them. A patch that crosses the image edge is not
// prefetched, but its position is stored all the same.
void PrefetchDataCost(SeamCandidate& candidate, const PatchComparator& comparator) {
  if (candidate.dataCost != -1.0f) return;
  SearchNode& node = *candidate.node;
  CandidatePositions(node, candidate.level, comparator, candidate.firstPosition, candidate.secondPosition);
  const int16_t* const position[2] = {candidate.firstPosition, candidate.secondPosition};
  const int lens[2] = {node.firstLens, node.secondLens};
  for (int i = 0; i < 2; ++i) {
    const LensPoseRecord* record = comparator.Lens(lens[i]);
    if (!record) continue;
    const LensCellStats& stats = record->cellStats;
    const uint8_t* pixels = stats.Pixels();
    const int x = position[i][0], y = position[i][1], m = comparator.margin;
    if (!pixels || x - m < 0 || y - m < 0 || x + m >= stats.Width() || y + m >= stats.Height()) continue;
    const ptrdiff_t stride = stats.Stride();
    for (int dy = -m; dy <= m; ++dy) {
      const uint8_t* row = pixels + (y + dy) * stride + 3 * (x - m);
      __builtin_prefetch(row);
      // A patch row takes 3 * (2m + 1) bytes, 27 for m = 4, so its last byte lies at 6m + 2;
      // touching both ends also loads the second cache line of a row that straddles two.
      __builtin_prefetch(row + 6 * m + 2);
    }
  }
}

void PrepareDataCost(SeamCandidate& candidate, const PatchComparator& comparator) {
  if (candidate.dataCost != -1.0f) return;

  DataCost(candidate, comparator);
  // Set after the cost is computed, while the early return leaves a cost already asked for
  // unmarked, so AskedDataCost hides just those computed ahead.
  candidate.flags |= SeamCandidate::kPrepared;
}

float AskedDataCost(const SeamCandidate& candidate) {
  return candidate.flags & SeamCandidate::kPrepared ? -1.0f : candidate.dataCost;
}

RegionTable::RegionTable(PanoCellGrid* g, const SeamDistanceTable* t) : grid(g), table(t) {
  references.reserve(1000);
  selection_.reserve(1000);
  weights_.reserve(1000);
}

void RegionTable::Clear() {
  buckets_.reset();
  count_ = 0;
  x0 = nx = y0 = ny = nl = 0;
}

void RegionTable::Build(const CellBox& box, WorkerTeam* team) {
  Clear();
  references.clear();
  const StitchTables* tables = StitchTables::Existing();
  rowsOnly = tables && tables->lensCount != 25;
  bool any = false;
  int maxColumn = 0, maxRow = 0, maxHigh = 0;
  ForEachBoxCell(*grid, box, [&](PanoCell& cell, int, int x, int y) {
    const SearchNode* node = cell.graphNode;
    if (!node || !node->active) return;
    if (!any) {
      x0 = x;
      y0 = y;
      maxColumn = x;
      maxRow = y;
      maxHigh = node->high;
      any = true;
    }
    x0 = std::min(x0, x);
    y0 = std::min(y0, y);
    maxColumn = std::max(maxColumn, x);
    maxRow = std::max(maxRow, y);
    maxHigh = std::max<int>(maxHigh, node->high);
  });
  if (any) {
    nx = (maxColumn - x0) / kBucketCells + 1;
    ny = (maxRow - y0) / kBucketCells + 1;
    nl = std::max(maxHigh, 0) / kBucketLevels + 1;
    count_ = nl * nx * ny;
    buckets_.reset(new BucketEntries[static_cast<size_t>(count_)]);
  }

  const int w = std::max(grid->realColumns, 0);
  CellBox reach;
  reach.firstRow = static_cast<int16_t>(std::max(box.firstRow - kReach, 0));
  reach.lastRow = static_cast<int16_t>(std::min(box.lastRow + kReach, grid->rows - 1));
  // Columns may run up to one period past either side of a wrapping grid. References keep these
  // box columns, so distances across the wrap are plain differences.
  reach.firstColumn = static_cast<int16_t>(std::max(box.firstColumn - kReach, -w));
  reach.lastColumn = static_cast<int16_t>(std::min(box.lastColumn + kReach, grid->columns + w - 1));
  // The references of each row of the reach box, in box order; the rows on
  // the team's threads, joined in row order.
  const int firstRow = std::max<int>(reach.firstRow, 0), lastRow = std::min<int>(reach.lastRow, grid->rows - 1);
  const int rowCount = std::max(lastRow - firstRow + 1, 0);
  if (rowReferences_.size() < static_cast<size_t>(rowCount)) {
    rowReferences_.resize(static_cast<size_t>(rowCount));
    rowRecords_.resize(static_cast<size_t>(rowCount));
  }
  auto collectRow = [&](int i) {
    std::vector<Reference>& out = rowReferences_[static_cast<size_t>(i)];
    std::vector<RowRecord>& found = rowRecords_[static_cast<size_t>(i)];
    out.clear();
    found.clear();
    const int y = firstRow + i;
    CellBox row = reach;
    row.firstRow = row.lastRow = static_cast<int16_t>(y);
    // The row's records first; the records, their span lists and their
    // spans then load a stage at a time instead of one chain of loads per cell.
    ForEachBoxCell(*grid, row, [&](PanoCell& cell, int, int x, int) {
      if (!cell.seamNode) return;
      __builtin_prefetch(cell.seamNode);
      found.push_back(RowRecord{cell.seamNode, x});
    });
    for (const RowRecord& f : found) __builtin_prefetch(f.record->spans.data());
    for (const RowRecord& f : found)
      for (const auto& span : f.record->spans) __builtin_prefetch(span.get());
    for (const RowRecord& f : found) {
      const CellCandidates* record = f.record;
      const int x = f.column;
      if (rowsOnly) {
        bool across = false;
        for (const auto& span : record->spans)
          across = across || (span->lensA < 30 && span->lensB < 30 && span->lensA % 3 != span->lensB % 3);
        if (!across) continue;
      }
      int low, high;
      record->ProposedBounds(&low, &high);
      out.push_back(Reference{static_cast<int16_t>(x), static_cast<int16_t>(y), static_cast<int16_t>(high),
                              static_cast<int16_t>(low)});
    }
  };
  if (team) team->For(rowCount, collectRow);
  else
    for (int i = 0; i < rowCount; ++i) collectRow(i);
  // Joining in row order makes the list independent of thread timing; FillBucket depends on that
  // order when classes tie.
  for (int i = 0; i < rowCount; ++i) {
    const std::vector<Reference>& row = rowReferences_[static_cast<size_t>(i)];
    references.insert(references.end(), row.begin(), row.end());
  }
}

const std::vector<RegionTable::Reference>* RegionTable::Bucket(int bx, int by, int bl) {
  if (bx < 0 || bx >= nx || by < 0 || by >= ny || bl < 0 || bl >= nl) return nullptr;
  return FilledBucket(bl + (bx + by * nx) * nl);
}

// Fills on first use with the table's own scratch vectors, so it must not run on two threads at
// once; FillBuckets gives each task its own.
const std::vector<RegionTable::Reference>* RegionTable::FilledBucket(int index) {
  BucketEntries& bucket = buckets_[static_cast<size_t>(index)];
  if (!bucket.filled) FillBucket(bucket, index, selection_, weights_);
  return &bucket.entries;
}

int RegionTable::BucketIndex(const SeamCandidate& candidate) const {
  const int cx = candidate.rawColumn - x0, cy = candidate.rawRow - y0, level = candidate.level;
  // Tested before the division, because -3 / 9 is 0 and would land in the first bucket.
  if (cx < 0 || cy < 0 || level < 0) return -1;
  const int bx = cx / kBucketCells, by = cy / kBucketCells, bl = level / kBucketLevels;
  if (bx >= nx || by >= ny || bl >= nl) return -1;
  return bl + (bx + by * nx) * nl;
}

// Skips filled buckets and indices out of range, such as the -1 of BucketIndex. The tasks write
// without locks, so an unfilled bucket's index must not occur twice in the list.
void RegionTable::FillBuckets(const std::vector<int>& indices, WorkerTeam& team) {
  std::vector<int> open;
  for (int index : indices)
    if (index >= 0 && index < count_ && !buckets_[static_cast<size_t>(index)].filled) open.push_back(index);
  team.For(static_cast<int>(open.size()), [&](int i) {
    std::vector<const Reference*> selection;
    std::vector<int> weights;
    const int index = open[static_cast<size_t>(i)];
    FillBucket(buckets_[static_cast<size_t>(index)], index, selection, weights);
  });
}

void RegionTable::FillBucket(BucketEntries& bucket, int index, std::vector<const Reference*>& selection,
                             std::vector<int>& weights) const {
  // Undoes BucketIndex: with nl = 10 and nx = 3, index 74 is bl 4, bx 1, by 2.
  const int bl = index % nl, bx = (index / nl) % nx, by = index / nl / nx;
  const int m = x0 + kBucketCells * bx + 4;
  const int r = y0 + kBucketCells * by + 4;
  const int low = kBucketLevels * bl, high = low + kBucketLevels - 1;
  selection.clear();
  weights.clear();
  int histogram[32] = {};
  int greatestLower = -1;
  const Reference* remembered = nullptr;
  // The references that weigh on the bucket, a slice at a time, in order.
  static const bucketscan::ScanReferences scan = bucketscan::FastScan();
  const bucketscan::BucketWindow window{m, r, low, high, kReach};
  constexpr int kSlice = 512;
  int passing[kSlice];
  const int total = static_cast<int>(references.size());
  for (int first = 0; first < total; first += kSlice) {
    const Reference* slice = references.data() + first;
    const int passed = scan(slice, std::min(kSlice, total - first), window, *table, passing);
    for (int k = 0; k < passed; ++k) {
      const Reference& ref = slice[passing[k]];
      const int dx = std::abs(ref.column - m), dy = std::abs(ref.row - r);
      // lower is the class for the bucket level nearest the reference's band, 0 when the two
      // overlap; upper is the class for an end of the bucket further from it. For levels 10 .. 14
      // and a band of 20 .. 25 the gaps are 6 and 10.
      int lower = 0;
      if (ref.low > high) lower = table->C(0, table->T(4, dy, dx), std::min(ref.low - high, 255));
      else if (ref.high < low) lower = table->C(0, table->T(4, dy, dx), std::min(low - ref.high, 255));
      const int e = ref.high < high ? high - ref.high : ref.low - low;
      const int upper = table->C(0, table->T(3, dy, dx), std::min(std::max(e, 0), 255));
      selection.push_back(&ref);
      weights.push_back(upper);
      ++histogram[upper];
      if (lower > greatestLower) {
        greatestLower = lower;
        remembered = &ref;
      }
    }
  }
  // Set for an empty result too, so that the references are not scanned again.
  bucket.filled = true;
  if (selection.empty()) return;
  // The cap at 30 keeps n + 1 a valid class. References below the threshold are dropped, except
  // the remembered one: with greatestLower 5, twelve references at class 7 or above set it to 7,
  // while eleven leave it at 6.
  const int n = std::min(greatestLower, 30);
  int atOrAbove = 0;
  for (int v = n + 2; v < 32; ++v) atOrAbove += histogram[v];
  const int threshold = atOrAbove > 11 ? n + 2 : n + 1;
  int kept = 0;
  for (int v = threshold; v < 32; ++v) kept += histogram[v];
  bool rememberedKept = false;
  for (size_t i = 0; i < selection.size() && static_cast<int>(bucket.entries.size()) < kept + 1; ++i) {
    if (weights[i] < threshold && selection[i] != remembered) continue;
    bucket.entries.push_back(*selection[i]);
    rememberedKept = rememberedKept || selection[i] == remembered;
  }
  if (!rememberedKept && static_cast<int>(bucket.entries.size()) < kept + 1) bucket.entries.push_back(*remembered);
}

// Takes the greatest single penalty among the bucket's references, not their sum, and stores it in
// the candidate; -1 marks one not yet computed. A position outside the buckets costs 0.
float RegionTable::ConstraintPenalty(SeamCandidate& candidate) {
  if (candidate.constraintPenalty != -1.0f) return candidate.constraintPenalty;
  const int level = candidate.level;
  float penalty = 0.0f;
  const int index = BucketIndex(candidate);
  const std::vector<Reference>* entries = index < 0 ? nullptr : FilledBucket(index);
  if (entries) {
    for (const Reference& ref : *entries) {
      const int dx = std::abs(ref.column - candidate.rawColumn), dy = std::abs(ref.row - candidate.rawRow);
      // The bucket was filled by distance from its centre, so a reference in it may lie further
      // than that from this candidate.
      if (dx > 127 || dy > 127) continue;
      int gap;
      if (level < ref.low) gap = ref.low - level;
      else if (level > ref.high) gap = level - ref.high;
      else continue;
      penalty = std::max(penalty, table->F(table->T(0, dy, dx), std::min(gap, 255)));
    }
  }
  candidate.constraintPenalty = penalty;
  return penalty;
}
