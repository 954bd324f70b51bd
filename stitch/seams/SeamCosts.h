// Costs of the seam search's candidates: where a cell at a depth level lands
// in a lens's seam preview, the 41-sample patch comparison of two previews,
// the data cost of a candidate and its constraint penalty from the levels of
// seams already laid nearby (kept in the buckets of a RegionTable).
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "stitch/engine/PanoCellGrid.h"

class LensPoseRecord;
class WorkerTeam;
class TrigTables;
struct TrigTableRef;
struct SeamCandidate;
struct SearchNode;
struct SeamCostCurve;
struct SeamDistanceTable;

using LensRecordList = std::vector<std::unique_ptr<LensPoseRecord>>;

// A lens's seam preview: its cell statistics image, x linear in longitude and
// y in polar angle from the centre of window cell (0, 0).
struct SeamPreview {
  const uint8_t* pixels = nullptr; // blue, green, red; byte 0 = 0: no data
  int width = 0, height = 0, stride = 0;
  double originLon = 0, originPolar = 0;
  double angularWidth = 0;
  double scale = 0; // pixels per radian
};

class PatchComparator {
public:
  PatchComparator(PanoCellGrid* grid, const LensRecordList* lenses);

  // Numbers from the cell size (step 2, margin, side, samples, minimum count)
  // and the penalties from the cost curve.
  void SetNumbers(int cellSize);

  // Position of a cell's content in a lens's seam preview when the scene lies
  // at the level's distance. False (position unchanged) for an unknown lens.
  bool ProjectCellAtLevel(int lens, int column, int row, int level, float* x, float* y) const;
  // The same at an inverse distance; false also when the scene point lies at
  // or behind the lens plane (position still written).
  bool ProjectCellAtInverse(int lens, int column, int row, double inverse, float* x, float* y) const;

  // Patch comparison of two previews at two positions; missing = 1 when some
  // sample is missing in both.
  float Cost(int firstLens, int firstX, int firstY, int secondLens, int secondX, int secondY, uint8_t* missing) const;
  float Cost(const SeamPreview& first, int firstX, int firstY, const SeamPreview& second, int secondX, int secondY,
             uint8_t* missing) const;

  // The record of a lens index, null when the list has none.
  const LensPoseRecord* Lens(int lens) const;

  PanoCellGrid* grid;
  const LensRecordList* lenses;
  const SeamCostCurve* curve;
  const TrigTableRef* trigRef;
  int margin = 4, step = 2, side = 5, samples = 41, minimumCount = 10;
  float lowOverlapPenalty = 0, noOverlapCost = 0, missingSamplePenalty = 0;

private:
  std::vector<std::pair<int, int>> offsets_; // the sample lattice, (dx, dy)
};

SeamPreview PreviewOf(const LensPoseRecord& lens);

// Projection and patch cost as the per-cell seam records use them: level k
// stands for the inverse distance k * step + 1e-7.
class LensSampler {
public:
  explicit LensSampler(const PatchComparator* comparator) : comparator_(comparator) {}
  virtual ~LensSampler() = default;
  virtual void ProjectAtDepth(int lens, int column, int row, int level, float* x, float* y) const {
    comparator_->ProjectCellAtLevel(lens, column, row, level, x, y);
  }
  virtual float PatchCost(int lensA, int ax, int ay, int lensB, int bx, int by, uint8_t* missing) const {
    return comparator_->Cost(lensA, ax, ay, lensB, bx, by, missing);
  }

private:
  const PatchComparator* comparator_;
};

// Positions of a node's cell at a level in the first and second lens.
void CandidatePositions(SearchNode& node, int level, const PatchComparator& comparator, int16_t first[2],
                        int16_t second[2]);

// The data cost of a candidate (computed once, cached in the candidate).
float DataCost(SeamCandidate& candidate, const PatchComparator& comparator);
// Starts loading the preview rows that the data cost of a candidate not yet
// computed will compare; the candidate then holds its positions, as DataCost
// computes them. Changes no other value.
void PrefetchDataCost(SeamCandidate& candidate, const PatchComparator& comparator);
// DataCost of a candidate that PrefetchDataCost has seen since it was last
// reset or its node's lenses changed: a cost not yet computed is computed at
// the positions the candidate holds.
float PrefetchedDataCost(SeamCandidate& candidate, const PatchComparator& comparator);
// Computes a candidate's data cost ahead of the search without asking for
// it: until then AskedDataCost still reads -1. Touches only the candidate's
// own node (and its cell's seam record), so nodes can be prepared on
// different threads. The value is the one DataCost would give later only
// while the inputs stay: the node's lenses and, for a node with a seam
// record, the spans of that record.
void PrepareDataCost(SeamCandidate& candidate, const PatchComparator& comparator);
// The cached data cost as the search has asked for it: -1 while not computed
// or only prepared.
float AskedDataCost(const SeamCandidate& candidate);

// Levels of the seams already laid near a search box, in buckets of 9 x 9
// cells and 5 levels filled on first use.
class RegionTable {
public:
  struct Reference {
    int16_t column, row, high, low;
  };

  RegionTable(PanoCellGrid* grid, const SeamDistanceTable* table);

  // The references near the box (its rows on the team's threads when given).
  void Build(const CellBox& box, WorkerTeam* team = nullptr);
  void Clear();
  // Penalty of a candidate's level against the nearby seams (stored in the
  // candidate when not yet computed; reads the table only when its bucket is
  // filled).
  float ConstraintPenalty(SeamCandidate& candidate);

  int BucketCount() const { return count_; }
  // Entries of a bucket (filled on first use); null outside the grid.
  const std::vector<Reference>* Bucket(int bx, int by, int bl);
  // The bucket index of a candidate's penalty lookup, -1 when it has none.
  int BucketIndex(const SeamCandidate& candidate) const;
  // Fills the listed buckets that are not yet filled on the team's threads;
  // afterwards ConstraintPenalty of candidates in these buckets only reads
  // the table (and writes the candidate).
  void FillBuckets(const std::vector<int>& indices, WorkerTeam& team);

  PanoCellGrid* grid;
  const SeamDistanceTable* table;
  std::vector<Reference> references;
  int x0 = 0, nx = 0, y0 = 0, ny = 0, nl = 0;
  // True: cells count only where a span joins lenses of different camera rows.
  bool rowsOnly = false;

private:
  struct BucketEntries {
    std::vector<Reference> entries;
    bool filled = false;
  };
  const std::vector<Reference>* FilledBucket(int index);
  void FillBucket(BucketEntries& bucket, int index, std::vector<const Reference*>& selection,
                  std::vector<int>& weights) const;

  std::unique_ptr<BucketEntries[]> buckets_;
  int count_ = 0;
  std::vector<std::vector<Reference>> rowReferences_;
  struct RowRecord {
    const CellCandidates* record;
    int column;
  };
  std::vector<std::vector<RowRecord>> rowRecords_; // the seam records of each reach row
  std::vector<const Reference*> selection_;
  std::vector<int> weights_;
};
