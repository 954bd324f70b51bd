// The renderer's small worker pool. A pool serves one batch of work at a
// time: the owner adds every tile of a batch, starts the batch and waits
// until it has drained. Workers with a work buffer build tile lens maps,
// workers without one run the tile render pass. The pool never owns its
// jobs.
//
// Render jobs can also come in lens batches: every job of a batch carries
// the lens's inputs (set on the tile when a worker takes it) and the batch's
// group, and the batches of several lenses may be queued at once. Workers
// take the jobs of the oldest batch first (last in, first out within it),
// and never a tile whose job of an earlier batch still runs: a tile draws
// its lenses one at a time, in the order they were queued. The owner waits
// for one group with WaitGroup before it reuses what that group's jobs read.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

class PaintImageThread;
class PanoTile;
struct TileLensInput;

class PaintImagePool {
public:
  static constexpr int kMaxWorkers = 4;

  // threadCount is clamped to 1..4; lensCount > 0 gives every worker a map
  // buffer of lensCount maps. Every worker starts at once; check Started.
  PaintImagePool(int threadCount, int lensCount);
  ~PaintImagePool();
  PaintImagePool(const PaintImagePool&) = delete;
  PaintImagePool& operator=(const PaintImagePool&) = delete;

  // False when a buffer could not be allocated or a worker did not start:
  // the owner must not wait for a batch then.
  bool Started() const { return started_; }
  int WorkerCount() const { return count_; }

  // Pushes a job; the batch runs only after StartBatch.
  void AddJob(PanoTile* tile);
  void StartBatch();
  // True when the job stack is empty and no job is in flight since the
  // last StartBatch (a pool without workers is always idle).
  bool AllIdle() const;
  // Polls AllIdle with 1 ms sleeps.
  void WaitIdle() const;
  // Queues one lens's render jobs, each tile with the lens's inputs, under
  // group (0 or more), and starts them.
  void AddLensBatch(const std::vector<PanoTile*>& tiles, const TileLensInput* input, int group);
  // True when no job of the group is queued or in flight.
  bool GroupDone(int group) const;
  // Waits (1 ms polls) until the group is done; with help set, the calling
  // thread renders queued jobs meanwhile.
  void WaitGroup(int group, bool help);
  // Last in, first out; null when the batch has not started or the stack is
  // empty (or holds only tiles whose earlier job still runs). A job of a
  // lens batch gets its inputs set on the tile. A non-null job counts as in
  // flight until JobDone (with the tile; without one, a plain job).
  PanoTile* TakeJob();
  void JobDone(PanoTile* tile = nullptr);
  // Stops and joins every worker.
  void JoinAll();

private:
  int count_ = 1;
  bool started_ = true;
  std::unique_ptr<PaintImageThread> workers_[kMaxWorkers];
  struct Job {
    PanoTile* tile;
    const TileLensInput* input;  // null for a plain job
    int group;                   // -1 for a plain job
  };
  std::vector<Job> jobs_;      // oldest batch at the bottom
  std::vector<Job> running_;   // taken, not yet done
  std::vector<int> pending_;   // per group: queued or running jobs
  mutable std::recursive_mutex lock_;
  std::atomic<bool> startFlag_{false};
  std::atomic<int> inFlight_{0};
};
