// One worker of a PaintImagePool: takes tiles until stopped and builds their
// lens maps (with a work buffer) or renders them (without one).
#pragma once

#include <memory>

#include "stitch/core/SimpleThreadEx.h"

class PaintImagePool;
struct TileLensMap;

class PaintImageThread : public SimpleThreadEx {
public:
  // lensCount > 0: a work buffer of lensCount maps; false from HasBuffer when
  // it could not be allocated.
  PaintImageThread(PaintImagePool* pool, int lensCount);
  ~PaintImageThread() override;

  bool BufferMissing() const { return wantsBuffer_ && !buffer_; }
  int Run() override;

private:
  PaintImagePool* pool_;
  bool wantsBuffer_;
  std::unique_ptr<TileLensMap[]> buffer_;
};
