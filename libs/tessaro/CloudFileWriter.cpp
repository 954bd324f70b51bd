/*
 * Turns the voxels of one group of nodes into an evenly gridded coloured point cloud, draws plans
 * seen from above from it and builds the cloud file. WriteGroupCloudAndPlans drives the work: it
 * picks a grid, sends each voxel key through BlockResampler, stores plan positions in the nodes,
 * sorts the points and hands them to the drawing and file functions. The resampler averages points
 * per sub-cell and, indoors, removes ceiling cells and closes small gaps. The sort has to come
 * before the drawing, because a later point paints over an earlier one.
 */
#include "libs/tessaro/CloudFileWriter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>

#include "libs/tessaro/GroupFiles.h"
#include "libs/tessaro/PlanImages.h"
#include "libs/tessaro/PointCloudFile.h"

namespace tessaro {

namespace {

constexpr double kDegree = 3.14159265358979323846 / 180;
constexpr int kOctantOffsets = 13;
// Octants 0 and 1; the others are their quarter turns and negatives.
constexpr int kOctant0[kOctantOffsets][2] = {{1, 0}, {2, 0}, {2, 1}, {3, 0}, {3, 1}, {3, 2}, {4, 0},
                                             {4, 1}, {4, 2}, {4, 3}, {5, 0}, {5, 1}, {5, 2}};
// Both tables run from the nearest offset to the farthest, which lets the gap search stop at its
// first hit. A new entry has to keep that order.
constexpr int kOctant1[kOctantOffsets][2] = {{1, 1}, {1, 2}, {2, 2}, {1, 3}, {2, 3}, {1, 4}, {3, 3},
                                             {2, 4}, {3, 4}, {1, 5}, {2, 5}, {4, 4}, {3, 5}};

// The low bit picks the table and the other bits the quarter turn, so octants o and o + 4 are
// exact opposites: for i = 1, octant 2 gives (0, 2) and octant 6 gives (0, -2). FillGaps relies on
// this to pair two sides of a gap.
void OctantOffset(int octant, int i, int* dx, int* dy) {
  const int* base = (octant & 1) ? kOctant1[i] : kOctant0[i];
  const int x = base[0], y = base[1];
  switch (octant >> 1) {
    case 0: *dx = x, *dy = y; break;
    case 1: *dx = -y, *dy = x; break;
    case 2: *dx = -x, *dy = -y; break;
    default: *dx = y, *dy = -x; break;
  }
}

void PutI32(uint8_t* at, int32_t v) { std::memcpy(at, &v, 4); }

// Truncation to int of a value that may lie far outside the grid (a node
// without samples far from its group).
int ClampedInt(double v) { return static_cast<int>(std::min(std::max(v, -2147483647.0), 2147483647.0)); }

// The 1e-9 lifts a product that rounding left just under a whole step: 0.29 x 100 comes out
// slightly below 29 and would otherwise truncate to 28. The clamp comes before the cast because
// converting an out-of-range double is undefined.
uint16_t GridCoordinate(double v, double min, int perUnit) {
  const double q = (v - min) * perUnit + 1e-9;
  return static_cast<uint16_t>(std::min(std::max(q, 0.0), 65535.0));
}

// The sums of one sub-cell of the 3 sub x 3 sub x zsub block, then its means.
struct SubCell {
  double x = 0, y = 0, z = 0;
  double blue = 0, green = 0, red = 0;
  int count = 0;
};

// Works on one voxel at a time but loads the 3 x 3 voxels around it in the same layer, so that
// gaps at its edge can see what lies beyond. Points are emitted for the middle voxel alone,
// sub-cells sub to 2 sub - 1 on both axes, so neighbouring calls do not repeat each other. It
// keeps references to the manager and the cloud, which must outlive it. Indoors, FindCeiling has
// to run before the first Voxel.
class BlockResampler {
public:
  BlockResampler(TessaroManager& manager, const GroupCloud& cloud, const CloudResolution& r, bool indoor,
                 PointLineWriter* concise, std::vector<CloudGridPoint>* out)
      : manager_(manager), cloud_(cloud), box_(cloud.box), r_(r), indoor_(indoor), concise_(concise), out_(out),
        side_(3 * r.sub), cells_(static_cast<size_t>(side_) * side_ * r.zsub) {}

