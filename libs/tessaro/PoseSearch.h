// The three relative pose searches of a link, one coarse-to-fine grid search
// each: a level scores every cell of a grid around the centre (the first
// level) or around the kept candidates of the level before, keeps the best
// few, and the next level looks at their neighbours on a grid twice as fine,
// with a residual cap that shrinks with the grid. No random sampling: the
// result depends only on the pairs.
//
//   PoseSearchA: p0 = rot_1 - rot_0, p1 = rot_0 + rot_1, p2 = tilt_y0,
//                p3 = tilt_x1 - tilt_x0, p4 = tilt_x0 + tilt_x1, scored by the
//                epipolar residual.
//   PoseSearchB: p0 = yaw_b - yaw_a (from a list of yaws the nodes' line
//                directions allow), p1 = yaw_a + yaw_b, p2 = pitch, on the
//                line-levelled pair vectors.
//   PoseSearchC: as A with p5 = sqrt(spacing), scored by the depth residual.
//
// Candidates live in the match list's block arena; applying the best one
// ends a pass, deletes the levels and rewinds the arena.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_set>
#include <vector>

namespace tessaro {

class LinkBlockArena;
class PanoMatch;

// One grid parameter.
struct SearchRange {
  double min = 0, max = 0;
  int32_t cells = 0;  // grid cells over [min, max]; 0 after a reset
  int32_t half = 0;   // half-width of the neighbourhood in cells
  double step = 0, inv_step = 0;

  // n > 0: the first call makes 2 * ((n + 1) / 2) cells, later ones
  // multiply the cells by n.
  void Subdivide(int n);
};

template <int N>
struct SearchCandidate {
  double p[N];
  double score;
  uint8_t active;
};

template <int N>
struct SearchLevel {
  LinkBlockArena* arena = nullptr;
  int32_t number = 0;
  std::vector<SearchCandidate<N>*> candidates;
  int32_t active = 0;
  double best_score = -1;
  SearchCandidate<N>* best = nullptr;

  // The n candidates with the lowest scores stay active, the others not.
  void Keep(int n);
};

// The ranges, first-level subdivisions and kept counts of one pass.
template <int N>
struct SearchPass {
  double min[N];
  double max[N];
  int first[N];           // first-level subdivisions (0: not a grid range)
  const int* kept;        // candidates kept per level, level 1 onwards
  int keptCount;
};

template <int N>
class GridPoseSearch {
public:
  using Candidate = SearchCandidate<N>;
  using Level = SearchLevel<N>;

  GridPoseSearch(PanoMatch* owner, LinkBlockArena* arena) : owner_(owner), arena_(arena) {}
  virtual ~GridPoseSearch();
  GridPoseSearch(const GridPoseSearch&) = delete;
  GridPoseSearch& operator=(const GridPoseSearch&) = delete;

  // Resets the counter and the ranges, sets them, subdivides by the first
  // numbers and builds level 1.
  void BeginPass(const SearchPass<N>& pass);
  // Keep (n) on the newest level, Subdivide by 2, NewLevel.
  void NextLevel(int n);
  // The whole pass: BeginPass, NextLevel per kept entry, ApplyBest; a pass
  // that found no candidate leaves the link's values as they were.
  void RunPass(const SearchPass<N>& pass);

  // One more level of subdivision per range with n[i] > 0.
  void Subdivide(const int n[N]);
  // Builds the level numbered by the counter from the level before it (or
  // from the centre of the ranges) and finds its best candidate.
  void NewLevel();
  // Adds the unvisited cells around `centre` to the level, each scored at
  // once under cap. False when the arena has no room left.
  bool ExpandCentre(Level& level, const double centre[N], double cap);
  // Applies the newest level's best candidate, scores it with the cap
  // 10000, records it in the link's best_ values, then deletes every level
  // and rewinds the arena.
  void ApplyBest();
  // Residual cap of a level on the current grid.
  virtual double LevelCap() const = 0;

  const std::vector<std::unique_ptr<Level>>& Levels() const { return levels_; }
  const SearchRange& Range(int i) const { return ranges_[i]; }
  int32_t LevelCounter() const { return counter_; }

protected:
  // Makes the next candidate recompute the yawed vectors.
  virtual void ForgetYaws() = 0;
  // Writes the values into the link; always: recompute the yawed vectors
  // even when the yaws did not change.
  virtual void Place(const double p[N], bool always) = 0;
  // Scores the pairs under cap (the residual cap is its square); the sum.
  virtual double ScoreNow(double cap) = 0;
  // Copies the applied values into the link's best_ fields.
  virtual void Record(const double p[N]) = 0;

  // With a yaw list, p0 takes its entries instead of grid cells.
  const std::vector<double>* listed_ = nullptr;
  PanoMatch* owner_;

private:
  LinkBlockArena* arena_;
  std::vector<std::unique_ptr<Level>> levels_;
  SearchRange ranges_[N];
  int32_t counter_ = 0;
  std::unordered_set<uint64_t> visited_;
};

// Cell key of a candidate: g(k0) + 2 (g(k1) + 2 (...)), g the shared mixer.
uint64_t SearchCellKey(const int64_t* cells, int count);

class PoseSearchA : public GridPoseSearch<5> {
public:
  PoseSearchA(PanoMatch* owner, LinkBlockArena* arena) : GridPoseSearch(owner, arena) {}
  // First pass; with refine, the outliers set aside and a narrower pass.
  void Run(bool refine);
  double LevelCap() const override;
  SearchPass<5> FirstPass() const;
  SearchPass<5> RefinePass() const;

protected:
  void ForgetYaws() override;
  void Place(const double p[5], bool always) override;
  double ScoreNow(double cap) override;
  void Record(const double p[5]) override;
};

class PoseSearchB : public GridPoseSearch<3> {
public:
  PoseSearchB(PanoMatch* owner, LinkBlockArena* arena) : GridPoseSearch(owner, arena) { listed_ = &yaws_; }
  // Yaw list from the line directions, first pass, outliers, refine pass.
  void Run();
  double LevelCap() const override;
  // The eight relative yaws the two nodes' principal directions allow.
  void BuildYawList();
  SearchPass<3> FirstPass() const;
  // Also replaces the yaw list by the found relative yaw.
  SearchPass<3> RefinePass();
  const std::vector<double>& YawList() const { return yaws_; }

protected:
  void ForgetYaws() override;
  void Place(const double p[3], bool always) override;
  double ScoreNow(double cap) override;
  void Record(const double p[3]) override;

private:
  std::vector<double> yaws_;
};

class PoseSearchC : public GridPoseSearch<6> {
public:
  PoseSearchC(PanoMatch* owner, LinkBlockArena* arena) : GridPoseSearch(owner, arena) {}
  void Run(bool refine);
  double LevelCap() const override;
  SearchPass<6> FirstPass() const;
  SearchPass<6> RefinePass() const;

protected:
  void ForgetYaws() override;
  void Place(const double p[6], bool always) override;
  double ScoreNow(double cap) override;
  void Record(const double p[6]) override;
};

}  // namespace tessaro
