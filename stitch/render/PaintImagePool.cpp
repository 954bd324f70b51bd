/*
 * Hands tiles to worker threads from one locked job list. TakeJob moves a job from jobs_ to
 * running_ and JobDone removes it there; the idle and group checks rest on the counters these two
 * keep. Plain jobs wait for StartBatch, while a lens batch raises the start flag itself.
 */
#include "stitch/render/PaintImagePool.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "stitch/render/PaintImageThread.h"
#include "stitch/render/PanoTile.h"

PaintImagePool::PaintImagePool(int threadCount, int lensCount) {
  count_ = threadCount < 2 ? 1 : threadCount > kMaxWorkers ? kMaxWorkers : threadCount;
  jobs_.reserve(100);
  for (int i = 0; i < count_; ++i) {
    workers_[i].reset(new PaintImageThread(this, lensCount));
    if (workers_[i]->BufferMissing() || !workers_[i]->CreateThread()) started_ = false;
  }
}

// The workers must stop first: jobs_ and lock_ are declared after workers_ and so are destroyed
// before them.
PaintImagePool::~PaintImagePool() { JoinAll(); }

void PaintImagePool::AddJob(PanoTile* tile) {
  startFlag_.store(false);
  std::lock_guard<std::recursive_mutex> hold(lock_);
  jobs_.push_back({tile, nullptr, -1});
}

void PaintImagePool::AddLensBatch(const std::vector<PanoTile*>& tiles, const TileLensInput* input, int group) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  // Groups skipped over get a zero count: group 2 on an empty list makes three counters, and
  // GroupDone holds for 0 and 1.
  if (static_cast<int>(pending_.size()) <= group) pending_.resize(static_cast<size_t>(group) + 1, 0);
  // Above the batches already queued: the oldest batch is taken first.
  for (PanoTile* tile : tiles) jobs_.push_back({tile, input, group});
  // Counted under the same lock as the pushes, so no worker can finish a job before it is counted.
  pending_[static_cast<size_t>(group)] += static_cast<int>(tiles.size());
  startFlag_.store(true);
}

bool PaintImagePool::GroupDone(int group) const {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  return group < 0 || group >= static_cast<int>(pending_.size()) || pending_[static_cast<size_t>(group)] == 0;
}

void PaintImagePool::WaitGroup(int group, bool help) {
  while (!GroupDone(group)) {
    // TakeJob prefers the oldest batch, so the job rendered here may belong to another group.
    if (help)
      if (PanoTile* tile = TakeJob()) {
        tile->RenderLens();
        JobDone(tile);
        continue;
      }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void PaintImagePool::StartBatch() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  startFlag_.store(true);
}

bool PaintImagePool::AllIdle() const {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  // TakeJob empties the stack and raises inFlight_ under one lock, so a job on its way to a worker
  // is never missed here.
  return jobs_.empty() && inFlight_.load() == 0;
}

void PaintImagePool::WaitIdle() const {
  while (!AllIdle()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

PanoTile* PaintImagePool::TakeJob() {
  if (!startFlag_.load()) return nullptr;
  std::lock_guard<std::recursive_mutex> hold(lock_);
  // Lens batches lie oldest first from the bottom; the top of the stack is
  // the newest. Take the last job of the oldest batch whose tile is free.
  auto running = [this](const PanoTile* tile) {
    return std::any_of(running_.begin(), running_.end(), [tile](const Job& j) { return j.tile == tile; });
  };
  size_t end = jobs_.size();
  if (end > 0 && jobs_.back().group < 0) {
    // Plain jobs (pushed on top): last in, first out.
    const Job job = jobs_.back();
    jobs_.pop_back();
    running_.push_back(job);
    inFlight_.fetch_add(1);
    return job.tile;
  }
  // Each pass covers one stretch of equal groups. With groups 0 0 1 1 1 it tries jobs 1, 0, then
  // 4, 3, 2.
  for (size_t begin = 0; begin < end;) {
    size_t top = begin;
    while (top < end && jobs_[top].group == jobs_[begin].group) ++top;
    for (size_t i = top; i-- > begin;) {
      if (running(jobs_[i].tile)) continue;
      const Job job = jobs_[i];
      jobs_.erase(jobs_.begin() + static_cast<std::ptrdiff_t>(i));
      running_.push_back(job);
      inFlight_.fetch_add(1);
      // Read only now, so the caller's input must live until the batch's last job is taken.
      if (job.input) job.tile->input = *job.input;
      return job.tile;
    }
    begin = top;
  }
  return nullptr;
}

void PaintImagePool::JobDone(PanoTile* tile) {
  {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    auto it = std::find_if(running_.begin(), running_.end(), [tile](const Job& j) {
      return tile ? j.tile == tile : j.group < 0;
    });
    if (it != running_.end()) {
      if (it->group >= 0) --pending_[static_cast<size_t>(it->group)];
      running_.erase(it);
    }
  }
  // Falls even when no running entry matched, so each call must answer one non-null TakeJob.
  inFlight_.fetch_sub(1);
}

void PaintImagePool::JoinAll() {
  for (auto& worker : workers_)
    if (worker) worker->TerminateThread();
}
