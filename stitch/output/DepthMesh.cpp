#include "stitch/output/DepthMesh.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "stitch/core/KeyValueArray.h"
#include "stitch/output/AngleDifference.h"
#include "stitch/output/MeshGeometry.h"
#include "stitch/core/Ranhash.h"

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 2 * kPi;
constexpr int kTrianglesPerPool = 65536;  // 4 MiB of triangles
constexpr int kEdgesPerPool = 262144;     // 4 MiB of edge records
constexpr int kLegaliseStack = 256;
constexpr size_t kFetchAheadPools = 2;  // history beyond 8 MiB: point location fetches ahead
constexpr double kDuplicateAngle = 5e-5;
constexpr double kPlaneDistanceSquared = 2.5e-5;  // (5 mm)^2

}  // namespace

// A triangle of the insertion history. A leaf links its three sides (side k
// lies opposite corner k); a split triangle its children (the root keeps six,
// the extra three in the corner slots). Corner k is used at longitude
// + 2 pi shift[k]; the circumcircle is in those shifted coordinates, and the
// sign bit of r2 marks a split triangle.
struct MeshTriangle {
  union {
    MeshVertex* v[3];
    MeshTriangle* extra[3];
  };
  union {
    MeshEdge* edge[3];
    MeshTriangle* child[3];
  };
  float cx, cy, r2;
  int8_t shift[3];
  uint8_t childCount;

  bool Split() const { return std::signbit(r2); }
  double X(int k) const { return v[k]->longitude + kTwoPi * shift[k]; }
  double Y(int k) const { return v[k]->polar; }
  MeshTriangle* Child(int k) const { return k < 3 ? child[k] : extra[k - 3]; }
};

// The two triangles that share one side (null on the outer border).
struct MeshEdge {
  MeshTriangle* t[2];
  MeshTriangle* Other(const MeshTriangle* self) const { return t[0] == self ? t[1] : t[0]; }
  void Replace(const MeshTriangle* from, MeshTriangle* to) {
    if (t[0] == from)
      t[0] = to;
    else if (t[1] == from)
      t[1] = to;
  }
};

static_assert(sizeof(MeshTriangle) == 64, "triangles are 64-byte pool entries");
static_assert(sizeof(MeshEdge) == 16, "edge records are 16-byte pool entries");

namespace {

void ReplaceOn(MeshEdge* e, const MeshTriangle* from, MeshTriangle* to) {
  if (e) e->Replace(from, to);
}

// Orientation of p against the directed line a -> b (cross product of b - a
// and p - a), evaluated in one canonical order of a and b so that the two
// triangles sharing a side always see a point on opposite sides of it.
double Orient(double ax, double ay, double bx, double by, double px, double py) {
  if (ax < bx || (ax == bx && ay < by)) return (bx - ax) * (py - ay) - (by - ay) * (px - ax);
  return -((ax - bx) * (py - by) - (ay - by) * (px - bx));
}

// Corners of a triangle are clockwise in (longitude, polar): a point is
// inside (sides included) when no orientation is positive.
bool Contains(const MeshTriangle& t, double x, double y) {
  for (int k = 0; k < 3; ++k) {
    const int l = (k + 1) % 3;
    if (Orient(t.X(k), t.Y(k), t.X(l), t.Y(l), x, y) > 0) return false;
  }
  return true;
}

// Circumcircle in float. Collinear (or nearly collinear) corners get the
// centroid and radius 0: no point is ever inside, and nothing non-finite
// reaches the flip test.
void SetCircumcircle(MeshTriangle& t) {
  const double ax = t.X(0), ay = t.Y(0);
  const double bx = t.X(1) - ax, by = t.Y(1) - ay;
  const double cx = t.X(2) - ax, cy = t.Y(2) - ay;
  const double d = 2 * (bx * cy - by * cx);
  const double b2 = bx * bx + by * by, c2 = cx * cx + cy * cy;
  const double ux = (cy * b2 - by * c2) / d;
  const double uy = (bx * c2 - cx * b2) / d;
  const double r2 = ux * ux + uy * uy;
  if (d != 0 && std::isfinite(r2) && std::fabs(ux) < 1e15 && std::fabs(uy) < 1e15) {
    t.cx = static_cast<float>(ax + ux);
    t.cy = static_cast<float>(ay + uy);
    t.r2 = static_cast<float>(r2);
  } else {
    t.cx = static_cast<float>(ax + (bx + cx) / 3);
    t.cy = static_cast<float>(ay + (by + cy) / 3);
    t.r2 = 0.0f;
  }
}

// The next zero-filled record from a list of fixed-size pools.
template <typename T, int kPerPool>
T& NextPoolEntry(std::vector<std::unique_ptr<T[]>>& pools, int& fill) {
  if (pools.empty() || fill == kPerPool) {
    // Owned before the list grows, so a failing growth frees it.
    std::unique_ptr<T[]> pool(new T[kPerPool]());
    pools.push_back(std::move(pool));
    fill = 0;
  }
  return pools.back()[fill++];
}

void SetSides(MeshTriangle* t, MeshEdge* opposite0, MeshEdge* opposite1, MeshEdge* opposite2) {
  t->edge[0] = opposite0;
  t->edge[1] = opposite1;
  t->edge[2] = opposite2;
}

void MarkSplit(MeshTriangle& t, MeshTriangle* first, MeshTriangle* second, MeshTriangle* third) {
  t.child[0] = first;
  t.child[1] = second;
  t.child[2] = third;
  t.childCount = third ? 3 : 2;
  t.r2 = -std::fabs(t.r2) - 1.0f;
}

}  // namespace

