// The renderer's small worker pool. A pool serves one batch of work at a
// time: the owner adds every tile of a batch, starts the batch and waits
// until it has drained. Workers with a work buffer build tile lens maps,
// workers without one run the tile render pass. The pool never owns its
// jobs.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

class PaintImageThread;
class PanoTile;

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
  // Last in, first out; null when the batch has not started or the stack is
  // empty. A non-null job counts as in flight until JobDone.
  PanoTile* TakeJob();
  void JobDone();
  // Stops and joins every worker.
  void JoinAll();

private:
  int count_ = 1;
  bool started_ = true;
  std::unique_ptr<PaintImageThread> workers_[kMaxWorkers];
  std::vector<PanoTile*> jobs_;
  mutable std::recursive_mutex lock_;
  std::atomic<bool> startFlag_{false};
  std::atomic<int> inFlight_{0};
};
