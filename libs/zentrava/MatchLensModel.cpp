/*
 * Creates the process-wide model on demand; Release destroys it, so a later Instance starts from
 * the defaults again.
 */
#include "libs/zentrava/MatchLensModel.h"

#include <memory>

namespace zentrava {

namespace {
std::unique_ptr<MatchLensModel> gModel;
}  // namespace

MatchLensModel* MatchLensModel::Instance() {
  if (!gModel) gModel = std::make_unique<MatchLensModel>();
  return gModel.get();
}

void MatchLensModel::Release() { gModel.reset(); }

}  // namespace zentrava
