// The matching engine's entry points as the manager calls them: preparing a
// new node's features, matching a node pair and solving a manual link. The
// pair matching is replaceable so that callers can script its answers.
#pragma once

#include <functional>

#include "libs/tessaro/LinkModelFiles.h"
#include "libs/tessaro/LinkRoomBuilder.h"
#include "libs/tessaro/FeatureImageBuilder.h"

namespace tessaro {

class PanoMatch;
class PanoMatchList;
class PanoNode;

class PanoMatcher {
public:
  using PairMatcher = std::function<bool(PanoNode& existing, PanoNode& added)>;

  explicit PanoMatcher(PanoMatchList* matches) : matches_(matches) {}

  // Sizes the feature buffers for the working width and the scratch image.
  void Configure(int workingWidth, int scratchSide);
  FeatureImageBuilder& Features() { return features_; }
  int WorkingWidth() const { return workingWidth_; }

  // Builds the node's working image and features and, when that worked, its
  // contrast grid and (without lidar) its pixel-cell grid; the result
  // becomes the node's validity. Releases the node's file data.
  bool PrepareNode(PanoNode& node, bool lidar);
  // Matches the added node against an existing one (the match's first
  // node); true when a link between them was made.
  bool MatchNodePair(PanoNode& existing, PanoNode& added);
  // Solves a manual link's geometry from its pairs.
  bool AnalyzeManualMatch(PanoMatch& match);

  void SetPairMatcher(PairMatcher matcher) { pairMatcher_ = std::move(matcher); }
  PanoMatchList* Matches() const { return matches_; }
  // The room outline builder of depth-less links and its model buffers.
  LinkRoomBuilder& RoomBuilder() { return roomBuilder_; }


private:
  PanoMatchList* matches_;
  PairMatcher pairMatcher_;
  FeatureImageBuilder features_;
  int workingWidth_ = 0;
  int scratchSide_ = 0;
  LinkModelBuffers linkModels_;
  LinkRoomBuilder roomBuilder_{&linkModels_};
};

}  // namespace tessaro