  void FindCeiling();
  void Voxel(int64_t key);

private:
  SubCell& Cell(int sx, int sy, int layer) { return cells_[(static_cast<size_t>(layer) * side_ + sy) * side_ + sx]; }
  bool Occupied(int x, int y, int z) const {
    return cloud_.map.count(int64_t{box_.nx} * box_.ny * z + int64_t{box_.nx} * y + x) != 0;
  }
  void Accumulate(int vx, int vy, int vz);
  void ClearCeilingColumns();
  void Emit(double x, double y, double z, double blue, double green, double red);
  void FillGaps(int layer);

  TessaroManager& manager_;
  const GroupCloud& cloud_;
  const GroupBox& box_;
  const CloudResolution r_;
  const bool indoor_;
  PointLineWriter* concise_;
  std::vector<CloudGridPoint>* out_;
  const int side_;
  std::vector<SubCell> cells_;
  // Indices of the sub-cells filled by the last Accumulate. A filled cell missing from this list
  // would leak into the next block.
  std::vector<size_t> touched_;
  std::set<int64_t> ceiling_;
  int vx_ = 0, vy_ = 0;
};

void BlockResampler::FindCeiling() {
  // The highest voxel of every cell column, from the keys themselves.
  std::map<int64_t, int> top;
  const int64_t layer = int64_t{box_.nx} * box_.ny;
  for (const auto& voxel : cloud_.map) {
    const int z = static_cast<int>(voxel.first / layer);
    // Skipped so that the four voxels looked at below the top all have a layer of zero or more.
    if (z < 4) continue;
    int& t = top.emplace(voxel.first % layer, z).first->second;
    t = std::max(t, z);
  }
  for (const auto& column : top) {
    const int x = static_cast<int>(column.first % box_.nx), y = static_cast<int>(column.first / box_.nx);
    // The first empty voxel under the top ends the ceiling: with the top at 20, 19 filled and 18
    // empty, 19 and 20 are marked. When all four below are filled, the column is taken as
    // something upright, such as a wall, and nothing is marked.
    for (int below = column.second - 1; below >= column.second - 4; --below) {
      if (Occupied(x, y, below)) continue;
      for (int z = below + 1; z <= column.second; ++z) ceiling_.insert(layer * z + column.first);
      break;
    }
  }
}

void BlockResampler::Accumulate(int vx, int vy, int vz) {
  // Only the cells the last block touched need clearing.
  for (size_t i : touched_) cells_[i] = SubCell();
  touched_.clear();
  for (int dy = -1; dy <= 1; ++dy)
    for (int dx = -1; dx <= 1; ++dx) {
      const int x = vx + dx, y = vy + dy;
      if (x < 0 || y < 0 || x >= box_.nx || y >= box_.ny) continue;
      const auto found = cloud_.map.find(int64_t{box_.nx} * box_.ny * vz + int64_t{box_.nx} * y + x);
      if (found == cloud_.map.end()) continue;
      for (const VoxelEntry* e = found->second.head; e; e = e->next) {
        const std::vector<CloudPoint>& points = manager_.Node(static_cast<size_t>(e->node)).cloudPoints;
        for (int i = e->first; i >= 0; i = points[static_cast<size_t>(i)].next) {
          const CloudPoint& p = points[static_cast<size_t>(i)];
          const double* w = cloud_.World(e->node, i);
          // The sub-cell number counted from the box edge, less the start of the block. With sub
          // 10, ppu 100 and vx 7, a point 0.734 from the edge is in sub-cell 73, and 73 - 60 = 13
          // lies in the middle voxel. The clamp holds points that rounding pushed over the block's
          // rim.
          const int sx = std::min(std::max(static_cast<int>((w[0] - box_.minX) * r_.ppu + 1e-9) - (vx - 1) * r_.sub, 0),
                                  side_ - 1);
          const int sy = std::min(std::max(static_cast<int>((w[1] - box_.minY) * r_.ppu + 1e-9) - (vy - 1) * r_.sub, 0),
                                  side_ - 1);
          // The sub-layer inside the voxel: with zpu 50 and zsub 5, a height of 1.27 above the box
          // floor is step 63, which is sub-layer 3.
          const int sz = std::max(static_cast<int>((w[2] - box_.minZ) * r_.zpu + 1e-9), 0) % r_.zsub;
          SubCell& c = Cell(sx, sy, sz);
          // Noted on the first point only, so the loop that forms the means divides each cell once
          // and never by zero.
          if (c.count == 0) touched_.push_back(static_cast<size_t>(&c - cells_.data()));
          c.x += w[0];
          c.y += w[1];
          c.z += w[2];
          c.blue += p.blue;
          c.green += p.green;
          c.red += p.red;
          ++c.count;
        }
      }
    }
  for (size_t i : touched_) {
    SubCell& c = cells_[i];
    c.x /= c.count, c.y /= c.count, c.z /= c.count;
    c.blue /= c.count, c.green /= c.count, c.red /= c.count;
  }
}

// Keeps a sub-column only when its bottom sub-layer and at least one higher one are filled, as
// where a wall passes through. Filled sub-layers 0 and 3 stay; 2 and 3 alone, or 0 alone, are
// cleared. With a single sub-layer every filled column is cleared.
void BlockResampler::ClearCeilingColumns() {
  for (int sy = 0; sy < side_; ++sy)
    for (int sx = 0; sx < side_; ++sx) {
      int highest = -1;
      for (int l = r_.zsub - 1; l >= 0 && highest < 0; --l)
        if (Cell(sx, sy, l).count > 0) highest = l;
      if (highest < 0) continue;
      if (highest == 0 || Cell(sx, sy, 0).count == 0)
        for (int l = highest; l >= 0; --l) Cell(sx, sy, l) = SubCell();
    }
}

void BlockResampler::Emit(double x, double y, double z, double blue, double green, double red) {
  CloudGridPoint p;
  p.X = GridCoordinate(x, box_.minX, r_.ppu);
  p.Y = GridCoordinate(y, box_.minY, r_.ppu);
  p.Z = GridCoordinate(z, box_.minZ, r_.zpu);
  p.blue = static_cast<uint8_t>(std::min(static_cast<int>(blue + 0.5), 255));
  p.green = static_cast<uint8_t>(std::min(static_cast<int>(green + 0.5), 255));
  p.red = static_cast<uint8_t>(std::min(static_cast<int>(red + 0.5), 255));
  out_->push_back(p);
  // The line file gets the position before it is put on the grid, but the rounded colours.
  if (concise_) concise_->Add(x, y, z, p.red, p.green, p.blue);
}

// Interpolates the empty sub-cells of the middle voxel in one sub-layer, if that layer looks like
// a surface. Two line fits, with limits of 0.3 and then 0.15 of a voxel's width, leave r cells
// near a straight trace. With sub 10 at least 50 cells must be filled, and of 200 filled ones
// fewer than 36 may remain on the line. Filled gaps are emitted but not stored in the block, so
// they never feed another gap.
void BlockResampler::FillGaps(int layer) {
  const int sub = r_.sub;
  std::vector<std::pair<int, int>> cells;
  for (int sy = 0; sy < side_; ++sy)
    for (int sx = 0; sx < side_; ++sx)
      if (Cell(sx, sy, layer).count > 0) cells.emplace_back(sx, sy);
  const int n0 = static_cast<int>(cells.size());
  // A layer that is mostly one straight trace is a wall cut, not a surface.
  for (int pass = 0; pass < 2 && cells.size() >= 6; ++pass) {
    const Line2D line = FitLine2D(cells);
    const double limit = (pass == 0 ? 0.3 : 0.15) * sub;
    cells.erase(std::remove_if(cells.begin(), cells.end(),
                               [&](const std::pair<int, int>& c) {
                                 return std::fabs(line.a * c.first + line.b * c.second + line.c) > limit;
                               }),
                cells.end());
  }
  const int r = static_cast<int>(cells.size());
  if (!(r < std::max(6, n0 / 2) && n0 >= sub * sub / 2 && r < 0.18 * n0)) return;
  // More than a tenth as many filled cells in a sub-layer two or more away means the block has
  // depth, and nothing is filled. The adjacent sub-layers are not counted, so a surface that
  // crosses into one can still be completed.
  for (int l = 0; l < r_.zsub; ++l) {
    if (std::abs(l - layer) <= 1) continue;
    int other = 0;
    for (int sy = 0; sy < side_; ++sy)
      for (int sx = 0; sx < side_; ++sx) other += Cell(sx, sy, l).count > 0;
    if (other > 0.1 * n0) return;
  }
  for (int sy = sub; sy < 2 * sub; ++sy)
    for (int sx = sub; sx < 2 * sub; ++sx) {
      if (Cell(sx, sy, layer).count > 0) continue;
      int findX[8], findY[8];
      double distance[8];
      bool found[8] = {};
      for (int o = 0; o < 8; ++o)
        for (int i = 0; i < r_.reach && !found[o]; ++i) {
          int dx, dy;
          OctantOffset(o, i, &dx, &dy);
          const int x = sx + dx, y = sy + dy;
          if (x < 0 || y < 0 || x >= side_ || y >= side_ || Cell(x, y, layer).count == 0) continue;
          found[o] = true;
          findX[o] = dx, findY[o] = dy;
          distance[o] = std::sqrt(double(dx * dx + dy * dy));
        }
      int best = -1;
      // Acts as infinity: the farthest offsets are under 6 long, so a pair sums to less than 12. A
      // gap needs a hit on two opposite sides; one-sided gaps stay open, as nothing is
      // extrapolated.
      double bestSum = 100;
      for (int o = 0; o < 4; ++o)
        if (found[o] && found[o + 4] && distance[o] + distance[o + 4] < bestSum) {
          best = o;
          bestSum = distance[o] + distance[o + 4];
        }
      if (best < 0) continue;
      const SubCell& a = Cell(sx + findX[best], sy + findY[best], layer);
      const SubCell& b = Cell(sx + findX[best + 4], sy + findY[best + 4], layer);
      const double l1 = std::abs(findX[best]) + std::abs(findY[best]);
      const double l2 = std::abs(findX[best + 4]) + std::abs(findY[best + 4]);
      // The weight of b grows with the distance to a. With a one step away and b three, w is 0.25
      // and the result is three quarters a.
      const double w = l1 / (l1 + l2);
      const double x = box_.minX + ((vx_ - 1) * sub + sx + 0.5) / r_.ppu;
      const double y = box_.minY + ((vy_ - 1) * sub + sy + 0.5) / r_.ppu;
      Emit(x, y, (1 - w) * a.z + w * b.z, (1 - w) * a.blue + w * b.blue, (1 - w) * a.green + w * b.green,
           (1 - w) * a.red + w * b.red);
    }
}

void BlockResampler::Voxel(int64_t key) {
  const int64_t layer = int64_t{box_.nx} * box_.ny;
  const int vz = static_cast<int>(key / layer);
  vx_ = static_cast<int>(key % layer % box_.nx);
  vy_ = static_cast<int>(key % layer / box_.nx);
  Accumulate(vx_, vy_, vz);
  if (indoor_) {
    bool marked = false;
    for (int dy = -1; dy <= 1 && !marked; ++dy)
      for (int dx = -1; dx <= 1 && !marked; ++dx) {
        const int x = vx_ + dx, y = vy_ + dy;
        if (x < 0 || y < 0 || x >= box_.nx || y >= box_.ny) continue;
        marked = ceiling_.count(layer * vz + int64_t{box_.nx} * y + x) != 0;
      }
    // One marked voxel among the nine clears sub-columns in the whole block. This comes before the
    // emitting and the gap filling, so a removed ceiling cell is neither written nor used as the
    // side of a gap.
    if (marked) ClearCeilingColumns();
  }
  const int sub = r_.sub;
  for (int l = 0; l < r_.zsub; ++l)
    for (int sy = sub; sy < 2 * sub; ++sy)
      for (int sx = sub; sx < 2 * sub; ++sx) {
        const SubCell& c = Cell(sx, sy, l);
        if (c.count > 0) Emit(c.x, c.y, c.z, c.blue, c.green, c.red);
      }
  if (indoor_)
    for (int l = 0; l < r_.zsub; ++l) FillGaps(l);
}

}  // namespace

// A voxel is 0.1 units wide, and the finest grid that keeps coordinates within 16 bits is chosen,
// no finer than asked. For 7,000 cells density 2 would need 70,000 steps, so density 1 with 35,000
// is used. When even the coarsest grid does not fit, the result is false and out is left unset.
bool ChooseResolution(int density, int cells, CloudResolution* out) {
  static const CloudResolution table[3] = {{0, 2, 1, 20, 10, 3}, {1, 5, 3, 50, 30, 5}, {2, 10, 5, 100, 50, 13}};
  int d = std::min(std::max(density, 0), 2);
  if (d == 2 && cells * 0.1 * 100 > 65535) d = 1;
  if (d == 1 && cells * 0.1 * 50 > 65535) d = 0;
  if (cells * 0.1 * 20 > 65535) return false;
  *out = table[d];
  return true;
}

// Least squares along the axis with the larger extent, so an upright trace does not need an
// infinite slope: cells (3, 0) and (3, 4) give -x + 3 = 0. Dividing by the norm makes a x + b y +
// c a signed distance in cells, which FillGaps compares with its limits. An empty list returns the
// default line, and a single cell a level line through it.
Line2D FitLine2D(const std::vector<std::pair<int, int>>& cells) {
  Line2D line;
  if (cells.empty()) return line;
  int minX = cells[0].first, maxX = minX, minY = cells[0].second, maxY = minY;
  double sx = 0, sy = 0;
  for (const auto& c : cells) {
    minX = std::min(minX, c.first), maxX = std::max(maxX, c.first);
    minY = std::min(minY, c.second), maxY = std::max(maxY, c.second);
    sx += c.first, sy += c.second;
  }
  const double n = static_cast<double>(cells.size());
  const double mx = sx / n, my = sy / n;
  const bool xFree = maxX - minX >= maxY - minY;
  double suu = 0, suv = 0;
  for (const auto& c : cells) {
    const double u = xFree ? c.first - mx : c.second - my;
    const double v = xFree ? c.second - my : c.first - mx;
    suu += u * u, suv += u * v;
  }
  const double slope = suu > 0 ? suv / suu : 0;
  const double norm = std::sqrt(slope * slope + 1);
  // v - mv = slope (u - mu), written as a x + b y + c = 0.
  if (xFree) {
    line.a = slope / norm, line.b = -1 / norm, line.c = (my - slope * mx) / norm;
  } else {
    line.a = -1 / norm, line.b = slope / norm, line.c = (mx - slope * my) / norm;
  }
  return line;
}

std::vector<uint8_t> BuildCloudFileImage(const CloudFileHeader& h, const std::vector<CloudGridPoint>& points) {
  const size_t n = points.size();
  std::vector<uint8_t> bytes(kCloudHeaderBytes + 9 * n);
  const int32_t fields[14] = {h.offsetX, h.offsetY, h.offsetZ, h.cellsPerUnit, h.group,     h.nx,
                              h.ny,      h.nz,      h.sub,     h.zsub,         h.floorMargin, h.floorZ,
                              static_cast<int32_t>(n), static_cast<int32_t>(9 * n)};
  for (int i = 0; i < 14; ++i) PutI32(&bytes[4 * i], fields[i]);
  // Nine planes of n bytes follow the header, one byte of each point per plane, low byte before
  // high. An X of 300 puts 44 in the first plane and 1 in the second.
  uint8_t* plane = bytes.data() + kCloudHeaderBytes;
  for (size_t i = 0; i < n; ++i) {
    const CloudGridPoint& p = points[i];
    plane[i] = static_cast<uint8_t>(p.X & 0xFF);
    plane[n + i] = static_cast<uint8_t>(p.X >> 8);
    plane[2 * n + i] = static_cast<uint8_t>(p.Y & 0xFF);
    plane[3 * n + i] = static_cast<uint8_t>(p.Y >> 8);
    plane[4 * n + i] = static_cast<uint8_t>(p.Z & 0xFF);
    plane[5 * n + i] = static_cast<uint8_t>(p.Z >> 8);
    plane[6 * n + i] = p.blue;
    plane[7 * n + i] = p.green;
    plane[8 * n + i] = p.red;
  }
  return bytes;
}

// Orders by Z, then Y, then X, packed into one key of 16 bits each. Points on the same grid
// position keep the order they were emitted in.
void SortCloudPoints(std::vector<CloudGridPoint>* points) {
  auto key = [](const CloudGridPoint& p) {
    return (uint64_t{p.Z} << 32) | (uint64_t{p.Y} << 16) | p.X;
  };
  std::stable_sort(points->begin(), points->end(),
                   [&](const CloudGridPoint& a, const CloudGridPoint& b) { return key(a) < key(b); });
}

// Leaves a border of one pixel on each side and holds the longer side to 4,096. A width of 1,000
// becomes 1,002 at scale 1; from 4,095 on the scale shrinks so that the longer side comes out at
// exactly 4,096.
void NavigationMapSize(int w, int h, int* mapWidth, int* mapHeight, double* scale) {
  const int m = std::max(w, h);
  *scale = m < 4095 ? 1.0 : 4093.0 / (m - 1);
  *mapWidth = static_cast<int>((w - 1) * *scale + 3.5);
  *mapHeight = static_cast<int>((h - 1) * *scale + 3.5);
}

// X runs up the image and Y to the left, so the point (0, 0) is the bottom right pixel. Given
// points sorted by Z, the highest one sets a pixel's colour. Points past the edge are skipped and
// untouched pixels stay transparent.
std::vector<uint8_t> DrawColourPlan(const std::vector<CloudGridPoint>& points, int w, int h) {
  std::vector<uint8_t> rgba(static_cast<size_t>(w) * h * 4, 0);
  for (const CloudGridPoint& p : points) {
    if (p.X >= h || p.Y >= w) continue;
    uint8_t* px = &rgba[(static_cast<size_t>(h - 1 - p.X) * w + (w - 1 - p.Y)) * 4];
    px[0] = p.red, px[1] = p.green, px[2] = p.blue, px[3] = 255;
  }
  return rgba;
}

std::vector<uint8_t> DrawGrayPlan(const std::vector<CloudGridPoint>& points, int w, int h) {
  std::vector<uint8_t> counts(static_cast<size_t>(w) * h, 0);
  for (const CloudGridPoint& p : points) {
    if (p.X >= h || p.Y >= w) continue;
    uint8_t& c = counts[static_cast<size_t>(h - 1 - p.X) * w + (w - 1 - p.Y)];
    // Held at 255, since wrapping to 0 would make the densest pixels look empty.
    if (c < 255) ++c;
  }
  int histogram[256] = {};
  int dense = 0;
  for (uint8_t c : counts)
    if (c > 6) ++histogram[c], ++dense;
  int t = 7;
  // Walks down from the fullest count until a quarter of the dense pixels, those with more than
  // six points, is covered; that count becomes the level drawn black. Between 7 and t the gray
  // falls evenly: with t = 16, a count of 11 gives 5 x 255 / 10 = 127. Since t is at least 7, the
  // divisor is never zero.
  for (int c = 255, running = 0; c > 6 && dense > 0; --c) {
    running += histogram[c];
    if (running * 4 >= dense) {
      t = c;
      break;
    }
  }
  std::vector<uint8_t> ga(counts.size() * 2, 0);
  for (size_t i = 0; i < counts.size(); ++i) {
    const int c = counts[i];
    int gray = 255;
    if (c >= t)
      gray = 0;
    else if (c >= 7)
      gray = (t - c) * 255 / (t - 6);
    ga[2 * i] = static_cast<uint8_t>(gray);
    ga[2 * i + 1] = c > 0 ? 255 : 0;
  }
  return ga;
}

// Goes from each target pixel back to the source and blends four gray values. The outer ring is
// never written and stays transparent. Opacity is not blended: one opaque source pixel makes the
// target opaque. For a source one pixel wide or high, both samples fall on the same pixel.
std::vector<uint8_t> ScaleNavigationMap(const std::vector<uint8_t>& gray, int w, int h, int mapWidth, int mapHeight,
                                        double scale) {
  std::vector<uint8_t> map(static_cast<size_t>(mapWidth) * mapHeight * 2, 0);
  for (int row = 1; row < mapHeight - 1; ++row)
    for (int column = 1; column < mapWidth - 1; ++column) {
      const double x = (column - 1) / scale, y = (row - 1) / scale;
      const int x0 = std::min(std::max(static_cast<int>(x), 0), std::max(w - 2, 0));
      const int y0 = std::min(std::max(static_cast<int>(y), 0), std::max(h - 2, 0));
      const int x1 = std::min(x0 + 1, w - 1), y1 = std::min(y0 + 1, h - 1);
      const double fx = std::min(std::max(x - x0, 0.0), 1.0), fy = std::min(std::max(y - y0, 0.0), 1.0);
      auto at = [&](int px, int py, int k) { return gray[(static_cast<size_t>(py) * w + px) * 2 + k]; };
      const double v = (1 - fy) * ((1 - fx) * at(x0, y0, 0) + fx * at(x1, y0, 0)) +
                       fy * ((1 - fx) * at(x0, y1, 0) + fx * at(x1, y1, 0));
      uint8_t* out = &map[(static_cast<size_t>(row) * mapWidth + column) * 2];
      out[0] = static_cast<uint8_t>(std::min(std::max(static_cast<int>(v + 0.5), 0), 255));
      out[1] = (at(x0, y0, 1) || at(x1, y0, 1) || at(x0, y1, 1) || at(x1, y1, 1)) ? 255 : 0;
    }
  return map;
}

void WriteGroupCloudAndPlans(TessaroManager& manager, const GroupCloud& cloud, bool indoor, bool writeConcise,
                             int density, bool cloud3D) {
  if (cloud.members.empty()) return;
  const GroupBox& box = cloud.box;
  CloudResolution r;
  // Pixel coordinates are 16 bits; a group too wide even for the coarsest
  // grid is left without files rather than written wrapped.
  if (!ChooseResolution(density, std::max({box.nx, box.ny, box.nz}), &r)) return;
  const std::string planName =
      manager.Node(static_cast<size_t>(cloud.members[0])).Name() + (cloud3D ? "-00000000.cld" : "-00000000.png");

  std::vector<CloudGridPoint> points;
  points.reserve(20000000);
  {
    // Declared before the resampler, which holds a bare pointer to it, and closed with this block
    // before the plans are written.
    std::unique_ptr<PointLineWriter> concise;
    if (writeConcise) concise.reset(new PointLineWriter(GroupFilePath(manager, cloud, "-concise.pts")));
    BlockResampler resampler(manager, cloud, r, indoor, concise.get(), &points);
    if (indoor) resampler.FindCeiling();
    for (const auto& voxel : cloud.map) resampler.Voxel(voxel.first);
  }

  const int w = r.sub * box.ny, h = r.sub * box.nx;
  int mapWidth = 0, mapHeight = 0;
  double scale = 1;
  NavigationMapSize(w, h, &mapWidth, &mapHeight, &scale);
  CloudFileHeader header;
  for (int i : cloud.members) {
    PanoNode& node = manager.Node(static_cast<size_t>(i));
    const int px = ClampedInt((node.position_x - box.minX) * r.ppu + 1e-9);
    const int py = ClampedInt((node.position_y - box.minY) * r.ppu + 1e-9);
    if (cloud3D) {
      node.plan_center_x = px;
      node.plan_center_y = py;
    } else {
      // Follows the mirrored axes and the border of the navigation map. With w = 1,000 the map is
      // 1,002 wide, and a node at py = 300 lands on column 700, which is source column 699 plus
      // the border.
      node.plan_center_x = ClampedInt((mapWidth - 2) - py * scale + 0.5);
      node.plan_center_y = ClampedInt((mapHeight - 2) - px * scale + 0.5);
    }
    node.plan_src = planName;
    if (i != cloud.members.back()) continue;
    // The floor values of the header: those of the group's last node.
    const double height = node.EstimateCameraHeight();
    header.floorMargin = ClampedInt(std::tan(6 * kDegree) * height * r.ppu + 0.5);
    // Half the side of the square around the node in which the lowest point is sought: a height of
    // 1.5 at 100 steps per unit gives 55. With no point inside, lowest keeps its start value.
    const int reach = ClampedInt(std::tan(20 * kDegree) * height * r.ppu + 0.5);
    int lowest = 65535;
    // Widened to 64 bits because px and py may sit at the limits of int, where a plain difference
    // would overflow.
    for (const CloudGridPoint& p : points)
      if (std::abs(int64_t{p.X} - px) <= reach && std::abs(int64_t{p.Y} - py) <= reach)
        lowest = std::min<int>(lowest, p.Z);
    header.floorZ = lowest + 6;
  }
  // The negated box corner in ten-thousandths of a unit: a minimum of -12.3456 is stored as
  // 123456.
  header.offsetX = static_cast<int32_t>(0.5 - box.minX * 10000);
  header.offsetY = static_cast<int32_t>(0.5 - box.minY * 10000);
  header.offsetZ = static_cast<int32_t>(0.5 - box.minZ * 10000);
  header.group = cloud.group;
  header.nx = box.nx, header.ny = box.ny, header.nz = box.nz;
  header.sub = r.sub, header.zsub = r.zsub;
  SortCloudPoints(&points);

  // Plans that are too large are left out, but the cloud file below is still written.
  if (PlanSizeAllowed(w, h)) {
    WritePlanPng(GroupFilePath(manager, cloud, "-color.png"), w, h, 4, DrawColourPlan(points, w, h).data());
    const std::vector<uint8_t> gray = DrawGrayPlan(points, w, h);
    WritePlanPng(GroupFilePath(manager, cloud, "-gray.png"), w, h, 2, gray.data());
    if (!cloud3D && PlanSizeAllowed(mapWidth, mapHeight))
      WritePlanPng(GroupFilePath(manager, cloud, "-00000000.png"), mapWidth, mapHeight, 2,
                   ScaleNavigationMap(gray, w, h, mapWidth, mapHeight, scale).data());
  }
  const std::vector<uint8_t> file = BuildCloudFileImage(header, points);
  WriteCloudFile(GroupFilePath(manager, cloud, "-00000000.tmp"), file);
  // The uncompressed image is written in both modes; the packed one is added for 3D alone, and
  // only if the compression succeeds.
  if (cloud3D) {
    std::vector<uint8_t> packed;
    if (CompressCloudBytes(file, &packed)) WriteCloudFile(GroupFilePath(manager, cloud, "-00000000.cld"), packed);
  }
}

}  // namespace tessaro