DepthMesh::DepthMesh() = default;

DepthMesh::~DepthMesh() { Clear(); }

void DepthMesh::FreeHistory() {
  trianglePools_.clear();
  trianglePools_.shrink_to_fit();
  edgePools_.clear();
  edgePools_.shrink_to_fit();
  triangleFill_ = edgeFill_ = 0;
  root_ = nullptr;
}

void DepthMesh::Clear() {
  FreeHistory();
  vertices_.reset();
  capacity_ = vertexCount_ = usedCount_ = 0;
  triangles_ = std::vector<Triangle>();
}

bool DepthMesh::Reserve(int n) {
  Clear();
  shuffleCounter_ = 1000;
  if (n < 0) n = 0;
  try {
    vertices_.reset(new MeshVertex[static_cast<size_t>(n) + 6]());
    triangles_.reserve(2 * static_cast<size_t>(n) + 16);
  } catch (const std::bad_alloc&) {
    Clear();
    return false;
  }
  capacity_ = n;
  return true;
}

MeshVertex* DepthMesh::AddVertex(int flags, double longitude, double polar, double range) {
  if (vertexCount_ >= capacity_) return nullptr;
  MeshVertex& v = vertices_[vertexCount_];
  v.index = vertexCount_;
  v.textureIndex = 0;
  v.flags = static_cast<uint8_t>(flags);
  v.longitude = longitude;
  v.polar = polar;
  v.range = range;
  ++vertexCount_;
  return &v;
}

MeshTriangle* DepthMesh::NewTriangle(MeshVertex* a, MeshVertex* b, MeshVertex* c, int sa, int sb, int sc) {
  MeshTriangle& t = NextPoolEntry<MeshTriangle, kTrianglesPerPool>(trianglePools_, triangleFill_);
  t.v[0] = a;
  t.v[1] = b;
  t.v[2] = c;
  // Shifts are kept relative to the smallest one.
  const int low = std::min(sa, std::min(sb, sc));
  t.shift[0] = static_cast<int8_t>(sa - low);
  t.shift[1] = static_cast<int8_t>(sb - low);
  t.shift[2] = static_cast<int8_t>(sc - low);
  t.childCount = 0;
  if (a && b && c) SetCircumcircle(t);
  return &t;
}

MeshEdge* DepthMesh::NewEdge(MeshTriangle* first, MeshTriangle* second) {
  MeshEdge& e = NextPoolEntry<MeshEdge, kEdgesPerPool>(edgePools_, edgeFill_);
  e.t[0] = first;
  e.t[1] = second;
  return &e;
}

