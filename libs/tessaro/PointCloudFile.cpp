#include "libs/tessaro/PointCloudFile.h"

#include <zlib.h>

#include <fstream>
#include <iterator>
#include <vector>

namespace tessaro {

namespace {

bool ReadWhole(const std::string& path, std::vector<unsigned char>* data) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  data->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

void WriteWhole(const std::string& path, const unsigned char* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

std::string OutputPath(const std::string& path, const char* ending) {
  return path.substr(0, path.size() - 3) + ending;
}

}  // namespace

void CompressPointCloudFile(const std::string& path) {
  std::vector<unsigned char> in;
  if (path.size() < 3 || !ReadWhole(path, &in)) return;
  uLongf size = compressBound(static_cast<uLong>(in.size()));
  std::vector<unsigned char> out(size);
  if (compress2(out.data(), &size, in.data(), static_cast<uLong>(in.size()), 7) != Z_OK) return;
  WriteWhole(OutputPath(path, "cld"), out.data(), size);
}

void DecompressPointCloudFile(const std::string& path) {
  std::vector<unsigned char> in;
  if (path.size() < 3 || !ReadWhole(path, &in)) return;
  std::vector<unsigned char> out(in.size() * 5);
  for (;;) {
    uLongf size = static_cast<uLongf>(out.size());
    const int result = uncompress(out.data(), &size, in.data(), static_cast<uLong>(in.size()));
    if (result == Z_BUF_ERROR) {
      out.resize(out.size() * 2);
      continue;
    }
    if (result == Z_OK) WriteWhole(OutputPath(path, "tmp"), out.data(), size);
    return;
  }
}

}  // namespace tessaro
