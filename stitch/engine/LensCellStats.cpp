#include "stitch/engine/LensCellStats.h"

#include "stitch/core/TrigTables.h"

LensCellStats::LensCellStats(LensCellGrid* window) : trig(TrigTables::Instance()), grid(window) {}

void LensCellStats::Free() {
  image.reset();
  imageWidth = imageHeight = imageStride = 0;
  cornerCounts.reset();
  cornerCountsCapacity = 0;
}