MeshTriangle* DepthMesh::Locate(const MeshVertex& v, int* shift) const {
  MeshTriangle* t = root_;
  int j = 0;
  const bool fetchAhead = trianglePools_.size() > kFetchAheadPools;
  while (t->Split()) {
    // A long history (hundreds of megabytes for a real capture) keeps the
    // walk waiting on memory more than on its tests. The children of a split
    // lie side by side; their corners and their own children are fetched
    // together before the tests need them.
    for (int k = 0; k < t->childCount && fetchAhead; ++k) {
      const MeshTriangle* c = t->Child(k);
      for (const MeshVertex* corner : c->v) __builtin_prefetch(corner);
      if (c->Split())
        for (int g = 0; g < c->childCount; ++g) __builtin_prefetch(c->Child(g));
    }
    MeshTriangle* next = nullptr;
    for (int k = 0; k < t->childCount && !next; ++k) {
      MeshTriangle* c = t->Child(k);
      const int high = std::max(c->shift[0], std::max(c->shift[1], c->shift[2]));
      for (int s = 0; s <= high; ++s) {
        if (Contains(*c, v.longitude + kTwoPi * s, v.polar)) {
          next = c;
          j = s;
          break;
        }
      }
    }
    if (!next) return nullptr;
    t = next;
  }
  *shift = j;
  return t;
}

bool DepthMesh::InsertVertex(MeshVertex* v, bool meshOption) {
  int j = 0;
  MeshTriangle* t = Locate(*v, &j);
  if (!t) return false;
  const double vx = v->longitude + kTwoPi * j;

  if (meshOption) {
    const MeshPoint a = SphereDirectionLookup(t->v[0]->longitude, t->v[0]->polar, t->v[0]->range);
    const MeshPoint b = SphereDirectionLookup(t->v[1]->longitude, t->v[1]->polar, t->v[1]->range);
    const MeshPoint c = SphereDirectionLookup(t->v[2]->longitude, t->v[2]->polar, t->v[2]->range);
    const MeshPoint p = SphereDirectionLookup(v->longitude, v->polar, v->range);
    const double ux = b.x - a.x, uy = b.y - a.y, uz = b.z - a.z;
    const double wx = c.x - a.x, wy = c.y - a.y, wz = c.z - a.z;
    const double nx = uy * wz - uz * wy, ny = uz * wx - ux * wz, nz = ux * wy - uy * wx;
    const double n2 = nx * nx + ny * ny + nz * nz;
    const double dot = nx * (p.x - a.x) + ny * (p.y - a.y) + nz * (p.z - a.z);
    if (n2 > 1e-9 && dot * dot / n2 < kPlaneDistanceSquared) return false;
  }
  for (int k = 0; k < 3; ++k)
    if (std::fabs(vx - t->X(k)) < kDuplicateAngle && std::fabs(v->polar - t->Y(k)) < kDuplicateAngle) return false;

  MeshVertex* a = t->v[0];
  MeshVertex* b = t->v[1];
  MeshVertex* c = t->v[2];
  const int sa = t->shift[0], sb = t->shift[1], sc = t->shift[2];
  MeshEdge* eBC = t->edge[0];
  MeshEdge* eCA = t->edge[1];
  MeshEdge* eAB = t->edge[2];
  MeshTriangle* n0 = NewTriangle(v, a, b, j, sa, sb);
  MeshTriangle* n1 = NewTriangle(v, b, c, j, sb, sc);
  MeshTriangle* n2 = NewTriangle(v, c, a, j, sc, sa);
  MeshEdge* eVA = NewEdge(n0, n2);
  MeshEdge* eBV = NewEdge(n0, n1);
  MeshEdge* eCV = NewEdge(n1, n2);
  SetSides(n0, eAB, eBV, eVA);
  SetSides(n1, eBC, eCV, eBV);
  SetSides(n2, eCA, eVA, eCV);
  ReplaceOn(eAB, t, n0);
  ReplaceOn(eBC, t, n1);
  ReplaceOn(eCA, t, n2);
  MarkSplit(*t, n0, n1, n2);
  MeshTriangle* created[3] = {n0, n1, n2};
  Legalise(v, created);
  return true;
}

