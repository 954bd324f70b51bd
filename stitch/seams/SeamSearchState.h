// The state that the seam searches of one stage share: the distance table,
// the priority tree's arena, the table of nearby seam levels, the node
// penalty list, the patch comparator and the search slack. MarkPath lays one
// seam through the region cells of a box: a shortest path through (cell,
// level) candidates from the path start to the path end, then a band of
// acceptable levels around each of its cells.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "stitch/core/WorkerTeam.h"
#include "stitch/engine/PanoCellGrid.h"
#include "stitch/seams/CandidateQueue.h"
#include "stitch/seams/JunctionList.h"
#include "stitch/seams/OverlapRegion.h"
#include "stitch/seams/PredecessorChain.h"
#include "stitch/seams/SeamCosts.h"
#include "stitch/seams/SeamGraph.h"
#include "stitch/seams/SeamTables.h"

class LensCellGrid;

class SeamSearchState {
public:
  // An entry of the path that a refinement replaces.
  struct OldPathEntry {
    int column, row, level, reserved;
  };
  static constexpr int kIterationCap = 2000000;
  static constexpr int kMaxPathPoints = 1000;

  SeamSearchState(PanoCellGrid* grid, const LensRecordList* lenses);
  SeamSearchState(const SeamSearchState&) = delete;
  SeamSearchState& operator=(const SeamSearchState&) = delete;
  ~SeamSearchState() { Free(); }

  // The whole search for one box of the lens being added. A box without both
  // path ends or without candidates is not searched.
  void MarkPath(const LensCellGrid& lens, const CellBox& box);
  // Builds the region table of a box. With threads and at least
  // kPreparedCandidates candidates in the box's active nodes (their current
  // level ranges), the table's rows and buckets and the candidates' data
  // costs (cells without seam records) and constraint penalties are made
  // ahead on the state's threads; the searches then find them cached, with
  // the values they would compute.
  void PrepareBox(const CellBox& box);
  static constexpr int kPreparedCandidates = 4096;
  // One pass; modes (coarse, backward): (1, 0) coarse path, (0, 0) forward
  // distances, (0, 1) backward distances. False when the coarse search cannot
  // reach the end or a distance pass hits the iteration cap.
  bool Search(const CellBox& box, int startColumn, int startRow, int endColumn, int endRow, bool coarse,
              bool backward, bool keep, const std::vector<OldPathEntry>& oldPath);
  // The two distance passes and the level bands of the path cells of the box.
  // Without keep and with threads, the backward pass runs beside the forward
  // pass on a second thread, over the costs made ahead for both; the outcome
  // is the one of the passes in turn.
  void SearchBands(const CellBox& box, int startColumn, int startRow, int endColumn, int endRow, bool keep,
                   const std::vector<OldPathEntry>& oldPath);

  // Lays the seam of a region again inside a corridor around its old path
  // (the old path comes back when the search hits its cap); the region then
  // holds the new path's end spans.
  void RefineRegion(OverlapRegion& region);
  // Shifts a window (left, right, up, down) to the placement around the
  // span's cell with the most cells that have a node and that both lenses
  // cover validly.
  void PlaceWindow(int window[4], const SeamPath& span, const CellBox& box);
  // The cell grid of a lens index, null when the list has none.
  const LensCellGrid* LensGrid(int lens) const;

  void Reset();
  void Free();

  // Iterations of the last Search (settled candidates).
  int LastIterations() const { return lastIterations_; }
  // Iterations of the last coarse pass.
  int CoarseIterations() const { return coarseIterations_; }
  // Window of step n of the predecessor walk.
  int Window(int n) const { return window_[n & 767]; }

  PanoCellGrid* grid;
  const LensRecordList* lenses;
  const SeamDistanceTable* table;
  CellArena cellArena;  // the junction ranking's node queue
  CandidateQueue queue; // the candidate searches' queue
  RegionTable regionTable;
  JunctionList junctions;
  PatchComparator comparator;
  // Threads on which the search-order-free costs of a box (data costs,
  // constraint penalties) are computed ahead of its search; below 2 they are
  // computed on demand.
  int threads = 1;
  // The job's team for that work, when it has one (at least 2 threads): the
  // state then starts no threads of its own.
  WorkerTeam* team = nullptr;
  // Settled candidates after which a distance pass gives up.
  int iterationCap = kIterationCap;
  float relativeSlack = 0.1f;
  float absoluteSlack = 8.0f;
  int16_t regionMarker = -1;

private:
  // A point of a predecessor walk that the smoothness terms read, with its
  // upper slope class.
  struct PathPoint {
    int16_t column, row, level;
    uint8_t upper;
  };
  struct NearPoint {
    int row, level;  // distance row of the slope table, level of the point
  };
  // What a pass owns for its walks: the chain of the candidates it settled
  // and the path-point buffers (kMaxPathPoints entries each).
  struct PassState {
    explicit PassState(const int* window);
    PredecessorChain chain;
    std::vector<PathPoint> collected;
    std::vector<PathPoint> points; // pointCount of them used
    int pointCount = 0;
    std::vector<NearPoint> near;
  };
  // What a distance pass beside another keeps per candidate instead of in
  // the candidate: its distance, predecessor entry, settled mark and whether
  // it asked for the data cost.
  struct LaneLeaf {
    float distance;
    int32_t entry;
    uint8_t settled, asked;
  };
  class LaneMarks;
  // One pass over a built queue from its set-up on; Marks says where the
  // pass keeps its settled marks and predecessors and how it asks for costs.
  template <typename Marks>
  bool RunPass(Marks& marks, PassState& pass, CandidateQueue& open, SearchNode* startNode, SearchNode* endNode,
               bool coarse, bool backward, bool keep, int* iterations, SeamCandidate** target);
  void CollectPathPoints(PassState& pass, int entry);
  // The forward and backward passes of SearchBands side by side on the
  // team; false when the box does not suit it (the costs it may have made
  // ahead by then are the ones the passes in turn would compute).
  bool SearchSideBySide(WorkerTeam& team, const CellBox& box, SearchNode* startNode, SearchNode* endNode);
  void WriteCandidatePath(SeamCandidate* target, bool coarse);
  void WriteOldPath(const std::vector<OldPathEntry>& oldPath);
  void WritePathCell(int column, int row, SearchNode* node, int level, float ownCost, bool coarse,
                     SeamPath** previous);
  void MakeCorridor(const CellBox& box);
  void BandPass(const CellBox& box, bool keep);
  // The job's team, else one of the state's threads (started on first use);
  // null below 2 threads.
  WorkerTeam* Team();
  int LensCount() const { return lenses ? static_cast<int>(lenses->size()) : 0; }

  static std::array<int, PredecessorChain::kWindowSteps> PredecessorWindows();
  std::array<int, PredecessorChain::kWindowSteps> window_;
  PassState pass_;   // of every pass in turn, and of the forward pass beside the backward one
  PassState second_; // of the backward pass beside the forward one
  CandidateQueue secondQueue_;
  // Per leaf of the box's queue, what each of the two passes side by side
  // keeps of its own.
  std::vector<LaneLeaf> forwardLeaves_, backwardLeaves_;
  std::vector<SearchNode*> corridor_;
  // The two slope classes of every walked point, from the distance table.
  std::unique_ptr<SeamPointClasses> pointClasses_;
  std::vector<SearchNode*> listed_;
  std::vector<SearchNode*> flood_;
  std::vector<SearchNode*> prepared_;
  std::vector<int> buckets_;
  std::unique_ptr<WorkerTeam> team_; // started by the first preparation
  int lastIterations_ = 0;
  int coarseIterations_ = 0;
};
