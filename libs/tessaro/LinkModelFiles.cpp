/*
 * Turns a closed ring of walls into the view that each of two panoramas has of it, at two levels,
 * and writes each level as one file. WriteLinkModels builds side 0 and side 1 before it writes,
 * because the file joins both arrays. A build casts one ray per grid point for the distances, then
 * projects the wall corners and walks the edges between them for the boundary crossings. The
 * corner and segment lists are scratch that the next build refills, while the two model arrays
 * last until their file is written.
 */
#include "libs/tessaro/LinkModelFiles.h"

#include <algorithm>
#include <cmath>

#include "libs/tessaro/PanoMatch.h"
#include "libs/tessaro/PanoNode.h"
#include "libs/tessaro/TessaroSettings.h"
#include "stitch/core/StdFile.h"

namespace tessaro {

namespace {

double Dot(const Vec3& a, const Vec3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
double Length(const Vec3& v) { return std::sqrt(Dot(v, v)); }
bool Finite(const Vec3& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }
Vec3 Cross(const Vec3& a, const Vec3& b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
Vec3 Mix(const Vec3& a, const Vec3& b, double o) {
  return {a.x * (1 - o) + b.x * o, a.y * (1 - o) + b.y * o, a.z * (1 - o) + b.z * o};
}

// A position in 1/512 cell, moved off a cell boundary towards the exact one.
int Sub512(double exact) {
  // 1023.7 rounds to 1024, a multiple of 512, and goes back to 1023; 1024.3 becomes 1025. A value
  // exactly on a boundary goes down, so 0 gives -1, which XOf wraps to W - 1.
  int x = static_cast<int>(exact + 0.5);
  if (x % 512 == 0) x += exact > x ? 1 : -1;
  return x;
}

// Distance along v to the first wall of the ring that v falls on, its cap
// plane when v passes above or below it; -1 without a hit.
double RingDistance(const std::vector<WallSegment>& walls, const std::vector<int>& ring, int side, const Vec3& v) {
  for (int index : ring) {
    const WallSegment& w = walls[static_cast<size_t>(index)];
    const double d = w.wall[side].DepthAlong(v);
    if (!(d > 0) || !w.Inside(side, kStartEdge, v) || !w.Inside(side, kEndEdge, v)) continue;
    if (!w.Inside(side, kLowerEdge, v)) return w.lower[side].DepthAlong(v);
    if (!w.Inside(side, kUpperEdge, v)) return w.upper[side].DepthAlong(v);
    return d;
  }
  return -1;
}

// The point of the wall plane on the line where two edge planes meet.
Vec3 CornerOf(const WallSegment& w, int side, int capEdge) {
  // The edge planes have no offset and so pass through the camera, and u lies in both. k stretches
  // u until it meets the wall plane, normal * p + offset = 0; the length and sign of u cancel out.
  const Vec3 u = Cross(w.edge[side][kStartEdge], w.edge[side][capEdge]);
  const double k = -w.wall[side].offset / Dot(w.wall[side].normal, u);
  return {u.x * k, u.y * k, u.z * k};
}

void Push(std::vector<uint16_t>* out, int x, int y, double distance) {
  out->push_back(static_cast<uint16_t>(x));
  out->push_back(static_cast<uint16_t>(y));
  out->push_back(EncodeLinkDistance(distance));
}

// Longitude b moved by whole turns to within pi of `near`.
double Near(double b, double near) {
  while (b - near > kPi) b -= kTwoPi;
  while (near - b > kPi) b += kTwoPi;
  return b;
}

// The cell-boundary crossings of a segment, walked in steps of about a
// tenth of a cell.
void AddCrossings(const LinkModelGrid& g, const Vec3& start, const Vec3& end, std::vector<uint16_t>* out) {
  double o = 0, step = 0.001;
  bool first = true;
  double prevLon = 0, prevPolar = 0, prevR = 0;
  int prevColumn = 0, prevRow = 0;
  for (;;) {
    const Vec3 p = Mix(start, end, o);
    const double r = Length(p);
    const Point2 dir = VectorToSphere(p);
    const double lon = g.IntoRange(dir.x), polar = dir.y;
    const int column = static_cast<int>((lon - g.lonMin) / g.step);
    // The floor keeps half a cell before polarMin at row -1, where a cast would give 0 and hide
    // the entry into the grid. Past polarMax the row is rows - 1, so leaving the grid counts as a
    // row change too.
    const int row = polar > g.polarMax ? g.rows - 1 : static_cast<int>(std::floor((polar - g.polarMin) / g.step));
    if (!first) {
      const double lonHere = Near(lon, prevLon);
      if (column != prevColumn) {
        const bool larger = lonHere > prevLon;
        const int boundaryColumn = larger ? column : prevColumn;
        const double boundary = Near(g.lonMin + boundaryColumn * g.step, larger ? lonHere : prevLon);
        const double f = (boundary - prevLon) / (lonHere - prevLon);
        const double polarThere = prevPolar * (1 - f) + polar * f;
        if (polarThere > g.polarMin + 1e-9 && polarThere < g.polarMax - 1e-9)
          Push(out, boundaryColumn * 512, g.YOf(polarThere), prevR * (1 - f) + r * f);
      }
      if (row != prevRow) {
        const bool larger = polar > prevPolar;
        const double top = larger ? polar : prevPolar;
        const int boundaryRow = larger ? row : prevRow;
        const bool beyond = top > g.polarMax;
        const double boundary = beyond ? g.polarMax : g.polarMin + boundaryRow * g.step;
        if (boundaryRow >= 0 && boundaryRow < g.rows) {
          const double f = (boundary - prevPolar) / (polar - prevPolar);
          const double lonThere = g.IntoRange(prevLon * (1 - f) + lonHere * f);
          Push(out, g.XOf(lonThere), beyond ? g.H - 1 : boundaryRow * 512, prevR * (1 - f) + r * f);
        }
      }
      // The next step is scaled by the movement just seen: if a step of 0.001 moved the direction
      // by a twentieth of a cell, the next is 0.002, aiming at a tenth.
      const double change = std::max(std::fabs(lonHere - prevLon), std::fabs(polar - prevPolar));
      // A sample that did not move: the rest of the segment in one step.
      step = change > 0 ? step * (0.1 * g.step / change) : 1;
    }
    first = false;
    prevLon = lon, prevPolar = polar, prevR = r;
    prevColumn = column, prevRow = row;
    if (o >= 0.999999999) break;
    o = std::min(o + step, 1.0);
  }
}

}  // namespace

// The root spends more of the 16 bits on near distances: 1 is stored as 2000, 4 as 4000, and the
// limit is reached near 1074. A cell without a hit therefore reads the same as a distance of 1.
uint16_t EncodeLinkDistance(double d) {
  if (!(d > 0) || !std::isfinite(d)) d = 1;
  const double v = std::sqrt(d) * 2000 + 0.5;
  return v >= 65535 ? uint16_t{65535} : static_cast<uint16_t>(v);
}

LinkModelGrid::LinkModelGrid(const PanoMatch& match, int level, int side) {
  const PanoNode& node = side == 0 ? *match.NodeA() : *match.NodeB();
  const TagPanoramaFileInfo& info = node.Reader().fileInfo;
  lonMin = info.output_min_x, lonMax = info.output_max_x;
  polarMin = info.output_min_y, polarMax = info.output_max_y;
  // 2 pi / 2^(L/2) / (c >> h): L = 10 (c = 128, h = 5) coarse, L = 9
  // (c = 96, h = 4) fine.
  step = level == 0 ? kTwoPi / 128 : kTwoPi / std::pow(2.0, 4.5) / 6;
  // Rounds up, with 1e-9 taken off so that a whole number gains no extra column: 128 cells give
  // 128 columns, the fine level's 135.76 give 136.
  columns = static_cast<int>(kTwoPi / step + 1 - 1e-9);
  // One more than the cells rounded up, because rows are lines and both ends need one: 64 cells of
  // height give 65 rows, the last at polarMax.
  rows = std::max(0, static_cast<int>((polarMax - polarMin) / step + 2 - 1e-9));
  W = static_cast<int>(kTwoPi / step * 512 + 0.5);
  H = static_cast<int>((polarMax - polarMin) / step * 512 + 0.5);
}

double LinkModelGrid::IntoRange(double u) const {
  // An infinite value would keep one of the loops below running for ever, and a NaN would pass
  // through both.
  if (!std::isfinite(u)) return lonMin;
  while (u < lonMin) u += kTwoPi;
  while (u > lonMax && u - kTwoPi >= lonMin) u -= kTwoPi;
  return u;
}

int LinkModelGrid::XOf(double longitude) const {
  const int x = Sub512((IntoRange(longitude) - lonMin) / step * 512);
  return W > 0 ? ((x % W) + W) % W : 0;
}

int LinkModelGrid::YOf(double polar) const { return std::min(Sub512((polar - polarMin) / step * 512), H - 1); }

bool CollectRing(const std::vector<WallSegment>& walls, int first, std::vector<int>* ring) {
  ring->clear();
  const int n = static_cast<int>(walls.size());
  int w = first;
  for (int steps = 0; steps < n; ++steps) {
    if (w < 0 || w >= n) return false;
    ring->push_back(w);
    w = walls[static_cast<size_t>(w)].next;
    // Compared after the step, so a wall that follows itself is a ring of one. A chain that falls
    // into a loop without `first` uses up its n steps and fails.
    if (w == first) return true;
  }
  return false;
}

void BuildLinkModelGrid(LinkModelBuffers& buffers, PanoMatch& match, const std::vector<WallSegment>& walls,
                        const std::vector<int>& ring, int level, int side) {
  const LinkModelGrid g(match, level, side);
  std::vector<uint16_t>& out = buffers.model[side];
  out.clear();
  out.resize(4 + static_cast<size_t>(g.columns) * static_cast<size_t>(g.rows));
  out[0] = static_cast<uint16_t>(g.columns);
  out[1] = static_cast<uint16_t>(g.rows);
  double lastRowSum = 0;
  for (int i = 0; i < g.rows; ++i) {
    const double polar = std::min(g.polarMin + i * g.step, g.polarMax);
    for (int j = 0; j < g.columns; ++j) {
      const Vec3 v = SphereToVector({std::min(g.lonMin + j * g.step, g.lonMax), polar});
      double d = RingDistance(walls, ring, side, v);
      // The encoder would store 2000 for such a value anyway, but a single NaN here would spoil
      // lastRowSum and with it the elevation.
      if (!std::isfinite(d)) d = -1;
      out[4 + static_cast<size_t>(i) * static_cast<size_t>(g.columns) + static_cast<size_t>(j)] =
          EncodeLinkDistance(d);
      if (i == g.rows - 1) lastRowSum += d;
    }
  }
  if (g.rows > 0 && g.columns > 0) {
    // A mean of 2 along the last row gives pi - pi / 4 = 3 pi / 4, and shorter means move towards
    // pi / 2. WriteLinkModels builds the fine level last, so its value is the one that stays.
    const double elevation = kPi - std::atan2(2.0, lastRowSum / g.columns);
    (side == 1 ? match.params.icon_y0 : match.params.icon_y1) = elevation;
  }

  // The outline: two corners per wall, its vertical edge and the edges to
  // the next wall's corners.
  buffers.corners.clear();
  buffers.segment_starts.clear();
  buffers.segment_ends.clear();
  for (int index : ring) {
    const WallSegment& w = walls[static_cast<size_t>(index)];
    // Start corners are enough, as a wall ends where the next one starts. Ring wall m gets its
    // upper corner at 2 m and its lower one at 2 m + 1, an order the segment loops rely on.
    buffers.corners.push_back(CornerOf(w, side, kUpperEdge));
    buffers.corners.push_back(CornerOf(w, side, kLowerEdge));
  }
  const size_t n = ring.size();
  for (size_t m = 0; m < n; ++m) {
    buffers.segment_starts.push_back(buffers.corners[2 * m]);
    buffers.segment_ends.push_back(buffers.corners[2 * m + 1]);
  }
  for (size_t m = 0; m < n; ++m) {
    const size_t k = (m + 1) % n;
    for (size_t c = 0; c < 2; ++c) {
      buffers.segment_starts.push_back(buffers.corners[2 * m + c]);
      buffers.segment_ends.push_back(buffers.corners[2 * k + c]);
    }
  }
  const size_t gridEnd = out.size();
  for (const Vec3& c : buffers.corners) {
    if (!Finite(c)) continue;
    const Point2 dir = VectorToSphere(c);
    // A corner outside the polar bounds is left out, yet its edges are still walked below, since
    // part of them may lie inside.
    if (dir.y > g.polarMin + 1e-9 && dir.y < g.polarMax - 1e-9) Push(&out, g.XOf(dir.x), g.YOf(dir.y), Length(c));
  }
  const size_t cornerEnd = out.size();
  for (size_t s = 0; s < buffers.segment_starts.size(); ++s) {
    // A corner of a degenerate wall (edge planes parallel to it) has no place.
    if (Finite(buffers.segment_starts[s]) && Finite(buffers.segment_ends[s]))
      AddCrossings(g, buffers.segment_starts[s], buffers.segment_ends[s], &out);
  }
  out[2] = static_cast<uint16_t>(std::min<size_t>(cornerEnd - gridEnd, 65535));
  out[3] = static_cast<uint16_t>(std::min<size_t>(out.size() - cornerEnd, 65535));
}

std::string LinkModelFileName(const std::string& nameA, const std::string& nameB, int level) {
  const bool aFirst = nameA.compare(nameB) <= 0;
  return (aFirst ? nameA : nameB) + "_" + (aFirst ? nameB : nameA) + (level == 0 ? "_0.dat" : "_1.dat");
}

void WriteLinkModelFile(const LinkModelBuffers& buffers, const PanoMatch& match, const std::string& folder,
                        int level) {
  const std::string a = match.NodeA()->Name(), b = match.NodeB()->Name();
  // Has to be the same comparison as in LinkModelFileName, or the arrays would not follow the
  // order of the names in the file name.
  const int firstSide = a.compare(b) <= 0 ? 0 : 1;
  std::vector<uint16_t> words(buffers.model[firstSide]);
  words.insert(words.end(), buffers.model[1 - firstSide].begin(), buffers.model[1 - firstSide].end());
  std::vector<unsigned char> bytes(words.size() * 2);
  for (size_t i = 0; i < words.size(); ++i) {
    bytes[2 * i] = static_cast<unsigned char>(words[i] & 0xFF);
    bytes[2 * i + 1] = static_cast<unsigned char>(words[i] >> 8);
  }
  // The folder is joined as it stands, so it must end with its own separator.
  StdFile file((folder + LinkModelFileName(a, b, level)).c_str());
  if (!file.Open(false)) return;
  file.Write(bytes.data(), static_cast<int>(bytes.size()));
  file.Close();
}

void WriteLinkModels(LinkModelBuffers& buffers, PanoMatch& match, const std::vector<WallSegment>& walls, int first) {
  std::vector<int> ring;
  if (!CollectRing(walls, first, &ring)) return;
  const std::string& folder = TessaroSettings::Instance().work_folder;
  for (int level = 0; level < 2; ++level) {
    BuildLinkModelGrid(buffers, match, walls, ring, level, 0);
    BuildLinkModelGrid(buffers, match, walls, ring, level, 1);
    WriteLinkModelFile(buffers, match, folder, level);
  }
}

}  // namespace tessaro
