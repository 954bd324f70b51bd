// The optional outputs of the point-cloud merge for other tools: the text
// point list "<first node>-group.pts" and the binary "<first node>-group.bin"
// with every node's pose, both in the work folder.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "libs/tessaro/CloudMerge.h"

namespace tessaro {

// Lines "%.3f %.3f %.3f %d %d %d\r\n" collected in a 16 MiB buffer that is
// written out whenever the next line would not fit. The file is created on
// construction; nothing is written when that fails.
class PointLineWriter {
public:
  static constexpr size_t kBufferBytes = 16 * 1024 * 1024;

  explicit PointLineWriter(const std::string& path);
  ~PointLineWriter() { Close(); }
  PointLineWriter(const PointLineWriter&) = delete;
  PointLineWriter& operator=(const PointLineWriter&) = delete;

  void Add(double x, double y, double z, int red, int green, int blue);
  void Close();

private:
  void Flush();

  FILE* file_ = nullptr;
  std::unique_ptr<char[]> buffer_;
  size_t used_ = 0;
};

// Record and point sizes of the binary group file.
constexpr size_t kGroupBinNodeBytes = 1712;
constexpr size_t kGroupBinPointBytes = 14;
constexpr int kGroupBinMaxLinks = 256;

// Quantisation step of the binary file's points for a box: a whole number
// of thousandths that keeps the largest extent within 16 bits.
double GroupBinStep(const GroupBox& box);

void WriteGroupPts(const TessaroManager& manager, const GroupCloud& cloud);
void WriteGroupBin(const TessaroManager& manager, const GroupCloud& cloud);

// The work folder followed by the group's first node name and `ending`.
std::string GroupFilePath(const TessaroManager& manager, const GroupCloud& cloud, const char* ending);

}  // namespace tessaro
