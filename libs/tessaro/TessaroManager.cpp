/*
 * Keeps the nodes and links of one tour and finds them by name. AddNode and LoadNode both read
 * through ReadCheckedNode; the first then prepares features and places the node, while the second
 * takes over a saved location. Nodes and links refer to each other by plain pointers, so Reset
 * clears both. FinishAddNode comes after the last added panorama, as it empties the features.
 */
#include "libs/tessaro/TessaroManager.h"

#include <cstdio>
#include <cstring>

#include "libs/tessaro/LinkTables.h"

namespace tessaro {

TessaroManager::TessaroManager(TessaroSettings& settings) : settings_(settings), matcher_(&matches_) {
  LinkTables::Tables();
  InitMatcherBuffers();
}

TessaroManager::~TessaroManager() { Reset(); }

void TessaroManager::InitMatcherBuffers() {
  workingWidth_ = settings_.working_width;
  matcher_.Configure(settings_.working_width, settings_.scratch_image_side);
}

void TessaroManager::DeleteNodes() { nodes_.clear(); }

void TessaroManager::Reset() {
  DeleteNodes();
  matches_.Clear();
}

std::unique_ptr<PanoNode> TessaroManager::ReadCheckedNode(const std::string& path, int* code) {
  auto node = std::make_unique<PanoNode>(path, settings_.working_level);
  if (!node->Valid()) {
    *code = -1;
    return nullptr;
  }
  if (node->WorkingWidth() != workingWidth_) {
    *code = -2;
    return nullptr;
  }
  if (!nodes_.empty() && node->Lidar() != settings_.lidar_mode) {
    *code = -3;
    return nullptr;
  }
  // The first panorama decides the mode for the tour, and later ones must agree. After a Reset the
  // next panorama decides anew.
  if (nodes_.empty()) settings_.lidar_mode = node->Lidar();
  *code = 0;
  return node;
}

int TessaroManager::AddNode(const std::string& path) {
  std::printf("%s\n", path.c_str());
  std::fflush(stdout);
  int code = 0;
  std::unique_ptr<PanoNode> node = ReadCheckedNode(path, &code);
  if (!node) return code;
  // Preparing comes before placing, so on failure the node is destroyed here without having joined
  // the tour.
  if (!matcher_.PrepareNode(*node, settings_.lidar_mode)) return -4;
  PlaceNewNode(std::move(node));
  return 0;
}

int TessaroManager::LoadNode(const std::string& path, const NodeLocation& location) {
  int code = 0;
  std::unique_ptr<PanoNode> node = ReadCheckedNode(path, &code);
  if (!node) return code;
  // Plan and depth grid are copies; the file itself is not needed again.
  node->ReleaseFileData();
  node->position_x = location.position_x;
  node->position_y = location.position_y;
  node->position_z = location.position_z;
  node->vertex_x = location.vertex_x;
  node->vertex_y = location.vertex_y;
  node->direction = location.direction;
  node->plan_center_x = location.plan_center_x;
  node->plan_center_y = location.plan_center_y;
  // The length is bounded by kMaxPlanSrc, so longer text is cut there; null becomes an empty
  // string.
  node->plan_src = location.plan_src ? std::string(location.plan_src, strnlen(location.plan_src, kMaxPlanSrc)) : "";
  node->placed = true;
  // Runs once the position and angles above are set, so that it works from the restored values.
  node->UpdatePose();
  nodes_.push_back(std::move(node));
  return 0;
}

void TessaroManager::FinishAddNode() {
  // The line list points into the store.
  for (const auto& node : nodes_) {
    node->Features().Clear();
    node->lines.clear();
  }
  if (settings_.write_tour_xml) WriteTourXml();
  RelocateAll(true);
}

void TessaroManager::FindNodes(const char* nameA, const char* nameB, PanoNode** a, PanoNode** b) const {
  *a = *b = nullptr;
  for (const auto& node : nodes_) {
    const std::string name = node->Name();
    // When both names are equal only a is filled, so b stays null and a node cannot be linked to
    // itself. If several nodes share a name, the last one wins.
    if (name == nameA)
      *a = node.get();
    else if (name == nameB)
      *b = node.get();
  }
}

// Looks through a's entries only, so a link must be entered at both nodes to be found in either
// order.
bool TessaroManager::Linked(const PanoNode& a, const PanoNode& b) {
  for (const NodeLinkEntry& e : a.links)
    if (e.other == &b) return true;
  return false;
}

PanoMatch* TessaroManager::FindMatch(const char* nameA, const char* nameB) const {
  for (size_t i = 0; i < matches_.Size(); ++i) {
    PanoMatch* m = matches_.At(i);
    if (m->NodeA()->Name() == nameA && m->NodeB()->Name() == nameB) return m;
  }
  return nullptr;
}

bool TessaroManager::AddMatchByName(const char* nameA, const char* nameB) {
  PanoNode *a, *b;
  FindNodes(nameA, nameB, &a, &b);
  if (!a || !b || Linked(*a, *b)) return false;
  PanoMatch* match = matches_.Add(a, b);
  match->has_line_frames = a->line_frames && b->line_frames;
  return true;
}

bool TessaroManager::DeleteMatchByName(const char* nameA, const char* nameB) {
  PanoNode *a, *b;
  FindNodes(nameA, nameB, &a, &b);
  if (!a || !b) return false;
  // Runs whether or not the two are linked; true only says that both names were found.
  matches_.Remove(a, b);
  return true;
}

int TessaroManager::LoadMatch(const char* nameA, const char* nameB, const LinkValues& v) {
  PanoNode *a, *b;
  FindNodes(nameA, nameB, &a, &b);
  if (!a || !b) return -1;
  if (Linked(*a, *b)) return -2;
  PanoMatch* match = matches_.Add(a, b);
  match->has_line_frames = a->line_frames && b->line_frames;
  PanoLinkParams& p = match->params;
  p.rot_0 = AngleSinCos(v.rot_0);
  p.rot_1 = AngleSinCos(v.rot_1);
  p.tilt_x0 = AngleSinCos(v.tilt_x0);
  p.tilt_x1 = AngleSinCos(v.tilt_x1);
  p.SetTiltY(v.tilt_y0);
  p.icon_y0 = v.icon_y0;
  p.icon_y1 = v.icon_y1;
  p.spacing = v.spacing;
  // Both zenith directions are updated after the angles are stored, and FinalizeLink waits until
  // every parameter is in place.
  p.UpdateZenithDirection(0);
  p.UpdateZenithDirection(1);
  p.mode = v.mode;
  p.reliability = v.reliability;
  match->FinalizeLink();
  return 1;
}

int TessaroManager::FindGroups(std::vector<int>& groups) const {
  // -1 marks a node not reached yet, and it remains for nodes without links, which never start a
  // group.
  groups.assign(nodes_.size(), -1);
  int count = 0;
  std::vector<size_t> stack;
  auto indexOf = [this](const PanoNode* node) {
    for (size_t i = 0; i < nodes_.size(); ++i)
      if (nodes_[i].get() == node) return static_cast<long>(i);
    return -1L;
  };
  for (;;) {
    size_t start = nodes_.size();
    for (size_t i = 0; i < nodes_.size(); ++i)
      if (!nodes_[i]->links.empty() && groups[i] == -1) {
        start = i;
        break;
      }
    if (start == nodes_.size()) return count;
    // Walks everything reachable from the start node. Links 0-1, 1-2 and 3-4 with node 5 alone
    // give groups {0, 0, 0, 1, 1, -1} and a count of 2.
    stack.assign(1, start);
    while (!stack.empty()) {
      const size_t i = stack.back();
      stack.pop_back();
      groups[i] = count;
      for (const NodeLinkEntry& e : nodes_[i]->links) {
        const long j = indexOf(e.other);
        // A node can be pushed twice before it is popped; it then gets the same number again, and
        // the walk still ends.
        if (j >= 0 && groups[static_cast<size_t>(j)] == -1) stack.push_back(static_cast<size_t>(j));
      }
    }
    ++count;
  }
}

}  // namespace tessaro
