/*
 * Turns a depth mesh into a pair of text files, a material and an OBJ that refers to it by name.
 * The material is written and closed first; then the triangles are tested, seam vertices flagged
 * and numbered, and the OBJ written from those results. Faces refer to vertices and texture
 * coordinates by position, so the order of the lists and the numbers in the faces must change
 * together. The renames come last, and an early return leaves the temporary files to the
 * destructors.
 */
#include "stitch/output/WavefrontWriter.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/ReplacingFile.h"
#include "stitch/output/MeshGeometry.h"

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 2 * kPi;
constexpr size_t kTextBuffer = 16u << 20;

// A file under a temporary name, text collected in a buffer and written out
// before it would fill. Any short write fails the file; the temporary file is
// removed unless Commit moved it into place.
class BufferedTextFile {
public:
  explicit BufferedTextFile(std::string target) : target_(std::move(target)), temp_(target_ + ".tmp") {}
  ~BufferedTextFile() {
    if (file_) std::fclose(file_);
    if (!committed_) std::remove(temp_.c_str());
  }
  BufferedTextFile(const BufferedTextFile&) = delete;
  BufferedTextFile& operator=(const BufferedTextFile&) = delete;

  bool Open() {
    file_ = std::fopen(temp_.c_str(), "wb");
    if (!file_) return false;
    buffer_.reserve(kTextBuffer);
    return true;
  }
  // A fixed line, written as it is.
  void Line(const char* text) { Line("%s", text); }
  template <typename First, typename... Rest>
  void Line(const char* format, First first, Rest... rest) {
    char text[1024];
    const int n = std::snprintf(text, sizeof text, format, first, rest...);
    // snprintf returns the length the whole line needs, so a line too long for the array fails the
    // file instead of going out cut short. The longest accepted line has 1021 characters.
    if (n < 0 || n >= static_cast<int>(sizeof text) - 2) {
      ok_ = false;
      return;
    }
    // The 2 counts the line end. Flushing here keeps the text below the 16 MiB reserved in Open,
    // so appending does not reallocate.
    if (buffer_.size() + n + 2 >= kTextBuffer) Flush();
    buffer_.append(text, n);
    buffer_.append("\r\n");
  }
  // Writes the rest and closes the file; false when anything failed.
  bool Finish() {
    Flush();
    // fclose may be the first call to report a failed write, so its result counts too. Clearing
    // the pointer afterwards keeps the destructor from closing the file twice.
    if (file_ && std::fclose(file_) != 0) ok_ = false;
    file_ = nullptr;
    return ok_;
  }
  // Moves the finished file onto its target in one rename, which replaces
  // an existing target whole.
  bool Commit() {
    // Call this after Finish has returned true, with the file closed. If the rename fails,
    // committed_ stays false and the destructor removes the temporary file.
    committed_ = ReplacingFile::RenameOver(temp_.c_str(), target_.c_str()) == 0;
    return committed_;
  }

private:
  void Flush() {
    // An empty buffer is no failure. After a failed write the text is dropped and ok_ stays false,
    // so later lines may still be added but Finish reports the failure.
    if (!buffer_.empty() && (!file_ || std::fwrite(buffer_.data(), 1, buffer_.size(), file_) != buffer_.size()))
      ok_ = false;
    buffer_.clear();
  }

  // target_ must stay declared before temp_, because the constructor builds temp_ from it and
  // members are initialised in declaration order.
  std::string target_, temp_;
  std::FILE* file_ = nullptr;
  std::string buffer_;
  bool ok_ = true;
  bool committed_ = false;
};

void Header(BufferedTextFile& f, const char* kind, const char* makerAddress) {
  f.Line("# ");
  f.Line("# Wavefront %s file", kind);
  f.Line("# Created in Torvan Kestrio");
  f.Line("# %s", makerAddress);
}

// Corners at longitudes 3.1, 3.0 and -3.1 spread over 6.2, more than half a turn, so the triangle
// is taken to run across the seam at pi.
bool CrossesSeam(const DepthMesh::Triangle& t) {
  const double low = std::min(t[0]->longitude, std::min(t[1]->longitude, t[2]->longitude));
  const double high = std::max(t[0]->longitude, std::max(t[1]->longitude, t[2]->longitude));
  return high - low > kPi;
}

// A side passes when its first corner has a usable range and the range
// changes no faster than its angle allows.
bool SidePasses(const MeshVertex& a, const MeshVertex& b) {
  if (a.flags & kMeshVertexUnusable) return false;
  // The ratio is the same in both directions. Ranges 2.0 and 2.2 give 0.1: too much at an angle of
  // 0.004, where the limit is 0.06, but allowed at 0.01, where it is 0.15.
  const double ratio = std::max(a.range / b.range, b.range / a.range) - 1;
  return ratio <= std::max(15 * MeshVertexAngle(a, b), 0.06);
}

}  // namespace

