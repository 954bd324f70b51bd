/*
 * Gathers the samples of grouped nodes into one voxel-sorted cloud, evens out their colours and
 * hands the result to the file writers. MergePointCloud drives this group by group: samples are
 * decoded, BuildGroupCloud places them in the tour frame, sizes the box and chains them per voxel
 * and node, and BalanceGroupColours walks those chains and corrects the colours in the nodes
 * themselves. The voxel map holds sample indexes and pointers into the manager's scratch arena, so
 * the samples must keep their order and the arena must stay unreleased until the writers are done.
 */
#include "libs/tessaro/CloudMerge.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "libs/tessaro/CloudFileWriter.h"
#include "libs/tessaro/GroupFiles.h"

namespace tessaro {

// The bounds start at 0, so the box takes in the frame's origin as well as the points. std::min
// and std::max keep the old bound when the new value is NaN, which is why such a point has to be
// recorded in finite.
void GroupBox::Take(const double p[3]) {
  if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2])) finite = false;
  minX = std::min(minX, p[0]);
  maxX = std::max(maxX, p[0]);
  minY = std::min(minY, p[1]);
  maxY = std::max(maxY, p[1]);
  minZ = std::min(minZ, p[2]);
  maxZ = std::max(maxZ, p[2]);
}

bool GroupBox::CountCells() {
  nx = ny = nz = 0;
  if (!finite) return false;
  // The extra 1 makes room for a point on the upper bound and the .01 absorbs rounding: a span of
  // 2.35 units gives 23.5 + 1.01 = 24.51, so 24 cells with indexes 0 to 23.
  const double cells[3] = {(maxX - minX) * kVoxelsPerUnit + 1.01, (maxY - minY) * kVoxelsPerUnit + 1.01,
                           (maxZ - minZ) * kVoxelsPerUnit + 1.01};
  for (double c : cells)
    if (!(c <= kMaxGroupCells)) return false;  // also for NaN
  nx = static_cast<int>(cells[0]);
  ny = static_cast<int>(cells[1]);
  nz = static_cast<int>(cells[2]);
  return true;
}

int64_t GroupBox::Key(const double p[3]) const {
  // The 1e-9 lifts a coordinate that rounding left just under a cell edge into the upper cell. It
  // is smaller than the .01 in CountCells, so a point inside the box still gets an index below the
  // cell count.
  const int64_t x = static_cast<int64_t>((p[0] - minX) * kVoxelsPerUnit + 1e-9);
  const int64_t y = static_cast<int64_t>((p[1] - minY) * kVoxelsPerUnit + 1e-9);
  const int64_t z = static_cast<int64_t>((p[2] - minZ) * kVoxelsPerUnit + 1e-9);
  // x runs fastest and z slowest, so key order goes layer by layer upwards in z. With nx = 24 and
  // ny = 10, cell (3, 2, 1) has key 240 + 48 + 3 = 291.
  return int64_t{nx} * ny * z + int64_t{nx} * y + x;
}

std::vector<int> GroupMembers(const std::vector<int>& groups, int group) {
  std::vector<int> members;
  for (size_t i = 0; i < groups.size(); ++i)
    if (groups[i] == group) members.push_back(static_cast<int>(i));
  return members;
}

namespace {

struct ChainSums {
  double lon = 0, polar = 0;
  double colour[3] = {0, 0, 0};  // blue, green, red
  int count = 0;
};

ChainSums SumChain(const std::vector<CloudPoint>& points, int first) {
  ChainSums s;
  // The first longitude is compared with 0, later ones with their unwrapped predecessor: 3.1
  // followed by -3.1 becomes 3.1 and 3.183 with mean 3.14, where the raw values would average 0.
  // The mean may therefore lie beyond pi.
  double previous = 0;
  for (int i = first; i >= 0; i = points[static_cast<size_t>(i)].next) {
    const CloudPoint& p = points[static_cast<size_t>(i)];
    double lon = CloudPointLongitude(p);
    // Each longitude within pi of the one before, so that a chain across the
    // seam has a sound mean.
    while (lon - previous > kPi) lon -= kTwoPi;
    while (previous - lon > kPi) lon += kTwoPi;
    previous = lon;
    s.lon += lon;
    s.polar += CloudPointPolar(p);
    s.colour[0] += p.blue;
    s.colour[1] += p.green;
    s.colour[2] += p.red;
    ++s.count;
  }
  return s;
}

}  // namespace

// The sum is clamped as an int before narrowing, so 250 + 10 gives 255 instead of wrapping to 4.
uint8_t AddColourCorrection(uint8_t value, int offset) {
  return static_cast<uint8_t>(std::min(std::max(value + offset, 0), 255));
}

