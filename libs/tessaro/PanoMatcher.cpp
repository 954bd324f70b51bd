#include "libs/tessaro/PanoMatcher.h"

#include "libs/tessaro/PanoNode.h"

namespace tessaro {

void PanoMatcher::Configure(int workingWidth, int scratchSide) {
  workingWidth_ = workingWidth;
  scratchSide_ = scratchSide;
  features_.Configure(workingWidth);
}

bool PanoMatcher::PrepareNode(PanoNode& node, bool lidar) {
  const bool built = features_.Build(node, lidar);
  node.SetValid(built);
  if (built) {
    node.Features().BuildContrastGrid();
    if (!lidar) node.Features().BuildPixelCellGrid(node);
  }
  node.ReleaseFileData();
  return built;
}

bool PanoMatcher::MatchNodePair(PanoNode& existing, PanoNode& added) {
  return pairMatcher_ ? pairMatcher_(existing, added) : false;
}

bool PanoMatcher::AnalyzeManualMatch(PanoMatch& /*match*/) { return false; }

}  // namespace tessaro
