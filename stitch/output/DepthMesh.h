// The surface of a depth capture: a Delaunay triangulation of the LiDAR
// points over the sphere of directions, built in the plane of longitude and
// polar angle where longitude wraps around by 2 pi. Points are inserted in a
// seeded random order; point location walks the history of splits and flips.
// After Build only the vertices and the output triangle list remain.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

struct MeshVertex {
  int32_t index;         // after Build: output number, or the vertex count when unused
  int32_t textureIndex;  // second texture coordinate number of a seam vertex (Wavefront writer)
  uint8_t flags;         // the point's flags; 0x20 used by a triangle, 0x10 seam vertex
  double longitude;      // radians, -pi..pi
  double polar;          // radians from the zenith, 0..pi
  double range;          // metres
};

constexpr uint8_t kMeshVertexUsed = 0x20;
constexpr uint8_t kMeshVertexSeam = 0x10;
constexpr uint8_t kMeshVertexUnusable = 0x03;  // no usable range (invalid or isolated point)

struct MeshTriangle;
struct MeshEdge;

class DepthMesh {
public:
  using Triangle = std::array<MeshVertex*, 3>;

  DepthMesh();
  ~DepthMesh();
  DepthMesh(const DepthMesh&) = delete;
  DepthMesh& operator=(const DepthMesh&) = delete;

  // Frees everything; no vertices, no triangles.
  void Clear();
  // Clear, then room for n vertices (and the six the build adds). False when
  // the memory is not there (the mesh stays empty).
  bool Reserve(int n);
  // Stores the next vertex; null when the reserved room is used up.
  MeshVertex* AddVertex(int flags, double longitude, double polar, double range);
  // Triangulates the added vertices. With the mesh option a point within
  // 5 mm of the plane of the triangle it falls in is left out. False when the
  // memory ran out (the mesh is then cleared).
  bool Build(bool meshOption);

  int VertexCount() const { return vertexCount_; }
  MeshVertex* Vertices() { return vertices_.get(); }
  const MeshVertex* Vertices() const { return vertices_.get(); }
  int UsedVertexCount() const { return usedCount_; }
  // The output triangles, by ascending smallest polar angle of their corners.
  const std::vector<Triangle>& Triangles() const { return triangles_; }

private:
  MeshTriangle* NewTriangle(MeshVertex* a, MeshVertex* b, MeshVertex* c, int sa, int sb, int sc);
  MeshEdge* NewEdge(MeshTriangle* first, MeshTriangle* second);
  MeshTriangle* Locate(const MeshVertex& v, int* shift) const;
  bool InsertVertex(MeshVertex* v, bool meshOption);
  void Legalise(MeshVertex* v, MeshTriangle* const* created);
  void FreeHistory();

  std::unique_ptr<MeshVertex[]> vertices_;
  int capacity_ = 0;
  int vertexCount_ = 0;
  int usedCount_ = 0;
  std::vector<std::unique_ptr<MeshTriangle[]>> trianglePools_;
  std::vector<std::unique_ptr<MeshEdge[]>> edgePools_;
  int triangleFill_ = 0, edgeFill_ = 0;
  MeshTriangle* root_ = nullptr;
  std::vector<Triangle> triangles_;
  uint64_t shuffleCounter_ = 0;
};
