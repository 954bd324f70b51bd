// The exported functions over the one manager. No exception leaves them: a
// failure inside gives the function's failure code, or 0 with nothing done.
#include "libs/tessaro/Tessaro.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "libs/tessaro/LinkTables.h"
#include "libs/tessaro/PointCloudFile.h"
#include "libs/tessaro/TessaroManager.h"

using tessaro::TessaroManager;

namespace {

// The pointer is empty until TessaroInit fills it and again after CleanUp; WithManager tests for
// just that.
std::unique_ptr<TessaroManager>& Manager() {
  static std::unique_ptr<TessaroManager> manager;
  return manager;
}

// Runs `body` on the manager; `missing` without one, `failed` when it throws.
template <typename Body>
int WithManager(int missing, int failed, Body body) {
  // The bodies capture the caller's arguments by reference, which is sound because each runs to
  // its end before the exported function returns. The catch keeps C++ exceptions from crossing the
  // C interface.
  try {
    if (!Manager()) return missing;
    return body(*Manager());
  } catch (...) {
    return failed;
  }
}

// The capacity counts the terminator and must be at least 1, because 0 - 1 would wrap to a huge
// size. With 16, a 20-character text is cut to 15 characters plus the zero byte.
void CopyText(const std::string& text, char* out, size_t capacity) {
  const size_t n = std::min(text.size(), capacity - 1);
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

// The name, position, plan centre and plan file of a node into the caller's
// outputs (each only when given).
void WriteNodePlace(const tessaro::PanoNode& n, char* name, double* x, double* y, double* z, int* planX, int* planY,
                    char* planSrc) {
  if (name) CopyText(n.Name(), name, 16);
  if (x) *x = n.position_x;
  if (y) *y = n.position_y;
  if (z) *z = n.position_z;
  if (planX) *planX = n.plan_center_x;
  if (planY) *planY = n.plan_center_y;
  if (planSrc) CopyText(n.plan_src, planSrc, 255);
}

// The manager goes first: it holds a reference to the settings, and its destructor still has nodes
// and links to clear.
void CleanUp() {
  Manager().reset();
  tessaro::TessaroSettings::Release();
  tessaro::LinkTables::Release();
}

// The index-th link counted over the nodes' side-0 entries in node order.
const tessaro::NodeLinkEntry* MatchEntryAt(TessaroManager& m, int index, tessaro::PanoNode** owner) {
  // The sign is tested before the cast, which would turn a negative index into a very large one.
  if (index < 0 || static_cast<size_t>(index) >= m.Matches().Size()) return nullptr;
  int seen = 0;
  for (size_t i = 0; i < m.NodeCount(); ++i)
    for (const tessaro::NodeLinkEntry& e : m.Node(i).links) {
      // Taking side 0 alone keeps a link that is entered at both of its nodes from being counted
      // twice.
      if (e.side != 0) continue;
      // The count moves on after the comparison, so index 2 passes over two side-0 entries and
      // returns the third.
      if (seen++ == index) {
        *owner = &m.Node(i);
        // The result points into the node's own list, so callers read it at once and do not keep
        // it.
        return &e;
      }
    }
  return nullptr;
}

// The manager's name lookups compare std::string with these pointers, which must not be null;
// callers test here first.
bool Named(const char* a, const char* b) { return a && b; }

}  // namespace

extern "C" {

int TessaroInit(const char* workDir, int writeTourXml) {
  try {
    // CleanUp releases the settings as well, so it has to run before Instance() gives the
    // reference that the new manager keeps.
    if (Manager()) CleanUp();
    tessaro::TessaroSettings& settings = tessaro::TessaroSettings::Instance();
    settings.SetWorkDir(workDir);
    settings.write_tour_xml = writeTourXml > 0;
    Manager() = std::make_unique<TessaroManager>(settings);
  } catch (...) {
    // A failed start leaves no manager and still returns 0, so it shows only in later calls, such
    // as TessaroAddNode returning -1.
    CleanUp();
  }
  return 0;
}

int TessaroClean() {
  try {
    CleanUp();
  } catch (...) {
  }
  return 0;
}

int TessaroReset() {
  return WithManager(0, 0, [](TessaroManager& m) {
    m.Reset();
    return 0;
  });
}

int TessaroAddNode(const char* pnoPath) {
  // A null path gives the same -1 as an unreadable panorama or an exception.
  return WithManager(-1, -1, [&](TessaroManager& m) { return pnoPath ? m.AddNode(pnoPath) : -1; });
}

int TessaroFinishAddNode() {
  return WithManager(0, 0, [](TessaroManager& m) {
    m.FinishAddNode();
    return 0;
  });
}

int TessaroGetPanoNodeNum() {
  return WithManager(0, 0, [](TessaroManager& m) { return static_cast<int>(m.NodeCount()); });
}

int TessaroGetPanoNodeParas(char name[16], double* position_x, double* position_y, double* position_z,
                            double* vertex_x, double* vertex_y, double* direction, int* plan_center_x,
                            int* plan_center_y, char plan_src[255], int index) {
  return WithManager(-1, -1, [&](TessaroManager& m) {
    if (index < 0 || static_cast<size_t>(index) >= m.NodeCount()) return -1;
    const tessaro::PanoNode& n = m.Node(static_cast<size_t>(index));
    // A null output pointer is skipped, so a caller may ask for some of the values and pass null
    // for the rest.
    WriteNodePlace(n, name, position_x, position_y, position_z, plan_center_x, plan_center_y, plan_src);
    if (vertex_x) *vertex_x = n.vertex_x;
    if (vertex_y) *vertex_y = n.vertex_y;
    if (direction) *direction = n.direction;
    return 0;
  });
}

int TessaroGetPanoNodeParasB(char name[16], double* position_x, double* position_y, double* position_z,
                             double matrix[9], int* plan_center_x, int* plan_center_y, char plan_src[255], int index) {
  return WithManager(-1, -1, [&](TessaroManager& m) {
    if (index < 0 || static_cast<size_t>(index) >= m.NodeCount()) return -1;
    const tessaro::PanoNode& n = m.Node(static_cast<size_t>(index));
    WriteNodePlace(n, name, position_x, position_y, position_z, plan_center_x, plan_center_y, plan_src);
    if (matrix) n.GetRotationMatrix(matrix);
    return 0;
  });
}

int TessaroGetPanoMatchNum() {
  return WithManager(0, 0, [](TessaroManager& m) {
    if (m.Matches().Empty()) return 0;
    int count = 0;
    // Counts by the same side-0 rule that MatchEntryAt uses to number the links.
    for (size_t i = 0; i < m.NodeCount(); ++i)
      for (const tessaro::NodeLinkEntry& e : m.Node(i).links) count += e.side == 0;
    return count;
  });
}

int TessaroGetPanoMatchParas(char nameA[16], char nameB[16], double* rot_0, double* rot_1, double* tilt_x0,
                             double* tilt_x1, double* tilt_y0, double* icon_y0, double* icon_y1, double* spacing,
                             int* mode, double* reliability, int index) {
  return WithManager(-1, -1, [&](TessaroManager& m) {
    tessaro::PanoNode* owner = nullptr;
    const tessaro::NodeLinkEntry* e = MatchEntryAt(m, index, &owner);
    if (!e) return -1;
    const tessaro::PanoLinkParams& p = e->match->params;
    // The node that holds the side-0 entry is reported as A and the node at the far end as B.
    if (nameA) CopyText(owner->Name(), nameA, 16);
    if (nameB) CopyText(e->other->Name(), nameB, 16);
    // Only the angle of each cached angle is handed out; TessaroLoadPanoMatch rebuilds the sine
    // and cosine from it.
    if (rot_0) *rot_0 = p.rot_0.angle;
    if (rot_1) *rot_1 = p.rot_1.angle;
    if (tilt_x0) *tilt_x0 = p.tilt_x0.angle;
    if (tilt_x1) *tilt_x1 = p.tilt_x1.angle;
    if (tilt_y0) *tilt_y0 = p.tilt_y0.angle;
    if (icon_y0) *icon_y0 = p.icon_y0;
    if (icon_y1) *icon_y1 = p.icon_y1;
    if (spacing) *spacing = p.spacing;
    if (mode) *mode = p.mode;
    if (reliability) *reliability = p.reliability;
    return 0;
  });
}

int TessaroGetPanoMatchParasB(char nameA[16], char nameB[16], double* icon_y0, double* icon_y1, double* spacing,
                              int* mode, int index) {
  // Relies on the full form skipping null outputs: the five angles and the reliability are not
  // asked for.
  return TessaroGetPanoMatchParas(nameA, nameB, nullptr, nullptr, nullptr, nullptr, nullptr, icon_y0, icon_y1,
                                  spacing, mode, nullptr, index);
}

int TessaroGetPanoGroupNum() {
  return WithManager(0, 0, [](TessaroManager& m) {
    // FindGroups needs a list to fill, but only the group count it returns is used here.
    std::vector<int> groups;
    return m.FindGroups(groups);
  });
}

int TessaroGetPanoNodeNumInOneGroup(int group) {
  return WithManager(0, 0, [&](TessaroManager& m) {
    std::vector<int> groups;
    m.FindGroups(groups);
    // With groups {0, 0, -1, 1}, group 0 gives 2, -1 gives 1 and a number that does not occur,
    // such as 5, gives 0.
    return static_cast<int>(std::count(groups.begin(), groups.end(), group));
  });
}

int TessaroMergePlanPng(int flag) {
  return WithManager(0, 0, [&](TessaroManager& m) {
    m.MergePlanPng(flag > 0);
    return 0;
  });
}

int TessaroDrawPanoMatchPng(const char* nameA, const char* nameB) {
  return WithManager(0, 0, [&](TessaroManager& m) {
    // Missing names are passed over without an error, and the result is 0 either way.
    if (Named(nameA, nameB)) m.DrawMatchPng(nameA, nameB);
    return 0;
  });
}

int TessaroDeletePanoMatch(const char* nameA, const char* nameB) {
  return WithManager(-1, -1, [&](TessaroManager& m) {
    // The && binds before the ?:, so 0 needs both names given and both nodes found.
    return Named(nameA, nameB) && m.DeleteMatchByName(nameA, nameB) ? 0 : -1;
  });
}

int TessaroAddPanoMatch(const char* nameA, const char* nameB) {
  return WithManager(-1, -1, [&](TessaroManager& m) {
    // One code covers several refusals: a null name, an unknown name and a pair that is linked
    // already.
    return Named(nameA, nameB) && m.AddMatchByName(nameA, nameB) ? 0 : -1;
  });
}

int TessaroAddPanoLinkPair(const char* nameA, const char* nameB, double lonA, double polarA, double lonB,
                           double polarB) {
  return WithManager(-1, -1, [&](TessaroManager& m) {
    tessaro::PanoMatch* match = Named(nameA, nameB) ? m.FindMatch(nameA, nameB) : nullptr;
    if (!match) return -1;
    // Each brace is one direction, longitude first and polar angle second; the first belongs to
    // nameA's panorama and the second to nameB's.
    match->AddPair({lonA, polarA}, {lonB, polarB});
    return 0;
  });
}

int TessaroAnalyzePanoMatchParas(const char* nameA, const char* nameB) {
  return WithManager(-1, -1, [&](TessaroManager& m) {
    // The order of the names counts: a link made as (A, B) is not found when asked for as (B, A).
    tessaro::PanoMatch* match = Named(nameA, nameB) ? m.FindMatch(nameA, nameB) : nullptr;
    if (!match) return -1;
    m.Matcher().AnalyzeManualMatch(*match);
    // Written after the analysis, so this value stands whatever reliability the analysis may have
    // left.
    match->params.reliability = 256.0;
    return 0;
  });
}

int TessaroRelocateAll() {
  return WithManager(0, 0, [](TessaroManager& m) {
    m.RelocateAll(false);
    return 0;
  });
}

int TessaroAutoCreatePanoMatch() {
  return WithManager(0, 0, [](TessaroManager& m) {
    // The first panorama of a tour sets lidar_mode. With the mode off the call does nothing and
    // still returns 0.
    if (m.Settings().lidar_mode) m.AutoCreateMatches();
    return 0;
  });
}

int TessaroMergePointCloud(int indoor, int cloudFiles, int writeConcise, int density, int cloud3D) {
  return WithManager(0, 0, [&](TessaroManager& m) {
    // The three switches are on for positive values only, while cloudFiles and density go through
    // as given.
    if (m.Settings().lidar_mode) m.MergePointCloud(indoor > 0, cloudFiles, writeConcise > 0, density, cloud3D > 0);
    return 0;
  });
}

int TessaroCompressPointCloudFile(const char* path) {
  // Works on a file alone and does not ask for the manager, so it also runs without a TessaroInit.
  // A null path or an exception ends in 0 like a success.
  try {
    if (path) tessaro::CompressPointCloudFile(path);
  } catch (...) {
  }
  return 0;
}

int TessaroDecompressPointCloudFile(const char* path) {
  try {
    if (path) tessaro::DecompressPointCloudFile(path);
  } catch (...) {
  }
  return 0;
}

int TessaroLoadPanoNode(const char* pnoPath, double position_x, double position_y, double position_z,
                        double vertex_x, double vertex_y, double direction, int plan_center_x, int plan_center_y,
                        const char* plan_src) {
  return WithManager(-1, -1, [&](TessaroManager& m) {
    if (!pnoPath) return -1;
    // The values are matched to fields by position. plan_src stays the caller's pointer, possibly
    // null; LoadNode makes its own copy of the text.
    tessaro::NodeLocation location{position_x, position_y, position_z, vertex_x, vertex_y, direction,
                                   plan_center_x, plan_center_y, plan_src};
    return m.LoadNode(pnoPath, location);
  });
}

int TessaroLoadPanoMatch(const char* nameA, const char* nameB, double rot_0, double rot_1, double tilt_x0,
                         double tilt_x1, double tilt_y0, double icon_y0, double icon_y1, double spacing, int mode,
                         double reliability) {
  return WithManager(-1, -1, [&](TessaroManager& m) {
    // Without nodes no name can be known, so the answer is the same -1 as for an unknown name.
    if (!Named(nameA, nameB) || m.NodeCount() == 0) return -1;
    // The order must follow the fields of LinkValues: eight doubles stand in a row, and two of
    // them swapped would still compile.
    const tessaro::LinkValues values{rot_0, rot_1, tilt_x0, tilt_x1, tilt_y0, icon_y0, icon_y1, spacing, mode,
                                     reliability};
    return m.LoadMatch(nameA, nameB, values);
  });
}

}  // extern "C"
