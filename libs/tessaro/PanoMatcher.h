// The matching engine's entry points as the manager calls them: preparing a
// new node's features, matching a node pair and solving a manual link.
//
// Matching a pair: every query feature of the existing node A looks for its
// best descriptor match among B's keypoints of similar contrasts; enough
// distinctive candidates are thinned in space, handed to a pose search as
// the link's pairs and accepted by their inlier score. An accepted link
// without depth data then collects its link points along the epipolar
// curves of A's features in B and builds its room outline.
//
// The pair matching is replaceable so that callers can script its answers.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "libs/tessaro/FeatureImageBuilder.h"
#include "libs/tessaro/LinkModelFiles.h"
#include "libs/tessaro/LinkRoomBuilder.h"
#include "libs/tessaro/ManhattanMatcher.h"
#include "libs/tessaro/SphereGeometry.h"

namespace tessaro {

class PanoMatch;
class PanoMatchList;
class PanoNode;
struct PanoFeature;

// A matched feature: its direction in the first node and the best
// keypoint's in the second, the best distance over the second-best one
// (lower is more distinctive) and the best distance itself.
struct MatchCandidate {
  Point2 dirA;
  Point2 dirB;
  double score = 0;
  double distance = 0;
};

// Candidates whose score is below this are kept.
constexpr double kCandidateScoreLimit = 0.3;
// Fewest candidates a pair analysis starts from.
constexpr size_t kMinCandidates = 30;
// Inlier tolerance of the acceptance tests and the reliability.
constexpr double kInlierTolerance = 0.0122;

// Whether a link found without depth data stays: inlier score s of n pairs.
bool AcceptsImageLink(double s, size_t n);
// Whether a link found with depth data stays.
bool AcceptsLidarLink(double s);

// Keeps each candidate of `sorted` (best score first) unless a kept one lies
// within f of it in both angles of its first direction, or in both of its
// second direction.
void ThinOnce(const std::vector<MatchCandidate>& sorted, double f, std::vector<MatchCandidate>* kept);
// Thinning passes from 0.1, the distance shrinking by 0.8 a pass, until more
// than 200 are kept or the distance falls below its floor (0.05 with depth
// data, else 0.01); the number of passes.
int ThinCandidates(const std::vector<MatchCandidate>& sorted, bool lidar, std::vector<MatchCandidate>* kept);

// One byte per cell, zero after each reset.
class ByteGrid {
public:
  // rows x columns zero bytes; a buffer too small is replaced by one half as
  // large again as needed.
  void Reset(int rows, int columns);
  uint8_t& At(int row, int column) { return bytes_[static_cast<size_t>(row) * columns_ + column]; }
  int Rows() const { return rows_; }
  int Columns() const { return columns_; }
  size_t Capacity() const { return bytes_.size(); }

private:
  std::vector<uint8_t> bytes_;
  int rows_ = 0, columns_ = 0;
};

class PanoMatcher {
public:
  using PairMatcher = std::function<bool(PanoNode& existing, PanoNode& added)>;

  static constexpr size_t kCandidateReserve = 500;
  static constexpr size_t kGuidedReserve = 1000;

  explicit PanoMatcher(PanoMatchList* matches) : matches_(matches) {}

  // Sizes the feature buffers for the working width and the scratch image
  // and reserves the candidate list.
  void Configure(int workingWidth, int scratchSide);
  FeatureImageBuilder& Features() { return features_; }
  int WorkingWidth() const { return workingWidth_; }

  // Builds the node's working image and features and, when that worked, its
  // contrast grid and (without lidar) its pixel-cell grid; the result
  // becomes the node's validity. Releases the node's file data.
  bool PrepareNode(PanoNode& node, bool lidar);
  // Matches the added node against an existing one (the match's first
  // node); true when a link between them was made and accepted.
  bool MatchNodePair(PanoNode& existing, PanoNode& added);
  // Creates the link from the candidate list, searches its pose and accepts
  // or removes it.
  bool AnalyzeNodePair(PanoNode& a, PanoNode& b);
  // Solves a manual link's geometry from its pairs (none: nothing changes).
  void AnalyzeManualMatch(PanoMatch& match);

  // The best of the keypoints by descriptor distance, scored against the
  // best one farther than about 0.006 rad from it. Guided: one keypoint is
  // enough and a best without such a rival scores just under the limit.
  // False when there is no result.
  bool BestDescriptorMatch(const PanoFeature& feature, const std::vector<const PanoFeature*>& keypoints, bool guided,
                           MatchCandidate* out);
  // Link points of a solved link: A's features matched again along their
  // epipolar curves in B, merged with the link's own good pairs.
  void GuidedRematch(PanoMatch& match);
  void MergeGuidedPairs(PanoMatch& match);
  // B's keypoints of contrasts near the feature's in the cells its
  // epipolar curve crosses (into the keypoint scratch list).
  void EpipolarCandidates(const PanoFeature& feature, PanoMatch& match);

  void SetPairMatcher(PairMatcher matcher) { pairMatcher_ = std::move(matcher); }
  PanoMatchList* Matches() const { return matches_; }
  // The room outline builder of depth-less links and its model buffers.
  LinkRoomBuilder& RoomBuilder() { return roomBuilder_; }

  const std::vector<MatchCandidate>& Candidates() const { return candidates_; }
  const std::vector<MatchCandidate>& Kept() const { return kept_; }
  const std::vector<MatchCandidate>& Guided() const { return guided_; }
  const std::vector<const PanoFeature*>& Keypoints() const { return keypoints_; }
  // Samples after which an epipolar walk ends whatever its distance.
  static constexpr int kMaxEpipolarSamples = 100000;

private:
  struct GridCell {
    uint16_t column, row;
  };

  // The lidar search, its acceptance and icon angles; false: removed.
  bool AnalyzeLidarLink(PanoMatch& match);
  // The search without depth data, its acceptance, the line-frame check and
  // the link model; false: removed.
  bool AnalyzeImageLink(PanoMatch& match);
  // Pose, icon angles and reliability of a lidar link after its search.
  void FinishLidarLink(PanoMatch& match);
  // Link points and room outline of a link that is not line-verified.
  void BuildUnverifiedRoom(PanoMatch& match);
  // Whether the link's axes pair up with both nodes' line frames so that
  // the line-levelled pose (within `limit` of the found one) is taken over
  // and the room is estimated and written from the line frames. A link
  // whose estimate fails keeps the adopted pose, is not verified and takes
  // the unverified path for its files.
  bool VerifyByLineFrames(PanoMatch& match, double limit);
  // Adds a cell (once) to the epipolar list with its visited mark.
  void VisitCell(int column, int row);

  PanoMatchList* matches_;
  PairMatcher pairMatcher_;
  FeatureImageBuilder features_;
  int workingWidth_ = 0;
  int scratchSide_ = 0;
  LinkModelBuffers linkModels_;
  LinkRoomBuilder roomBuilder_{&linkModels_};
  ManhattanMatcher manhattan_;

  std::vector<MatchCandidate> candidates_;
  std::vector<MatchCandidate> kept_;
  std::vector<MatchCandidate> guided_;
  std::vector<const PanoFeature*> keypoints_;
  std::vector<int32_t> distances_;
  std::vector<GridCell> cells_;
  ByteGrid visited_;
};

}  // namespace tessaro
