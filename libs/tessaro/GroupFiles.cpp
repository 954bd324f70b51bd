/*
 * Writes a merged point cloud as a text list or as a fixed-layout binary. The text path walks the
 * kept samples and hands each world position and colour to PointLineWriter, which batches the
 * lines in memory. The binary path writes one record per node of the manager, each followed
 * directly by that node's points, quantised with one step shared by the three axes. Both take
 * their file name from the group's first member, and both produce nothing when the file cannot be
 * opened.
 */
#include "libs/tessaro/GroupFiles.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <new>
#include <vector>

namespace tessaro {

namespace {

void PutI32(uint8_t* at, int32_t v) { std::memcpy(at, &v, 4); }
void PutU16(uint8_t* at, uint16_t v) {
  at[0] = static_cast<uint8_t>(v & 0xFF);
  at[1] = static_cast<uint8_t>(v >> 8);
}
void PutF64(uint8_t* at, double v) { std::memcpy(at, &v, 8); }

// At most 254 characters and the terminator into a 256-byte field.
void PutText(uint8_t* at, const std::string& text) {
  // No terminator is written here, so the field must already be zero, as it is in WriteGroupBin's
  // fresh record.
  std::memcpy(at, text.data(), std::min<size_t>(text.size(), 254));
}

std::string FileNameOf(const std::string& path) {
  size_t cut = path.rfind('/');
  // A backslash counts as a separator only in a path without a forward slash.
  if (cut == std::string::npos) cut = path.rfind('\\');
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

int IndexOfName(const TessaroManager& manager, const std::string& name) {
  for (size_t i = 0; i < manager.NodeCount(); ++i)
    if (manager.Node(i).Name() == name) return static_cast<int>(i);
  return 0;
}

uint16_t Quantise(double v, double min, double step) {
  // The added half makes the later truncation round to the nearest step: 1.2347 above min at step
  // 0.001 gives 1235.2, stored as 1235. The clamp has to precede the cast, since converting an
  // out-of-range double to uint16_t is undefined.
  const double q = (v - min) / step + 0.5;
  return static_cast<uint16_t>(std::min(std::max(q, 0.0), 65535.0));
}

}  // namespace

PointLineWriter::PointLineWriter(const std::string& path) {
  file_ = std::fopen(path.c_str(), "wb");
  if (file_) buffer_.reset(new (std::nothrow) char[kBufferBytes]);
  // Without a buffer the file is closed again, so a non-null file_ alone tells the other methods
  // that both exist.
  if (file_ && !buffer_) {
    std::fclose(file_);
    file_ = nullptr;
  }
}

void PointLineWriter::Flush() {
  if (file_ && used_) std::fwrite(buffer_.get(), 1, used_, file_);
  used_ = 0;
}

void PointLineWriter::Add(double x, double y, double z, int red, int green, int blue) {
  if (!file_) return;
  // "%.3f %.3f %.3f %d %d %d\r\n", always with a decimal point whatever
  // the process's locale.
  char line[256];
  char* at = line;
  // Two bytes are held back for the closing "\r\n".
  char* const end = line + sizeof line - 2;
  const double coordinates[3] = {x, y, z};
  for (double c : coordinates) {
    const std::to_chars_result r = std::to_chars(at, end, c, std::chars_format::fixed, 3);
    // A number too long for the line drops the whole line; nothing has reached buffer_ yet, so no
    // partial line is written.
    if (r.ec != std::errc()) return;
    at = r.ptr;
    *at++ = ' ';
  }
  const int colours[3] = {red, green, blue};
  for (int k = 0; k < 3; ++k) {
    const std::to_chars_result r = std::to_chars(at, end, colours[k]);
    if (r.ec != std::errc() || r.ptr >= end) return;
    at = r.ptr;
    if (k < 2) *at++ = ' ';
  }
  *at++ = '\r';
  *at++ = '\n';
  const int n = static_cast<int>(at - line);
  // A line has at most 256 bytes, so it fits after a flush.
  if (used_ + static_cast<size_t>(n) > kBufferBytes - 1) Flush();
  std::memcpy(buffer_.get() + used_, line, static_cast<size_t>(n));
  used_ += static_cast<size_t>(n);
}

void PointLineWriter::Close() {
  // Makes a second call harmless, as when the destructor follows an explicit Close.
  if (!file_) return;
  Flush();
  std::fflush(file_);
  std::fclose(file_);
  file_ = nullptr;
}

std::string GroupFilePath(const TessaroManager& manager, const GroupCloud& cloud, const char* ending) {
  // A group without members gets a file name made of the ending alone. The folder is joined
  // without a separator, so the setting has to end in one.
  const std::string first = cloud.members.empty() ? "" : manager.Node(static_cast<size_t>(cloud.members[0])).Name();
  return manager.Settings().work_folder + first + ending;
}

double GroupBinStep(const GroupBox& box) {
  const double extent = std::max({box.maxX - box.minX, box.maxY - box.minY, box.maxZ - box.minZ});
  // An extent of 100 gives 100000 / 65530 + 1 = 2.53, so k is 2 and the step 0.002; the far side
  // then lands at 50000, within 16 bits. A tiny box keeps the smallest step, 0.001.
  const int k = std::max(static_cast<int>(extent * 1000 / 65530 + 1), 1);
  return k * 0.001;
}

void WriteGroupPts(const TessaroManager& manager, const GroupCloud& cloud) {
  PointLineWriter out(GroupFilePath(manager, cloud, "-group.pts"));
  ForEachVoxelSample(manager, cloud.map, [&](int node, int index, const CloudPoint& p) {
    const double* w = cloud.World(node, index);
    out.Add(w[0], w[1], w[2], p.red, p.green, p.blue);
  });
  out.Close();
}

void WriteGroupBin(const TessaroManager& manager, const GroupCloud& cloud) {
  const GroupBox& box = cloud.box;
  const double step = GroupBinStep(box);
  FILE* file = std::fopen(GroupFilePath(manager, cloud, "-group.bin").c_str(), "wb");
  if (!file) return;
  const int count = static_cast<int>(manager.NodeCount());
  std::vector<uint8_t> points;
  // Nodes outside the group get a record too, with their pose and a point count of 0.
  for (int k = 0; k < count; ++k) {
    const PanoNode& node = manager.Node(static_cast<size_t>(k));
    uint8_t record[kGroupBinNodeBytes] = {};
    PutI32(record + 0, count);
    PutI32(record + 4, k);
    const std::string name = node.Name();
    // The name field is 16 bytes; copying at most 15 leaves a zero at its end.
    std::memcpy(record + 8, name.data(), std::min<size_t>(name.size(), 15));
    PutText(record + 24, FileNameOf(node.Path()));
    // 256 links of 4 bytes from offset 284 end at 1308, just before the position at 1312; a longer
    // list would overwrite it.
    const int links = std::min(static_cast<int>(node.links.size()), kGroupBinMaxLinks);
    PutI32(record + 280, links);
    for (int l = 0; l < links; ++l)
      PutI32(record + 284 + 4 * l, IndexOfName(manager, node.links[static_cast<size_t>(l)].other->Name()));
    PutF64(record + 1312, node.position_x);
    PutF64(record + 1320, node.position_y);
    PutF64(record + 1328, node.position_z);
    double m[9];
    node.GetRotationMatrix(m);
    for (int i = 0; i < 9; ++i) PutF64(record + 1336 + 8 * i, m[i]);
    PutI32(record + 1408, node.plan_center_x);
    PutI32(record + 1412, node.plan_center_y);
    PutText(record + 1416, node.plan_src);
    points.clear();
    const bool member = std::find(cloud.members.begin(), cloud.members.end(), k) != cloud.members.end();
    if (member) {
      points.reserve(node.cloudPoints.size() * kGroupBinPointBytes);
      // The whole map is walked again for each member and other nodes' entries are skipped,
      // because the file needs the points grouped by node.
      for (const auto& voxel : cloud.map)
        for (const VoxelEntry* e = voxel.second.head; e; e = e->next) {
          if (e->node != k) continue;
          for (int i = e->first; i >= 0; i = node.cloudPoints[static_cast<size_t>(i)].next) {
            const CloudPoint& p = node.cloudPoints[static_cast<size_t>(i)];
            const double* w = cloud.World(k, i);
            uint8_t q[kGroupBinPointBytes] = {};
            PutU16(q + 0, Quantise(w[0], box.minX, step));
            PutU16(q + 2, Quantise(w[1], box.minY, step));
            PutU16(q + 4, Quantise(w[2], box.minZ, step));
            // Mirrors the column: 0 becomes 16383 and 16383 becomes 0.
            PutU16(q + 6, static_cast<uint16_t>(16383 - p.x));
            PutU16(q + 8, p.y);
            q[10] = p.blue;
            q[11] = p.green;
            q[12] = p.red;
            points.insert(points.end(), q, q + kGroupBinPointBytes);
          }
        }
    }
    // The count precedes the points in the file but is known only now, which is why they are
    // gathered in memory first.
    PutI32(record + 1672, static_cast<int32_t>(points.size() / kGroupBinPointBytes));
    // A reader restores a coordinate as minimum + value * step, to within about half a step.
    PutF64(record + 1680, step);
    PutF64(record + 1688, box.minX);
    PutF64(record + 1696, box.minY);
    PutF64(record + 1704, box.minZ);
    std::fwrite(record, 1, sizeof record, file);
    if (!points.empty()) std::fwrite(points.data(), 1, points.size(), file);
  }
  std::fclose(file);
}

}  // namespace tessaro
