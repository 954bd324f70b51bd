// The library's one manager: the panorama nodes in the order they came, the
// links between them, the matching engine, and the placement of every node
// from the link graph.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "libs/tessaro/PanoMatchList.h"
#include "libs/tessaro/PanoMatcher.h"
#include "libs/tessaro/PanoNode.h"
#include "libs/tessaro/TessaroSettings.h"

namespace tessaro {

// A node's saved place in the tour, as a restore hands it back.
struct NodeLocation {
  double position_x = 0, position_y = 0, position_z = 0;
  double vertex_x = 0, vertex_y = 0, direction = 0;
  int plan_center_x = -1, plan_center_y = -1;
  const char* plan_src = nullptr;
};

// A link's saved geometry.
struct LinkValues {
  double rot_0 = 0, rot_1 = 0, tilt_x0 = 0, tilt_x1 = 0, tilt_y0 = 0;
  double icon_y0 = 0, icon_y1 = 0, spacing = 0;
  int mode = 0;
  double reliability = 0;
};

// Longest plan image path a node keeps (the caller's buffer holds one more
// byte for the terminator).
constexpr size_t kMaxPlanSrc = 254;

// Marks of the pair matching while a new node is placed.
enum : uint8_t { kUntried = 0, kMatched = 1, kTriedFailed = 255 };

class TessaroManager {
public:
  explicit TessaroManager(TessaroSettings& settings);
  ~TessaroManager();
  TessaroManager(const TessaroManager&) = delete;
  TessaroManager& operator=(const TessaroManager&) = delete;

  // Adding and restoring nodes; 0 or the failure code.
  int AddNode(const std::string& path);
  int LoadNode(const std::string& path, const NodeLocation& location);
  void FinishAddNode();
  void Reset();

  // Placement.
  void PlaceNewNode(std::unique_ptr<PanoNode> node);
  bool MatchMoreNeighbours(PanoNode& node, std::vector<uint8_t>& tried, bool lidar);
  void NormaliseScale();
  void RelocateAll(bool check);
  bool PlaceFromBestLink(PanoNode& node, bool check);
  bool PlaceNodeRelative(PanoNode& node, PanoNode& neighbour);
  // Group index per node (-1: no links); the number of groups.
  int FindGroups(std::vector<int>& groups) const;

  // Links by name.
  PanoMatch* FindMatch(const char* nameA, const char* nameB) const;
  bool AddMatchByName(const char* nameA, const char* nameB);
  bool DeleteMatchByName(const char* nameA, const char* nameB);
  // 1 on success; -1 a name is unknown; -2 already linked.
  int LoadMatch(const char* nameA, const char* nameB, const LinkValues& values);

  // Outputs: the tour XML (TourXml.cpp), the plan mosaic and link image
  // (PlanMosaic.cpp), automatic links (AutoLidarLinks.cpp) and the merged
  // point cloud (CloudMerge.cpp).
  void WriteTourXml();
  void MergePlanPng(bool drawLinks);
  void DrawMatchPng(const char* nameA, const char* nameB);
  void AutoCreateMatches();
  void MergePointCloud(bool indoor, int cloudFiles, bool writeConcise, int density, bool cloud3D);

  size_t NodeCount() const { return nodes_.size(); }
  PanoNode& Node(size_t i) const { return *nodes_[i]; }
  PanoMatchList& Matches() { return matches_; }
  const PanoMatchList& Matches() const { return matches_; }
  PanoMatcher& Matcher() { return matcher_; }
  // Scratch lists of the point-cloud merge, released per group.
  LinkBlockArena& Scratch() { return scratch_; }
  TessaroSettings& Settings() { return settings_; }
  const TessaroSettings& Settings() const { return settings_; }
  int WorkingWidth() const { return workingWidth_; }

private:
  void InitMatcherBuffers();
  // The node read and checked as an add or a load does; null with the code.
  std::unique_ptr<PanoNode> ReadCheckedNode(const std::string& path, int* code);
  void FindNodes(const char* nameA, const char* nameB, PanoNode** a, PanoNode** b) const;
  static bool Linked(const PanoNode& a, const PanoNode& b);
  void DeleteNodes();

  TessaroSettings& settings_;
  PanoMatchList matches_;
  PanoMatcher matcher_;
  LinkBlockArena scratch_;
  std::vector<std::unique_ptr<PanoNode>> nodes_;
  int workingWidth_ = 0;
};

}  // namespace tessaro