void DepthMesh::Legalise(MeshVertex* v, MeshTriangle* const* created) {
  MeshTriangle* stack[kLegaliseStack];
  int size = 0;
  for (int k = 0; k < 3; ++k) stack[size++] = created[k];
  while (size > 0) {
    const int before = size;
    MeshTriangle* t = stack[--size];
    if (t->Split()) continue;
    MeshEdge* e = t->edge[0];  // the side opposite v (corner 0 of every new triangle)
    MeshTriangle* other = e ? e->Other(t) : nullptr;
    if (!other) continue;
    int k = 0;
    while (k < 3 && other->edge[k] != e) ++k;
    if (k == 3) continue;
    const double dx = WrapAngleDifference(v->longitude - other->cx);
    const double dy = v->polar - other->cy;
    if (!(dx * dx + dy * dy < other->r2)) continue;

    // Corners of the quad v, a, d, b in t's coordinates.
    MeshVertex* a = t->v[1];
    MeshVertex* b = t->v[2];
    MeshVertex* d = other->v[k];
    const int delta = t->shift[1] - other->shift[(k + 2) % 3];
    const int sd = other->shift[k] + delta;
    const double xv = t->X(0), yv = t->Y(0), xa = t->X(1), ya = t->Y(1), xb = t->X(2), yb = t->Y(2);
    const double xd = d->longitude + kTwoPi * sd, yd = d->polar;
    // Only a convex quad is flipped (both new triangles clockwise).
    if (!(Orient(xv, yv, xa, ya, xd, yd) < 0 && Orient(xv, yv, xd, yd, xb, yb) < 0)) continue;

    MeshEdge* eAD = other->edge[(k + 1) % 3];
    MeshEdge* eDB = other->edge[(k + 2) % 3];
    MeshEdge* eBV = t->edge[1];
    MeshEdge* eVA = t->edge[2];
    MeshTriangle* t1 = NewTriangle(v, a, d, t->shift[0], t->shift[1], sd);
    MeshTriangle* t2 = NewTriangle(v, d, b, t->shift[0], sd, t->shift[2]);
    SetSides(t1, eAD, e, eVA);
    SetSides(t2, eDB, eBV, e);
    e->t[0] = t1;
    e->t[1] = t2;
    ReplaceOn(eAD, other, t1);
    ReplaceOn(eDB, other, t2);
    ReplaceOn(eVA, t, t1);
    ReplaceOn(eBV, t, t2);
    MarkSplit(*t, t1, t2, nullptr);
    MarkSplit(*other, t1, t2, nullptr);
    if (before < kLegaliseStack - 1) {
      stack[size++] = t1;
      stack[size++] = t2;
    }
  }
}