bool WriteObjMtl(DepthMesh& mesh, int textureWidth, const char* objPath, const char* makerAddress) {
  if (!objPath) return false;
  const std::string path(objPath);
  const size_t slash = path.find_last_of("/\\");
  if (slash == std::string::npos || path.size() < 4) return false;
  const std::string base = path.substr(0, path.size() - 4);
  // Rejects a path whose last four characters include the separator: "out/obj" would leave the
  // base "out" and no file name. For "out/room.obj" the base is "out/room" and the name "room".
  if (base.size() <= slash) return false;
  const std::string name = base.substr(slash + 1);
  const std::string material = name + "_Material_u1_v1";
  if (!makerAddress) makerAddress = kMeshMakerAddress;
  if (textureWidth <= 0) textureWidth = 1;

  BufferedTextFile mtl(base + ".mtl");
  if (!mtl.Open()) return false;
  Header(mtl, "material", makerAddress);
  mtl.Line("# ");
  mtl.Line("%s", "");
  mtl.Line("newmtl %s", material.c_str());
  mtl.Line("Ka 1 1 1");
  mtl.Line("Kd 1 1 1");
  mtl.Line("d 1");
  mtl.Line("Ns 0");
  mtl.Line("illum 1");
  mtl.Line("map_Kd %s", (name + "_u1_v1.jpg").c_str());
  if (!mtl.Finish()) return false;

  const std::vector<DepthMesh::Triangle>& triangles = mesh.Triangles();
  // Decided before any face is written, because the OBJ header already states the number of faces.
  std::vector<char> kept(triangles.size());
  int keptCount = 0;
  for (size_t k = 0; k < triangles.size(); ++k) {
    const DepthMesh::Triangle& t = triangles[k];
    // Going round the triangle makes each corner the first of one side, so a kept triangle has had
    // all three corners checked for a usable range.
    kept[k] = SidePasses(*t[0], *t[1]) && SidePasses(*t[1], *t[2]) && SidePasses(*t[2], *t[0]);
    keptCount += kept[k];
    // Dropped triangles flag their corners too, so the seam list may hold coordinates that no face
    // uses.
    if (CrossesSeam(t))
      for (MeshVertex* v : t) v->flags |= kMeshVertexSeam;
  }

  // Used vertices in output order; seam vertices numbered in that order.
  MeshVertex* vertices = mesh.Vertices();
  const int used = mesh.UsedVertexCount();
  // A slot that no vertex claims stays null and is written as a placeholder below, so the entries
  // after it keep their numbers.
  std::vector<MeshVertex*> ordered(used);
  for (int i = 0; i < mesh.VertexCount(); ++i) {
    MeshVertex& v = vertices[i];
    if ((v.flags & kMeshVertexUsed) && v.index >= 0 && v.index < used) ordered[v.index] = &v;
  }
  std::vector<MeshVertex*> seam;
  for (MeshVertex* v : ordered) {
    if (v && (v->flags & kMeshVertexSeam)) {
      v->textureIndex = static_cast<int32_t>(seam.size());
      seam.push_back(v);
    }
  }

  BufferedTextFile obj(path);
  if (!obj.Open()) return false;
  Header(obj, "OBJ", makerAddress);
  obj.Line("# %d vertices, %d faces", used, keptCount);
  obj.Line("# ");
  obj.Line("%s", "");
  obj.Line("mtllib %s", (name + ".mtl").c_str());
  obj.Line("%s", "");
  for (const MeshVertex* v : ordered) {
    const MeshPoint p = v ? SphereDirectionLookup(v->longitude, v->polar, v->range) : MeshPoint{0, 0, 0};
    obj.Line("v %.6f %.6f %.6f", p.x, p.y, p.z);
  }
  obj.Line("%s", "");
  const double pixel = kTwoPi / textureWidth;
  for (const MeshVertex* v : ordered) {
    const double lon = v ? v->longitude : 0, polar = v ? v->polar : 0;
    const double u = std::min(std::max(1 - (lon + kPi + pixel / 2) / kTwoPi, 0.0), 1.0);
    // The lower limit keeps the coordinate in the upper half of the texture, clear of the turned
    // copy.
    const double w = std::min(std::max(1 - (polar + pixel / 2) / kTwoPi, 0.50001), 1.0);
    obj.Line("vt %.6f %.6f", u, w);
  }
  for (const MeshVertex* v : seam) {
    // Adding a turn to negative longitudes brings both sides of the seam together. Leaving out the
    // half pixel, 3.1 and -3.1 give u 0.507 and 0.493 here, against 0.007 and 0.993 in the first
    // list.
    const double turn = v->longitude < 0 ? kTwoPi : 0;
    const double u = std::min(std::max(1.5 - (v->longitude + kPi + pixel / 2 + turn) / kTwoPi, 0.0), 1.0);
    const double w = std::min(std::max(0.5 - (v->polar + pixel / 2) / kTwoPi, 0.0), 0.49999);
    obj.Line("vt %.6f %.6f", u, w);
  }
  obj.Line("%s", "");
  obj.Line("g default");
  obj.Line("usemtl %s", material.c_str());
  for (size_t k = 0; k < triangles.size(); ++k) {
    if (!kept[k]) continue;
    const DepthMesh::Triangle& t = triangles[k];
    const bool crosses = CrossesSeam(t);
    int vertex[3], texture[3];
    for (int c = 0; c < 3; ++c) {
      vertex[c] = t[c]->index + 1;
      // OBJ numbers start at 1 and the seam coordinates follow the first `used` ones: with 100
      // used vertices, textureIndex 4 becomes 105.
      texture[c] = crosses ? used + t[c]->textureIndex + 1 : vertex[c];
    }
    obj.Line("f %d/%d %d/%d %d/%d", vertex[0], texture[0], vertex[1], texture[1], vertex[2], texture[2]);
  }
  if (!obj.Finish()) return false;
  // Both files are complete: move them into place.
  if (!mtl.Commit()) return false;
  if (!obj.Commit()) {
    // The material already stands under its final name, out of the destructor's reach, so it is
    // removed here rather than left without its OBJ.
    std::remove((base + ".mtl").c_str());
    return false;
  }
  return true;
}
