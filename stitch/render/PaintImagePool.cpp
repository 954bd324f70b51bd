#include "stitch/render/PaintImagePool.h"

#include <chrono>
#include <thread>

#include "stitch/render/PaintImageThread.h"

PaintImagePool::PaintImagePool(int threadCount, int lensCount) {
  count_ = threadCount < 2 ? 1 : threadCount > kMaxWorkers ? kMaxWorkers : threadCount;
  jobs_.reserve(100);
  for (int i = 0; i < count_; ++i) {
    workers_[i].reset(new PaintImageThread(this, lensCount));
    if (workers_[i]->BufferMissing() || !workers_[i]->CreateThread()) started_ = false;
  }
}

PaintImagePool::~PaintImagePool() { JoinAll(); }

void PaintImagePool::AddJob(PanoTile* tile) {
  startFlag_.store(false);
  std::lock_guard<std::recursive_mutex> hold(lock_);
  jobs_.push_back(tile);
}

void PaintImagePool::StartBatch() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  startFlag_.store(true);
}

bool PaintImagePool::AllIdle() const {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  return jobs_.empty() && inFlight_.load() == 0;
}

void PaintImagePool::WaitIdle() const {
  while (!AllIdle()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

PanoTile* PaintImagePool::TakeJob() {
  if (!startFlag_.load()) return nullptr;
  std::lock_guard<std::recursive_mutex> hold(lock_);
  if (jobs_.empty()) return nullptr;
  PanoTile* tile = jobs_.back();
  jobs_.pop_back();
  inFlight_.fetch_add(1);
  return tile;
}

void PaintImagePool::JobDone() { inFlight_.fetch_sub(1); }

void PaintImagePool::JoinAll() {
  for (auto& worker : workers_)
    if (worker) worker->TerminateThread();
}
