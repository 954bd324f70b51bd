/*
 * Turns feature matches between two panoramas into links with a solved pose, link points and a
 * room outline. MatchNodePair collects distinctive candidates; AnalyzeNodePair thins them into a
 * new match, which the lidar or image path searches and then keeps or removes. An image link takes
 * its room from the line-frame check or, failing that, from GuidedRematch and the outline builder.
 * Manual links enter at the solving stage and face no acceptance test. The scratch lists and the
 * visited grid are members shared by these steps, so calls on one matcher must not overlap.
 */
#include "libs/tessaro/PanoMatcher.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "libs/tessaro/FeatureStore.h"
#include "libs/tessaro/PanoMatch.h"
#include "libs/tessaro/PanoMatchList.h"
#include "libs/tessaro/PanoNode.h"

namespace tessaro {

namespace {

// Directions closer than this (squared longitude plus squared polar
// difference, about 0.006 rad) do not count as a rival of the best keypoint.
constexpr double kRivalSeparation = 3.6e-5;
// The score of a guided match without a rival: just under the limit.
constexpr double kUnrivalledScore = 0.29999999899999996;
// Guided matches: largest best distance, and the largest squared residual of
// a link point (0.0153 squared) under the solved link.
constexpr double kGuidedDistanceLimit = 1.25e8;
constexpr double kLinkPointResidual = 0.00023409;
constexpr double kGuidedThinning = 0.012;
constexpr size_t kEnoughKept = 200;
constexpr double kLidarScoreLimit = 2.9;

bool Near(Point2 a, Point2 b, double f) { return std::fabs(a.x - b.x) < f && std::fabs(a.y - b.y) < f; }

// Whether c lies within f of a kept candidate at either end.
bool NearKept(const MatchCandidate& c, const std::vector<MatchCandidate>& kept, double f) {
  for (const MatchCandidate& k : kept)
    if (Near(c.dirA, k.dirA, f) || Near(c.dirB, k.dirB, f)) return true;
  return false;
}

// The stable sort keeps equal scores in the order they were found, so thinning gives the same
// result for the same input.
void SortByScore(std::vector<MatchCandidate>& list) {
  std::stable_sort(list.begin(), list.end(),
                   [](const MatchCandidate& a, const MatchCandidate& b) { return a.score < b.score; });
}

// A pair's squared epipolar residual under the match's current link.
double ResidualInLink(PanoLinkPair& pair) {
  pair.EnterLink();
  return pair.EpipolarResidual(std::numeric_limits<double>::max());
}

}  // namespace

// A score of 100 is enough for any n; from 20 up, at least half the pairs must back it. A score of
// 30 passes with 50 pairs (0.6) and fails with 80 (0.375).
bool AcceptsImageLink(double s, size_t n) { return s >= 100 || (s >= 20 && s / static_cast<double>(n) >= 0.5); }

bool AcceptsLidarLink(double s) { return s >= kLidarScoreLimit; }

void ThinOnce(const std::vector<MatchCandidate>& sorted, double f, std::vector<MatchCandidate>* kept) {
  kept->clear();
  // Greedy: what is already kept suppresses its later neighbours, so the best-first order of the
  // input is what lets the stronger candidate win.
  for (const MatchCandidate& c : sorted)
    if (!NearKept(c, *kept, f)) kept->push_back(c);
}

int ThinCandidates(const std::vector<MatchCandidate>& sorted, bool lidar, std::vector<MatchCandidate>* kept) {
  const double floor = lidar ? 0.05 : 0.01;
  double f = 0.1;
  int passes = 0;
  for (;;) {
    // Each pass starts again from the full sorted list. With no early stop, lidar ends after 4
    // passes (the last at 0.0512) and images after 11 (the last at about 0.0107).
    ThinOnce(sorted, f, kept);
    ++passes;
    f *= 0.8;
    if (kept->size() > kEnoughKept || f < floor) return passes;
  }
}

void ByteGrid::Reset(int rows, int columns) {
  rows_ = std::max(rows, 0);
  columns_ = std::max(columns, 0);
  const size_t need = static_cast<size_t>(rows_) * static_cast<size_t>(columns_);
  // Need 100 gives a buffer of 150. A buffer that is large enough has just its first `need` bytes
  // cleared; the tail may hold old marks, but At stays below it for cells inside the grid.
  if (bytes_.size() < need)
    bytes_.assign(need + need / 2, 0);
  else
    std::fill(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(need), 0);
}

void PanoMatcher::Configure(int workingWidth, int scratchSide) {
  workingWidth_ = workingWidth;
  scratchSide_ = scratchSide;
  features_.Configure(workingWidth);
  candidates_.reserve(kCandidateReserve);
}

bool PanoMatcher::PrepareNode(PanoNode& node, bool lidar) {
  const bool built = features_.Build(node, lidar);
  node.SetValid(built);
  if (built) {
    node.Features().BuildContrastGrid();
    if (!lidar) node.Features().BuildPixelCellGrid(node);
  }
  // Done on failure as well, and not before the grids are built.
  node.ReleaseFileData();
  return built;
}

bool PanoMatcher::BestDescriptorMatch(const PanoFeature& feature, const std::vector<const PanoFeature*>& keypoints,
                                      bool guided, MatchCandidate* out) {
  const size_t n = keypoints.size();
  // Without guidance a score needs a rival to compare with, so a single keypoint cannot give a
  // result.
  if (n < (guided ? 1u : 2u)) return false;
  if (distances_.size() < n) distances_.resize(n + n / 2);
  size_t best = 0;
  constexpr size_t kAhead = 4;  // candidates lie apart in memory: read a few ahead
  for (size_t i = 0; i < n; ++i) {
    if (i + kAhead < n) {
      const char* next = reinterpret_cast<const char*>(keypoints[i + kAhead]->descriptor);
      for (size_t at = 0; at < sizeof keypoints[i]->descriptor; at += 64) __builtin_prefetch(next + at);
      // The steps of 64 bytes touch successive cache lines; the last byte is added because a
      // descriptor that starts inside a line can spill into one more.
      __builtin_prefetch(next + sizeof keypoints[i]->descriptor - 1);
    }
    distances_[i] = DescriptorDistance(feature, *keypoints[i]);
    // The strict comparison keeps the first of several equal distances.
    if (distances_[i] < distances_[best]) best = i;
  }
  const PanoFeature& winner = *keypoints[best];
  bool rivalled = false;
  int32_t second = 0;
  // A second pass is needed because rivals are judged by their distance from the winner, which is
  // known only now. The winner lies at distance zero from itself and so drops out, along with near
  // duplicates of the same spot.
  for (size_t i = 0; i < n; ++i) {
    const double dl = keypoints[i]->longitude - winner.longitude;
    const double dp = keypoints[i]->polar - winner.polar;
    if (dl * dl + dp * dp <= kRivalSeparation) continue;
    if (!rivalled || distances_[i] < second) second = distances_[i];
    rivalled = true;
  }
  // Best 30 against rival 120 scores 0.25 and passes the 0.3 limit; 60 against 120 scores 0.5 and
  // fails. The tiny addend avoids dividing by zero when the rival's distance is 0.
  double score;
  if (rivalled)
    score = distances_[best] / (second + 1e-9);
  else if (guided)
    score = kUnrivalledScore;
  else
    return false;
  out->dirA = {feature.longitude, feature.polar};
  out->dirB = {winner.longitude, winner.polar};
  out->score = score;
  out->distance = distances_[best];
  return true;
}

bool PanoMatcher::MatchNodePair(PanoNode& existing, PanoNode& added) {
  // A scripted matcher replaces the whole process, including the creation of the link.
  if (pairMatcher_) return pairMatcher_(existing, added);
  candidates_.clear();
  const bool lidar = existing.Lidar();
  MatchCandidate c;
  for (const PanoFeature* f : existing.Features().Features()) {
    if (!f->query) continue;
    added.Features().FindCandidates(*f, keypoints_, lidar);
    // c is reused between features; its score is read only after a successful match has filled it.
    if (BestDescriptorMatch(*f, keypoints_, false, &c) && c.score < kCandidateScoreLimit) candidates_.push_back(c);
  }
  // Returns before a match is created, so there is nothing to undo in the list or the nodes.
  if (candidates_.size() < kMinCandidates) return false;
  return AnalyzeNodePair(existing, added);
}

bool PanoMatcher::AnalyzeNodePair(PanoNode& a, PanoNode& b) {
  // The match joins the list before its pose is known, because the search works on it in place.
  // The analysis called below takes it out again if it is rejected.
  PanoMatch& match = *matches_->Add(&a, &b);
  match.has_line_frames = a.line_frames && b.line_frames;
  SortByScore(candidates_);
  ThinCandidates(candidates_, a.Lidar(), &kept_);
  for (const MatchCandidate& c : kept_) match.AddPair(c.dirA, c.dirB);
  match.line_verified = 0;
  return a.Lidar() ? AnalyzeLidarLink(match) : AnalyzeImageLink(match);
}

bool PanoMatcher::AnalyzeLidarLink(PanoMatch& match) {
  match.search_c.Run(true);
  if (!AcceptsLidarLink(match.InlierScore(kInlierTolerance))) {
    // This destroys the match, so the reference must not be used afterwards.
    matches_->Remove(&match);
    return false;
  }
  FinishLidarLink(match);
  return true;
}

void PanoMatcher::FinishLidarLink(PanoMatch& match) {
  PanoLinkParams& p = match.params;
  // The polar angle, counted from straight up, at which a floor point one spacing away appears
  // from the other node's camera height. A spacing equal to the height gives three quarters of pi,
  // 45 degrees below the horizon. Needs the spacing from a finished search.
  p.icon_y0 = kPi - std::atan2(p.spacing, match.NodeB()->EstimateCameraHeight());
  p.icon_y1 = kPi - std::atan2(p.spacing, match.NodeA()->EstimateCameraHeight());
  match.FinalizeLink();
  match.UpdateReliability(kInlierTolerance);
}

bool PanoMatcher::AnalyzeImageLink(PanoMatch& match) {
  // Counted before the searches, so both acceptance tests measure against the pairs the link
  // started with.
  const size_t n = match.Pairs().size();
  match.search_a.Run(true);
  const double s = match.InlierScore(kInlierTolerance);
  if (!AcceptsImageLink(s, n)) {
    matches_->Remove(&match);
    return false;
  }
  if (match.has_line_frames && match.NodeA()->corner_line_count > 1 && match.NodeB()->corner_line_count > 1) {
    // The second search starts from the restored pairs, not from what the first one left.
    match.RestorePairs();
    match.search_b.Run();
    const double s2 = match.InlierScore(kInlierTolerance);
    if (AcceptsImageLink(s2, n)) {
      match.RelevelNodeLines();
      // A second search that beats the first score may be levelled by any amount; otherwise the
      // levelled pose must stay within 0.02. Failing here does not remove the link, it only sends
      // it down the unverified path.
      const double limit = s2 > s ? std::numeric_limits<double>::max() : 0.02;
      if (VerifyByLineFrames(match, limit)) match.line_verified = 1;
    }
  }
  // The line-verified room was written by its check.
  if (!match.line_verified) BuildUnverifiedRoom(match);
  // The cached link axes follow the found pose (placement checks them).
  match.FinalizeLink();
  return true;
}

bool PanoMatcher::VerifyByLineFrames(PanoMatch& match, double limit) {
  if (!manhattan_.VerifyLink(match, limit)) return false;
  if (manhattan_.WriteModels(linkModels_)) return true;
  // A manual link can arrive with the mark still set from an earlier solve.
  match.line_verified = 0;
  return false;
}

void PanoMatcher::BuildUnverifiedRoom(PanoMatch& match) {
  GuidedRematch(match);
  BuildLinkRoom(roomBuilder_, match);
}

void PanoMatcher::AnalyzeManualMatch(PanoMatch& match) {
  // A link whose pairs have all been moved to the removed list is still solved.
  if (match.Pairs().empty() && match.Removed().empty()) return;
  if (match.NodeA()->Lidar()) {
    match.search_c.Run(false);
    FinishLidarLink(match);
    return;
  }
  match.search_a.Run(false);
  bool verified = false;
  if (match.line_verified) {
    // The axis pairing of this very link, from its own levelled pairs.
    match.RotateLevelledPairs();
    match.RelevelNodeLines();
    verified = VerifyByLineFrames(match, std::numeric_limits<double>::max());
  }
  // Also catches a formerly verified link whose line check no longer holds.
  if (!verified) BuildUnverifiedRoom(match);
  match.FinalizeLink();
}

void PanoMatcher::GuidedRematch(PanoMatch& match) {
  guided_.clear();
  guided_.reserve(kGuidedReserve);
  const PanoNode& b = *match.NodeB();
  const int width = b.WorkingWidth(), height = b.WorkingHeight();
  if (width > 0 && height > 0) {
    // Cells are 8 pixels wide, rounded up: width 1000 gives 125 columns, 1001 gives 126.
    visited_.Reset((height - 1) / 8 + 1, (width - 1) / 8 + 1);
    MatchCandidate c;
    for (const PanoFeature* f : match.NodeA()->Features().Features()) {
      EpipolarCandidates(*f, match);
      if (!BestDescriptorMatch(*f, keypoints_, true, &c)) continue;
      if (!(c.score < kCandidateScoreLimit && c.distance < kGuidedDistanceLimit)) continue;
      PanoLinkPair pair(&match.params, match.NodeA(), match.NodeB(), c.dirA, c.dirB);
      // The cells follow the curve only roughly, so the exact residual decides whether the point
      // fits the link.
      if (ResidualInLink(pair) < kLinkPointResidual) guided_.push_back(c);
    }
  }
  MergeGuidedPairs(match);
}

void PanoMatcher::MergeGuidedPairs(PanoMatch& match) {
  SortByScore(guided_);
  // Overwrites the thinned candidates; by now they have been copied into the match as pairs.
  ThinOnce(guided_, kGuidedThinning, &kept_);
  for (const auto& pair : match.Pairs()) {
    if (!(ResidualInLink(*pair) < kLinkPointResidual)) continue;
    MatchCandidate c;
    c.dirA = pair->dir[0];
    c.dirB = pair->dir[1];
    c.score = kCandidateScoreLimit;
    c.distance = kGuidedDistanceLimit;
    // The link's own pairs come after the guided ones and only fill gaps between them. The spacing
    // test reads directions alone, so the limit values set above do not affect it.
    if (!NearKept(c, kept_, kGuidedThinning)) kept_.push_back(c);
  }
  for (const MatchCandidate& c : kept_) match.AddLinkPoint(c.dirA, c.dirB);
}

void PanoMatcher::VisitCell(int column, int row) {
  uint8_t& seen = visited_.At(row, column);
  if (seen) return;
  seen = 1;
  cells_.push_back({static_cast<uint16_t>(column), static_cast<uint16_t>(row)});
}

// Walks a point outward along the feature's ray and follows where it appears in B, marking the
// cells passed. Expects visited_ to be sized for B and all zero, as GuidedRematch leaves it.
void PanoMatcher::EpipolarCandidates(const PanoFeature& feature, PanoMatch& match) {
  keypoints_.clear();
  cells_.clear();
  const PanoNode& b = *match.NodeB();
  const int width = b.WorkingWidth();
  const int columns = visited_.Columns(), rows = visited_.Rows();
  if (width <= 0 || columns <= 0 || rows <= 0) return;
  const PanoLinkParams& p = match.params;
  const double s = std::sin(feature.polar);
  const Vec3 unit(std::cos(feature.longitude) * s, std::sin(feature.longitude) * s, std::cos(feature.polar));
  const Vec3 d = RotateYThenXNeg(RotateZ(unit, p.rot_0), p.tilt_x0, p.tilt_y0);
  const double cell = 8.0 / width * kTwoPi;
  double g = 0.25, h = 0.1;
  Point2 previous;
  for (int sample = 0; g < 1000 && sample < kMaxEpipolarSamples; ++sample) {
    // In the link frame A sits at the origin and B at 2 on the x axis, so this is the point at
    // distance g as seen from B.
    const Vec3 ray(g * d.x - 2, g * d.y, g * d.z);
    const Vec3 q = RotateZNeg(RotateXThenYNeg(ray, p.tilt_x1, p.tilt_y0_neg), p.rot_1);
    Point2 here{std::atan2(q.y, q.x), std::atan2(std::sqrt(q.x * q.x + q.y * q.y), q.z)};
    if (sample > 0) {
      // Unwraps the longitude across the seam: from 3.1 to -3.1 becomes a step of about 0.083 to
      // 3.183, not a jump of -6.2 through the whole image.
      here.x = previous.x + WrapToPi(here.x - previous.x);
      const double dl = here.x - previous.x, dp = here.y - previous.y;
      const double m = std::max(std::fabs(dl), std::fabs(dp));
      // A walk that no longer moves (or left the numbers) ends.
      if (!(m > 0) || !std::isfinite(m)) break;
      // Aims the next step at about four cells: a move of two cells doubles h, one of eight halves
      // it.
      h *= 4 * cell / m;
      if (!(h > 0) || !std::isfinite(h)) break;
      const bool sideways = std::fabs(dp) < std::fabs(dl);
      // Six points at fifths of the step lie about 0.8 cells apart at the intended length, so the
      // walk does not jump over cells.
      for (int e = 0; e <= 5; ++e) {
        const Point2 at{previous.x + e * 0.2 * dl, previous.y + e * 0.2 * dp};
        const PixelPosition px = b.DirectionToPixel(at);
        const int column = std::min(std::max(px.column >> 3, 0), columns - 1);
        const int row = std::min(std::max(px.row >> 3, 0), rows - 1);
        VisitCell(column, row);
        // Widens the band across the direction of travel. Rows end at the poles, while columns
        // wrap round the full turn.
        if (sideways) {
          if (row > 0) VisitCell(column, row - 1);
          if (row + 1 < rows) VisitCell(column, row + 1);
        } else {
          VisitCell((column + columns - 1) % columns, row);
          VisitCell((column + 1) % columns, row);
        }
      }
    }
    previous = here;
    g += h;
  }
  ContrastTolerances t = b.Features().Tolerances();
  t.x *= 3;
  t.y *= 3;
  t.xy *= 3;
  for (const GridCell& c : cells_) {
    b.Features().CollectNear(c.column, c.row, feature, t, keypoints_);
    // Clears just the marks this feature set, which leaves the grid zero for the next one without
    // a full reset.
    visited_.At(c.row, c.column) = 0;
  }
}

}  // namespace tessaro
