// The merged point cloud of one group: every member's samples in the tour
// frame, sorted into 0.1-unit voxels. A voxel holds one entry per node that
// has samples in it, each entry chaining that node's samples through their
// `next` fields.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "libs/tessaro/TessaroManager.h"

namespace tessaro {

struct VoxelEntry {
  int node = 0;   // index in the manager
  int first = 0;  // first sample of the chain
  int last = 0;   // last sample, where the next one is appended
  VoxelEntry* next = nullptr;
};

struct VoxelEntries {
  VoxelEntry* head = nullptr;
  VoxelEntry* tail = nullptr;
};

using VoxelMap = std::map<int64_t, VoxelEntries>;

// Cells per unit of the voxel grid, and the most cells along one side of a
// group (100 km), which keeps voxel keys within 64 bits.
constexpr int kVoxelsPerUnit = 10;
constexpr int kMaxGroupCells = 1000000;

struct GroupBox {
  double minX = 0, maxX = 0, minY = 0, maxY = 0, minZ = 0, maxZ = 0;
  int nx = 0, ny = 0, nz = 0;
  bool finite = true;  // every point taken was finite

  void Take(const double p[3]);
  // False when a bound is not finite or a side would pass kMaxGroupCells
  // (the cell counts then stay 0).
  bool CountCells();
  int64_t Key(const double p[3]) const;
};

// One group's merged cloud as the writers read it.
struct GroupCloud {
  int group = 0;
  std::vector<int> members;  // node indexes in node order
  GroupBox box;
  VoxelMap map;
  // Tour-frame x, y, z of every sample, per node index (empty outside the
  // group).
  std::vector<std::vector<double>> world;

  const double* World(int node, int sample) const { return &world[static_cast<size_t>(node)][3 * static_cast<size_t>(sample)]; }
};

// The members of group `group` in node order.
std::vector<int> GroupMembers(const std::vector<int>& groups, int group);

// The tour-frame positions, box and voxel map of the members' decoded
// samples (chains from the manager's scratch arena, which the caller
// releases after the group). False, with an empty map, for a group whose
// box cannot be gridded (poses far out or not finite).
bool BuildGroupCloud(TessaroManager& manager, GroupCloud* cloud);

// A colour byte moved by a correction, kept within 0..255.
uint8_t AddColourCorrection(uint8_t value, int offset);

// Evens out the colours of the members where several see the same voxel:
// fills, finishes and applies every member's colour field, then frees it.
void BalanceGroupColours(TessaroManager& manager, const GroupCloud& cloud);

// Calls f(node index, sample index, sample) for every sample of the map in key order,
// within a voxel in entry order, within an entry along the chain.
template <typename F>
void ForEachVoxelSample(const TessaroManager& manager, const VoxelMap& map, F f) {
  for (const auto& voxel : map)
    for (const VoxelEntry* e = voxel.second.head; e; e = e->next) {
      const std::vector<CloudPoint>& points = manager.Node(static_cast<size_t>(e->node)).cloudPoints;
      for (int i = e->first; i >= 0; i = points[static_cast<size_t>(i)].next) f(e->node, i, points[static_cast<size_t>(i)]);
    }
}

}  // namespace tessaro
