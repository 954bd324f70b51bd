#include "libs/tessaro/PanoMatcher.h"

#include "libs/tessaro/PanoNode.h"

namespace tessaro {

void PanoMatcher::Configure(int workingWidth, int scratchSide) {
  workingWidth_ = workingWidth;
  scratchSide_ = scratchSide;
}

bool PanoMatcher::PrepareNode(PanoNode& node, bool /*lidar*/) {
  node.ReleaseFileData();
  return true;
}

bool PanoMatcher::MatchNodePair(PanoNode& existing, PanoNode& added) {
  return pairMatcher_ ? pairMatcher_(existing, added) : false;
}

bool PanoMatcher::AnalyzeManualMatch(PanoMatch& /*match*/) { return false; }

}  // namespace tessaro