bool DepthMesh::Build(bool meshOption) {
  const int n = vertexCount_;
  triangles_.clear();
  usedCount_ = 0;
  if (n == 0) return true;
  try {
    MeshVertex* verts = vertices_.get();
    int top = 0, bottom = 0;
    for (int i = 1; i < n; ++i) {
      if (verts[i].polar < verts[top].polar) top = i;
      if (verts[i].polar > verts[bottom].polar) bottom = i;
    }
    const double lons[3] = {-kPi, -kPi / 3, kPi / 3};
    const MeshVertex topV = verts[top], bottomV = verts[bottom];
    for (int k = 0; k < 3; ++k) verts[n + k] = MeshVertex{n + k, 0, topV.flags, lons[k], 0.0, topV.range};
    for (int k = 0; k < 3; ++k) verts[n + 3 + k] = MeshVertex{n + 3 + k, 0, bottomV.flags, lons[k], kPi, bottomV.range};
    vertexCount_ = n + 6;

    MeshVertex* p0 = verts + n;
    root_ = NewTriangle(nullptr, nullptr, nullptr, 0, 0, 0);
    MeshTriangle* ring[6] = {
        NewTriangle(p0, p0 + 3, p0 + 1, 0, 0, 0), NewTriangle(p0 + 1, p0 + 3, p0 + 4, 0, 0, 0),
        NewTriangle(p0 + 1, p0 + 4, p0 + 2, 0, 0, 0), NewTriangle(p0 + 2, p0 + 4, p0 + 5, 0, 0, 0),
        NewTriangle(p0 + 2, p0 + 5, p0, 0, 0, 1),     NewTriangle(p0, p0 + 5, p0 + 3, 1, 0, 1)};
    // Neighbours around the ring share a side; the top and bottom sides have
    // no neighbour. The side of ring[k] shared with ring[k + 1] lies opposite
    // the corner that ring[k + 1] does not have.
    for (int k = 0; k < 6; ++k) {
      MeshTriangle* t = ring[k];
      MeshTriangle* u = ring[(k + 1) % 6];
      MeshEdge* e = NewEdge(t, u);
      for (int side = 0; side < 3; ++side) {
        const MeshVertex* opposite = t->v[side];
        if (opposite != u->v[0] && opposite != u->v[1] && opposite != u->v[2]) t->edge[side] = e;
      }
      for (int side = 0; side < 3; ++side) {
        const MeshVertex* opposite = u->v[side];
        if (opposite != t->v[0] && opposite != t->v[1] && opposite != t->v[2]) u->edge[side] = e;
      }
    }
    root_->child[0] = ring[0];
    root_->child[1] = ring[1];
    root_->child[2] = ring[2];
    root_->extra[0] = ring[3];
    root_->extra[1] = ring[4];
    root_->extra[2] = ring[5];
    root_->childCount = 6;
    root_->r2 = -1.0f;

    // Seeded Fisher-Yates order from the back.
    std::vector<int> order(n);
    for (int i = 0; i < n; ++i) order[i] = i;
    for (int p = n; p >= 2; --p) {
      const int j = static_cast<int>(Ranhash(shuffleCounter_) % static_cast<uint64_t>(p));
      std::swap(order[p - 1], order[j]);
      ++shuffleCounter_;
    }
    for (int i : order) InsertVertex(verts + i, meshOption);

    // Leaves become the output, by ascending smallest polar angle.
    std::vector<Triangle> leaves;
    for (size_t pool = 0; pool < trianglePools_.size(); ++pool) {
      const int fill = pool + 1 == trianglePools_.size() ? triangleFill_ : kTrianglesPerPool;
      for (int k = 0; k < fill; ++k) {
        const MeshTriangle& t = trianglePools_[pool][k];
        if (t.Split()) continue;
        leaves.push_back(Triangle{t.v[0], t.v[1], t.v[2]});
        for (MeshVertex* c : leaves.back()) c->flags |= kMeshVertexUsed;
      }
    }
    FreeHistory();
    KeyValueArray byPolar;
    byPolar.keys = new double[leaves.size() + 1];
    byPolar.values = new int64_t[leaves.size() + 1];
    byPolar.count = static_cast<int32_t>(leaves.size());
    for (size_t k = 0; k < leaves.size(); ++k) {
      byPolar.keys[k] = std::min(leaves[k][0]->polar, std::min(leaves[k][1]->polar, leaves[k][2]->polar));
      byPolar.values[k] = static_cast<int64_t>(k);
    }
    byPolar.SortAscending();
    triangles_.clear();
    triangles_.reserve(leaves.size());
    for (size_t k = 0; k < leaves.size(); ++k) triangles_.push_back(leaves[static_cast<size_t>(byPolar.values[k])]);

    // Used vertices are numbered by ascending longitude.
    std::vector<int> used;
    for (int i = 0; i < vertexCount_; ++i) {
      if (verts[i].flags & kMeshVertexUsed)
        used.push_back(i);
      else
        verts[i].index = vertexCount_;
    }
    std::stable_sort(used.begin(), used.end(),
                     [verts](int x, int y) { return verts[x].longitude < verts[y].longitude; });
    for (size_t k = 0; k < used.size(); ++k) verts[used[k]].index = static_cast<int32_t>(k);
    usedCount_ = static_cast<int>(used.size());
    return true;
  } catch (const std::bad_alloc&) {
    Clear();
    return false;
  }
}
