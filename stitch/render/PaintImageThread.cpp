/*
 * Takes tiles from the pool until told to stop, processes each one and reports it done.
 */
#include "stitch/render/PaintImageThread.h"

#include <chrono>
#include <new>
#include <thread>

#include "stitch/render/PaintImagePool.h"
#include "stitch/render/PanoTile.h"

PaintImageThread::PaintImageThread(PaintImagePool* pool, int lensCount) : pool_(pool), wantsBuffer_(lensCount > 0) {
  if (wantsBuffer_) buffer_.reset(new (std::nothrow) TileLensMap[lensCount]);
}

// Joined here, while buffer_ still exists, because Run uses it to the end.
PaintImageThread::~PaintImageThread() { TerminateThread(); }

int PaintImageThread::Run() {
  while (!stopFlag.load()) {
    PanoTile* tile = pool_->TakeJob();
    if (!tile) {
      // An empty pool may be filled again, so the worker polls on.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    if (buffer_) tile->BuildLensMaps(buffer_.get());
    else tile->RenderLens();
    pool_->JobDone(tile);
  }
  return 0;
}