// Offsets are collected from the whole map before any colour changes, because SumChain reads the
// same bytes that the last loop rewrites.
void BalanceGroupColours(TessaroManager& manager, const GroupCloud& cloud) {
  for (int i : cloud.members) manager.Node(static_cast<size_t>(i)).InitColourField();
  std::vector<std::pair<int, ChainSums>> seen;
  for (const auto& voxel : cloud.map) {
    seen.clear();
    for (const VoxelEntry* e = voxel.second.head; e; e = e->next) {
      ChainSums s = SumChain(manager.Node(static_cast<size_t>(e->node)).cloudPoints, e->first);
      if (s.count >= 3) seen.emplace_back(e->node, s);
    }
    // A lone node would be its own reference, and its zero offset would pull its field towards no
    // correction.
    if (seen.size() < 2) continue;
    double reference[3] = {0, 0, 0};
    int total = 0;
    for (const auto& n : seen) {
      for (int k = 0; k < 3; ++k) reference[k] += n.second.colour[k];
      total += n.second.count;
    }
    // The reference is weighted by sample count: 3 samples averaging 100 and 9 averaging 140 give
    // 1560 / 12 = 130, hence offsets of +30 and -10.
    for (double& r : reference) r /= total;
    for (const auto& n : seen) {
      const ChainSums& s = n.second;
      const float value[3] = {static_cast<float>(reference[0] - s.colour[0] / s.count),
                              static_cast<float>(reference[1] - s.colour[1] / s.count),
                              static_cast<float>(reference[2] - s.colour[2] / s.count)};
      manager.Node(static_cast<size_t>(n.first)).AddColourSample(s.lon / s.count, s.polar / s.count, value, s.count);
    }
  }
  for (int i : cloud.members) {
    PanoNode& node = manager.Node(static_cast<size_t>(i));
    node.FinishColourField();
    for (CloudPoint& p : node.cloudPoints) {
      int16_t c[3];
      node.ColourCorrectionAt(CloudPointLongitude(p), CloudPointPolar(p), c);
      p.blue = AddColourCorrection(p.blue, c[0]);
      p.green = AddColourCorrection(p.green, c[1]);
      p.red = AddColourCorrection(p.red, c[2]);
    }
    node.FreeColourField();
  }
}

bool BuildGroupCloud(TessaroManager& manager, GroupCloud* cloud) {
  cloud->world.assign(manager.NodeCount(), {});
  cloud->box = GroupBox();
  cloud->map.clear();
  for (int i : cloud->members) {
    const PanoNode& node = manager.Node(static_cast<size_t>(i));
    std::vector<double>& world = cloud->world[static_cast<size_t>(i)];
    world.resize(3 * node.cloudPoints.size());
    // The node's pose once, for all its samples (as CloudPointToWorld).
    double rotation[9];
    node.GetRotationMatrix(rotation);
    const double position[3] = {node.position_x, node.position_y, node.position_z};
    for (size_t k = 0; k < node.cloudPoints.size(); ++k) {
      CloudPointToFrame(node.cloudPoints[k], rotation, position, &world[3 * k]);
      cloud->box.Take(&world[3 * k]);
    }
  }
  // Keys depend on the minima and on nx and ny, so the box must cover all members before the first
  // key is computed. A group without samples passes with one cell per side and an empty map.
  if (!cloud->box.CountCells()) return false;
  for (int i : cloud->members) {
    std::vector<CloudPoint>& points = manager.Node(static_cast<size_t>(i)).cloudPoints;
    for (size_t k = 0; k < points.size(); ++k) {
      points[k].next = -1;
      VoxelEntries& voxel = cloud->map[cloud->box.Key(cloud->World(i, static_cast<int>(k)))];
      // Members are handled one after another, so if this node already has an entry in the voxel,
      // it is the tail.
      if (voxel.tail && voxel.tail->node == i) {
        points[static_cast<size_t>(voxel.tail->last)].next = static_cast<int32_t>(k);
        voxel.tail->last = static_cast<int>(k);
        continue;
      }
      void* memory = manager.Scratch().Allocate(static_cast<int>(sizeof(VoxelEntry)));
      if (!memory) continue;  // out of memory: the sample stays out of the map
      VoxelEntry* entry = new (memory) VoxelEntry{i, static_cast<int>(k), static_cast<int>(k), nullptr};
      (voxel.tail ? voxel.tail->next : voxel.head) = entry;
      voxel.tail = entry;
    }
  }
  return true;
}

void TessaroManager::MergePointCloud(bool indoor, int cloudFiles, bool writeConcise, int density, bool cloud3D) {
  if (!settings_.lidar_mode) return;
  matches_.Arena().Release();
  std::vector<int> groups;
  const int count = FindGroups(groups);
  for (int g = 0; g < count; ++g) {
    GroupCloud cloud;
    cloud.group = g;
    cloud.members = GroupMembers(groups, g);
    for (int i : cloud.members) nodes_[static_cast<size_t>(i)]->DecodeCloudPoints();
    // A group placed too far out to grid writes no files.
    if (!BuildGroupCloud(*this, &cloud)) continue;
    BalanceGroupColours(*this, cloud);
    // cloudFiles is a bit mask: 3 writes both kinds, 0 neither, while the cloud and plans below do
    // not depend on it.
    if (cloudFiles & 1) WriteGroupPts(*this, cloud);
    if (cloudFiles & 2) WriteGroupBin(*this, cloud);
    WriteGroupCloudAndPlans(*this, cloud, indoor, writeConcise, density, cloud3D);
    scratch_.Release();
  }
}

}  // namespace tessaro
