/*
 * Owns the one shared LensModel behind a mutex that covers its creation, rebuild and deletion. The
 * constructor clamps the exposure layout and derives the field-of-view scale from the lens type.
 */
#include "stitch/core/LensModel.h"

#include <algorithm>
#include <cmath>
#include <mutex>

namespace {
LensModel* gLensModel = nullptr;
std::mutex gLensModelLock;
} // namespace

LensModel::LensModel(int type, int layout) : lensType(type), exposureLayout(std::min(std::max(layout, 0), 5)) {
  const double k = IsWideType(type) ? 0.20369444444444443 : 0.20166666666666666;
  fieldOfViewScale = 1.02 / std::tan(M_PI * k);
}

LensModel* LensModel::Instance() {
  std::lock_guard<std::mutex> lock(gLensModelLock);
  if (!gLensModel) gLensModel = new LensModel(10, 1);
  return gLensModel;
}

LensModel* LensModel::Reset(int lensType, int exposureLayout) {
  std::lock_guard<std::mutex> lock(gLensModelLock);
  // Assigning into the existing object keeps its address, so pointers handed out earlier by
  // Instance stay valid.
  if (gLensModel)
    *gLensModel = LensModel(lensType, exposureLayout);
  else
    gLensModel = new LensModel(lensType, exposureLayout);
  return gLensModel;
}

void LensModel::Release() {
  std::lock_guard<std::mutex> lock(gLensModelLock);
  delete gLensModel;
  gLensModel = nullptr;
}
