/*
 * Searches a link's relative pose by scoring grids of parameter values, each level with half the
 * step of the one before. RunPass drives it: BeginPass builds the first level, NextLevel prunes
 * the newest one and expands the survivors, and ApplyBest writes the winner into the link. The
 * three searches differ in their ranges and in the virtual methods the engine calls. Candidates
 * are tried in the owner's own link parameters, so Place must come directly before ScoreNow.
 */
#include "libs/tessaro/PoseSearch.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

#include "libs/tessaro/LinkBlockArena.h"
#include "libs/tessaro/PanoMatch.h"
#include "libs/tessaro/PanoNode.h"
#include "stitch/core/KeyValueArray.h"
#include "stitch/core/Ranhash.h"

namespace tessaro {

namespace {

constexpr double kPiOver32 = 0.09817477042468103;
constexpr double kPiOver16 = 0.19634954084936207;
constexpr double kPiOver4 = 0.7853981633974483;
// p0 of the first centre of PoseSearchB: every entry of the yaw list.
constexpr double kAllYaws = 100001.0;
constexpr double kApplyCap = 10000;

constexpr int kKeptFirst[] = {64, 64, 32, 16, 16, 16, 8, 8, 8};
constexpr int kKeptRefineA[] = {16, 16, 8, 8, 8};
constexpr int kKeptRefineC[] = {16, 8, 8, 8, 8};
constexpr int kKeptFirstB[] = {256, 256, 128, 64, 64, 64, 32, 32, 32, 32, 32};
constexpr int kKeptRefineB[] = {64, 64, 32, 32, 32};

double Clamp(double v, double lo, double hi) { return std::min(std::max(v, lo), hi); }

// Grid cell of value v, or false when it has none (not finite or too far).
bool CentreCell(const SearchRange& r, double v, int64_t* cell) {
  const double t = std::trunc((v - r.min) * r.inv_step + 0.5);
  // The negated test also rejects NaN, and the bound keeps the cast to int64_t defined.
  if (!(std::fabs(t) < 1e9)) return false;
  *cell = static_cast<int64_t>(t);
  return true;
}

// Link angles of A and C from their first five values.
struct LinkAngles {
  double rot_0, rot_1, tilt_y0, tilt_x0, tilt_x1;
};
// Undoes the difference and sum parameters: p0 = 0.2 and p1 = 1.0 give rot_0 = 0.4 and rot_1 =
// 0.6.
LinkAngles AnglesOf(const double* p) {
  return {(p[1] - p[0]) / 2, (p[0] + p[1]) / 2, p[2], (p[4] - p[3]) / 2, (p[3] + p[4]) / 2};
}

// Writes A's or C's angles into the link, turning the pairs when a yaw
// changed (or always).
void PlaceAngles(PanoMatch& m, const double* p, bool always) {
  const LinkAngles a = AnglesOf(p);
  PanoLinkParams& q = m.params;
  // The yaws come from the outermost parameters of the loop in ExpandCentre, so runs of candidates
  // that differ only in tilt skip RotatePairs.
  if (always || std::fabs(a.rot_0 - q.rot_0.angle) + std::fabs(a.rot_1 - q.rot_1.angle) > 1e-9) {
    q.rot_0 = AngleSinCos(a.rot_0);
    q.rot_1 = AngleSinCos(a.rot_1);
    m.RotatePairs();
  }
  q.SetTiltY(a.tilt_y0);
  q.tilt_x0 = AngleSinCos(a.tilt_x0);
  q.tilt_x1 = AngleSinCos(a.tilt_x1);
}

void RecordAngles(PanoMatch& m, const double* p) {
  const LinkAngles a = AnglesOf(p);
  PanoLinkParams& q = m.params;
  q.UpdateZenithDirection(0);
  q.UpdateZenithDirection(1);
  q.best_rot_0 = a.rot_0;
  q.best_rot_1 = a.rot_1;
  q.best_tilt_x0 = a.tilt_x0;
  q.best_tilt_x1 = a.tilt_x1;
  q.best_tilt_y0 = a.tilt_y0;
}

// The refine ranges of A and C around the link's best angles.
template <int N>
void RefineAngles(const PanoLinkParams& q, SearchPass<N>* pass) {
  // The best angles go back into differences and sums. Four cells per range make the first level
  // try the centre and half the width to either side, 3^5 = 243 angle sets.
  const double centre[5] = {q.best_rot_1 - q.best_rot_0, q.best_rot_0 + q.best_rot_1, q.best_tilt_y0,
                            q.best_tilt_x1 - q.best_tilt_x0, q.best_tilt_x0 + q.best_tilt_x1};
  const double width[5] = {kPiOver32, kPiOver4, kPiOver32, kPiOver16, kPiOver4};
  for (int i = 0; i < 5; ++i) {
    pass->min[i] = centre[i] - width[i];
    pass->max[i] = centre[i] + width[i];
    pass->first[i] = 4;
  }
}

// Subdivisions 16, 8, 8, 8, 2 yield 15, 7, 7, 7 and 1 values, because ExpandCentre leaves out both
// ends of a range: 5145 angle sets on the first level. The tilt sum starts at 0 alone and spreads
// on later levels.
template <int N>
void FirstAngles(SearchPass<N>* pass) {
  const double lo[5] = {-kPi, -2 * kPi, -kPi / 4, -kPi / 2, -kPi / 2};
  const int first[5] = {16, 8, 8, 8, 2};
  for (int i = 0; i < 5; ++i) {
    pass->min[i] = lo[i];
    pass->max[i] = -lo[i];
    pass->first[i] = first[i];
  }
}

template <int N, size_t K>
void SetKept(SearchPass<N>* pass, const int (&kept)[K]) {
  pass->kept = kept;
  pass->keptCount = static_cast<int>(K);
}

}  // namespace

// Sets the grid and the reach of a neighbourhood. A first n = 16 gives half 8 and 16 cells; a
// later n = 2 gives half 2 and 32 cells, so the step halves and old cell k becomes cell 2k. n = 0
// leaves the range alone, as a listed p0 needs.
void SearchRange::Subdivide(int n) {
  if (n <= 0) return;
  if (cells == 0) {
    half = (n + 1) / 2;
    cells = 2 * half;
  } else {
    half = n;
    cells *= n;
  }
  step = (max - min) / cells;
  inv_step = 1 / step;
}

template <int N>
void SearchLevel<N>::Keep(int n) {
  const int count = static_cast<int>(candidates.size());
  if (n >= count) {
    active = count;
    return;
  }
  KeyValueArray order;
  if (n < 0 || !order.Init(count)) return;
  for (int i = 0; i < count; ++i) {
    const double s = candidates[static_cast<size_t>(i)]->score;
    // Non-finite scores become the largest double, so they rank last and NaN never enters a
    // comparison.
    order.Set(i, std::isfinite(s) ? s : std::numeric_limits<double>::max(), i);
  }
  if (n > 0) order.SelectNth(n - 1);
  for (int i = n; i < count; ++i) candidates[static_cast<size_t>(order.Value(i))]->active = 0;
  active = n;
}

uint64_t SearchCellKey(const int64_t* cells, int count) {
  uint64_t key = 0;
  for (int i = count - 1; i >= 0; --i) key = Ranhash(static_cast<uint64_t>(cells[i])) + 2 * key;
  return key;
}

template <int N>
GridPoseSearch<N>::~GridPoseSearch() = default;

template <int N>
void GridPoseSearch<N>::Subdivide(const int n[N]) {
  for (int i = 0; i < N; ++i) ranges_[i].Subdivide(n[i]);
  // The counter numbers the level NewLevel builds next, and NewLevel looks for its parent under
  // counter_ - 1.
  ++counter_;
}

// A centre without a cell is skipped and still returns true; false makes NewLevel stop expanding.
template <int N>
bool GridPoseSearch<N>::ExpandCentre(Level& level, const double centre[N], double cap) {
  // Cells of the centre; for a listed p0 its index in the list.
  int64_t centreCell[N];
  int first = 0;
  int64_t lo[N], hi[N];
  if (listed_) {
    const std::vector<double>& list = *listed_;
    if (list.empty() || !std::isfinite(centre[0])) return true;
    first = 1;
    if (centre[0] > 100000) {
      lo[0] = 0, hi[0] = static_cast<int64_t>(list.size()) - 1;
    } else {
      int64_t at = 0;
      for (size_t j = 0; j < list.size(); ++j) {
        if (std::fabs(list[j] - centre[0]) <= 1e-9) {
          at = static_cast<int64_t>(j);
          break;
        }
      }
      lo[0] = hi[0] = at;
    }
  }
  for (int i = first; i < N; ++i) {
    if (!CentreCell(ranges_[i], centre[i], &centreCell[i])) return true;
    // The window spans 2 * half - 1 cells. With half 8 and the centre at cell 8 it is 1 to 15;
    // with half 2 it is the centre and one neighbour on each side.
    lo[i] = centreCell[i] + 1 - ranges_[i].half;
    hi[i] = centreCell[i] + ranges_[i].half - 1;
  }
  // Odometer over the cells, p0 outermost.
  int64_t k[N];
  for (int i = 0; i < N; ++i) k[i] = lo[i];
  for (;;) {
    const uint64_t key = SearchCellKey(k, N);
    // Windows overlap: parents at cells 2 and 3 become 4 and 6 on the finer grid, and both reach
    // cell 5. The set lets it be scored once.
    if (visited_.insert(key).second) {
      void* memory = arena_ ? arena_->Allocate(static_cast<int>(sizeof(Candidate))) : nullptr;
      if (!memory) return false;
      Candidate* c = new (memory) Candidate();
      for (int i = 0; i < N; ++i) {
        c->p[i] = (listed_ && i == 0) ? (*listed_)[static_cast<size_t>(k[0])]
                                      : static_cast<double>(k[i]) * ranges_[i].step + ranges_[i].min;
      }
      c->active = 1;
      Place(c->p, false);
      c->score = ScoreNow(cap);
      level.candidates.push_back(c);
      ++level.active;
    }
    int i = N - 1;
    while (i >= 0 && k[i] == hi[i]) {
      k[i] = lo[i];
      --i;
    }
    if (i < 0) break;
    ++k[i];
  }
  return true;
}

template <int N>
void GridPoseSearch<N>::NewLevel() {
  // Derived from the current steps, so Subdivide must have run. In search A twice the first yaw
  // step, 0.785, is clamped to 0.7; the next levels get 0.393, 0.196 and 0.098, and from the fifth
  // on the floor 0.06 holds.
  const double cap = LevelCap();
  ForgetYaws();
  // Cell numbers refer to the current step, so keys of the level before would match wrong cells.
  visited_.clear();
  Level* parent = nullptr;
  for (const auto& l : levels_) {
    if (l->number == counter_ - 1) parent = l.get();
  }
  auto level = std::make_unique<Level>();
  level->arena = arena_;
  level->number = counter_;
  size_t cells = 1;
  for (int i = 0; i < N; ++i) {
    if (listed_ && i == 0) continue;
    cells *= static_cast<size_t>(std::max(2 * ranges_[i].half - 1, 1));
  }
  if (parent) {
    level->candidates.reserve(cells * static_cast<size_t>(std::max(parent->active, 0)));
  } else {
    level->candidates.reserve(cells * (listed_ ? std::max<size_t>(listed_->size(), 1) : 1));
  }
  Level& now = *level;
  levels_.push_back(std::move(level));
  if (parent) {
    for (Candidate* c : parent->candidates) {
      if (c->active && !ExpandCentre(now, c->p, cap)) break;
    }
  } else {
    double centre[N];
    for (int i = 0; i < N; ++i) centre[i] = (ranges_[i].min + ranges_[i].max) / 2;
    if (listed_) centre[0] = kAllYaws;
    ExpandCentre(now, centre, cap);
  }
  for (Candidate* c : now.candidates) {
    // On equal scores the earlier candidate wins. Best stays null when no score is finite.
    if (std::isfinite(c->score) && (!now.best || c->score < now.best->score)) now.best = c;
  }
  if (now.best) now.best_score = now.best->score;
}

template <int N>
void GridPoseSearch<N>::ApplyBest() {
  Candidate* best = levels_.empty() ? nullptr : levels_.back()->best;
  if (best) {
    // The link still holds the last candidate scored, so the winner is placed again, with its
    // yawed vectors recomputed.
    Place(best->p, true);
    Record(best->p);
    ScoreNow(kApplyCap);
  }
  levels_.clear();
  visited_.clear();
  if (arena_) arena_->Rewind();
}

template <int N>
void GridPoseSearch<N>::BeginPass(const SearchPass<N>& pass) {
  counter_ = 0;
  levels_.clear();
  for (int i = 0; i < N; ++i) {
    ranges_[i] = SearchRange();
    ranges_[i].min = pass.min[i];
    ranges_[i].max = pass.max[i];
  }
  Subdivide(pass.first);
  NewLevel();
}

template <int N>
void GridPoseSearch<N>::NextLevel(int n) {
  if (levels_.empty()) return;
  levels_.back()->Keep(n);
  int two[N];
  for (int i = 0; i < N; ++i) two[i] = (listed_ && i == 0) ? 0 : 2;
  Subdivide(two);
  NewLevel();
}

template <int N>
void GridPoseSearch<N>::RunPass(const SearchPass<N>& pass) {
  // Scoring writes each candidate into the link, so the old values must be saved to be put back
  // when nothing is found.
  const PanoLinkParams before = owner_->params;
  BeginPass(pass);
  for (int i = 0; i < pass.keptCount; ++i) NextLevel(pass.kept[i]);
  const bool found = !levels_.empty() && levels_.back()->best;
  ApplyBest();
  // Ranges without a single cell (not finite): the link stays as it was.
  if (!found) owner_->params = before;
}

template class GridPoseSearch<3>;
template class GridPoseSearch<5>;
template class GridPoseSearch<6>;
template struct SearchLevel<3>;
template struct SearchLevel<5>;
template struct SearchLevel<6>;

// PoseSearchA: the five link angles against the epipolar residual.

double PoseSearchA::LevelCap() const { return Clamp(2 * std::max(Range(0).step, Range(2).step), 0.06, 0.7); }

// Yaws of the first pass stay within 1.5 pi, about 4.71, so -10 makes the next Place see a change
// and rotate the pairs.
void PoseSearchA::ForgetYaws() {
  owner_->params.rot_0 = AngleSinCos(-10);
  owner_->params.rot_1 = AngleSinCos(-10);
}

void PoseSearchA::Place(const double p[5], bool always) { PlaceAngles(*owner_, p, always); }

double PoseSearchA::ScoreNow(double cap) {
  owner_->ScorePairsEpipolar(cap);
  return owner_->score_sum;
}

void PoseSearchA::Record(const double p[5]) { RecordAngles(*owner_, p); }

SearchPass<5> PoseSearchA::FirstPass() const {
  SearchPass<5> pass;
  FirstAngles(&pass);
  SetKept(&pass, kKeptFirst);
  return pass;
}

SearchPass<5> PoseSearchA::RefinePass() const {
  SearchPass<5> pass;
  RefineAngles(owner_->params, &pass);
  SetKept(&pass, kKeptRefineA);
  return pass;
}

// The refine pass centres on the best_ values Record stored in the first pass, so the order of the
// two is fixed.
void PoseSearchA::Run(bool refine) {
  if (owner_->Pairs().empty()) return;
  RunPass(FirstPass());
  if (!refine) return;
  owner_->RemoveOutliers(0.06);
  RunPass(RefinePass());
}

// PoseSearchC: the link angles and sqrt(spacing) against the depth residual.

double PoseSearchC::LevelCap() const { return Clamp(2 * std::max(Range(0).step, Range(2).step), 0.0245, 0.7); }

void PoseSearchC::ForgetYaws() {
  owner_->params.rot_0 = AngleSinCos(-10);
  owner_->params.rot_1 = AngleSinCos(-10);
}

void PoseSearchC::Place(const double p[6], bool always) {
  PlaceAngles(*owner_, p, always);
  // The search steps the square root; squaring keeps the spacing non-negative even when a refine
  // range reaches below 0.
  owner_->params.spacing = p[5] * p[5];
}

double PoseSearchC::ScoreNow(double cap) {
  owner_->ScorePairsDepth(cap);
  return owner_->score_sum;
}

void PoseSearchC::Record(const double p[6]) {
  RecordAngles(*owner_, p);
  owner_->params.mode = 2;
  owner_->params.best_spacing = p[5] * p[5];
}

SearchPass<6> PoseSearchC::FirstPass() const {
  SearchPass<6> pass;
  FirstAngles(&pass);
  // Ten cells of 0.5 leave the roots 0.5 to 4.5, so spacings 0.25 to 20.25 are tried first. Nine
  // values times 5145 angle sets make up to 46305 candidates.
  pass.min[5] = 0;
  pass.max[5] = 5;
  pass.first[5] = 10;
  SetKept(&pass, kKeptFirst);
  return pass;
}

SearchPass<6> PoseSearchC::RefinePass() const {
  SearchPass<6> pass;
  RefineAngles(owner_->params, &pass);
  const double root = std::sqrt(owner_->params.best_spacing);
  pass.min[5] = root - 0.15;
  pass.max[5] = root + 0.15;
  pass.first[5] = 4;
  SetKept(&pass, kKeptRefineC);
  return pass;
}

void PoseSearchC::Run(bool refine) {
  if (owner_->Pairs().empty()) return;
  RunPass(FirstPass());
  if (!refine) return;
  owner_->RemoveOutliers(0.0245);
  RunPass(RefinePass());
}

// PoseSearchB: relative yaw, yaw sum and pitch of the line-levelled model.

double PoseSearchB::LevelCap() const { return Clamp(2 * Range(2).step, 0.06, 0.7); }

void PoseSearchB::ForgetYaws() {
  owner_->params.yaw_a = AngleSinCos(-10);
  owner_->params.yaw_b = AngleSinCos(-10);
}

void PoseSearchB::Place(const double p[3], bool always) {
  PanoLinkParams& q = owner_->params;
  const double yawA = (p[1] - p[0]) / 2, yawB = (p[0] + p[1]) / 2;
  if (always || std::fabs(yawA - q.yaw_a.angle) + std::fabs(yawB - q.yaw_b.angle) > 1e-9) {
    q.yaw_a = AngleSinCos(yawA);
    q.yaw_b = AngleSinCos(yawB);
    owner_->RotateLevelledPairs();
  }
  q.pitch = AngleSinCos(p[2]);
}

double PoseSearchB::ScoreNow(double cap) {
  owner_->ScoreLevelledPairs(cap);
  return owner_->score_sum;
}

void PoseSearchB::Record(const double p[3]) {
  PanoLinkParams& q = owner_->params;
  q.best_yaw_a = (p[1] - p[0]) / 2;
  q.best_yaw_b = (p[0] + p[1]) / 2;
  q.best_pitch = p[2];
}

// Pairs entries 1 and 2 of both nodes and lists each difference twice, as it is and half a turn
// on: 0.5 and 0.2 give 0.3 and, wrapped, about -2.84.
void PoseSearchB::BuildYawList() {
  const LineDirection* a = owner_->NodeA()->line_directions[1];
  const LineDirection* b = owner_->NodeB()->line_directions[1];
  yaws_.clear();
  for (int i = 1; i <= 2; ++i) {
    for (int j = 1; j <= 2; ++j) {
      const double d = a[i].direction.x - b[j].direction.x;
      yaws_.push_back(WrapToPi(d));
      yaws_.push_back(WrapToPi(d + kPi));
    }
  }
}

SearchPass<3> PoseSearchB::FirstPass() const {
  SearchPass<3> pass;
  // p0 comes from the yaw list, so its range is a placeholder and 0 keeps Subdivide off it. The
  // first level tries 8 yaws x 15 sums x 31 pitches = 3720 candidates.
  pass.min[0] = pass.max[0] = 0;
  pass.first[0] = 0;
  pass.min[1] = -2 * kPi, pass.max[1] = 2 * kPi, pass.first[1] = 16;
  pass.min[2] = -kPi / 2, pass.max[2] = kPi / 2, pass.first[2] = 32;
  SetKept(&pass, kKeptFirstB);
  return pass;
}

SearchPass<3> PoseSearchB::RefinePass() {
  const PanoLinkParams& q = owner_->params;
  // From here p0 is fixed to the yaw found; only the sum and the pitch are still refined.
  // BuildYawList must run again before another first pass.
  yaws_.assign(1, q.best_yaw_b - q.best_yaw_a);
  SearchPass<3> pass;
  pass.min[0] = pass.max[0] = 0;
  pass.first[0] = 0;
  pass.min[1] = q.best_yaw_a + q.best_yaw_b - kPiOver4;
  pass.max[1] = q.best_yaw_a + q.best_yaw_b + kPiOver4;
  pass.first[1] = 4;
  pass.min[2] = q.best_pitch - kPiOver32;
  pass.max[2] = q.best_pitch + kPiOver32;
  pass.first[2] = 4;
  SetKept(&pass, kKeptRefineB);
  return pass;
}

void PoseSearchB::Run() {
  if (owner_->Pairs().empty()) return;
  // Must precede the first pass: with an empty list ExpandCentre adds no candidate.
  BuildYawList();
  RunPass(FirstPass());
  owner_->RemoveOutliers(0.06);
  RunPass(RefinePass());
}

}  // namespace tessaro
