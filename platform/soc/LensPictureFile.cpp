/*
 * Stores and loads lens pictures as a fixed header followed by raw 16-bit samples, and builds the
 * table that turns such samples into display bytes. Reader and writer handle the fields in the
 * same order, so a change to one needs the same change to the other. Both return false on trouble
 * and fill in a message only if the caller passed a string for it.
 */
#include "platform/soc/LensPictureFile.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

namespace soc {
namespace {

constexpr char kMagic[4] = {'T', 'L', 'P', '1'};
constexpr int kMaxSide = 8192;

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};

}  // namespace

std::string LensPicturePath(const std::string& boardRoot, int lens) {
  char name[32];
  std::snprintf(name, sizeof name, "/lenses/lens%02d.pic", lens);
  return boardRoot + name;
}

bool ReadLensPicture(const std::string& path, LensPicture* picture, std::string* error) {
  std::unique_ptr<FILE, FileCloser> f(std::fopen(path.c_str(), "rb"));
  if (!f) {
    if (error) *error = "no picture " + path;
    return false;
  }
  char magic[4];
  int32_t size[2];
  double values[2];
  // These checks run before the samples are allocated, so a damaged header cannot ask for more
  // than 8192 x 8192 x 3 = 201326592 samples. Writing !(x >= 0) instead of x < 0 also rejects NaN.
  if (std::fread(magic, 1, 4, f.get()) != 4 || std::memcmp(magic, kMagic, 4) != 0 ||
      std::fread(size, sizeof size[0], 2, f.get()) != 2 || std::fread(values, sizeof values[0], 2, f.get()) != 2 ||
      size[0] <= 0 || size[1] <= 0 || size[0] > kMaxSide || size[1] > kMaxSide || !(values[0] >= 0) ||
      !(values[1] > 0) || !std::isfinite(values[0]) || !std::isfinite(values[1])) {
    if (error) *error = "bad picture header in " + path;
    return false;
  }
  picture->width = size[0];
  picture->height = size[1];
  picture->brightness = values[0];
  picture->referenceExposure = values[1];
  const size_t count = static_cast<size_t>(size[0]) * size[1] * 3;
  picture->samples.resize(count);
  if (std::fread(picture->samples.data(), sizeof(uint16_t), count, f.get()) != count) {
    if (error) *error = "short picture " + path;
    return false;
  }
  return true;
}

bool WriteLensPicture(const std::string& path, const LensPicture& picture, std::string* error) {
  const size_t count = static_cast<size_t>(picture.width) * picture.height * 3;
  if (picture.samples.size() != count) {
    if (error) *error = "picture samples do not match its size";
    return false;
  }
  std::unique_ptr<FILE, FileCloser> f(std::fopen(path.c_str(), "wb"));
  const int32_t size[2] = {picture.width, picture.height};
  const double values[2] = {picture.brightness, picture.referenceExposure};
  bool ok = f && std::fwrite(kMagic, 1, 4, f.get()) == 4 && std::fwrite(size, sizeof size[0], 2, f.get()) == 2 &&
            std::fwrite(values, sizeof values[0], 2, f.get()) == 2 &&
            std::fwrite(picture.samples.data(), sizeof(uint16_t), count, f.get()) == count;
  // fclose flushes the last buffered bytes and can fail, so its result counts too. It stands left
  // of && so that the file is closed even after a failed write, and release() keeps FileCloser
  // from closing it twice.
  if (f) ok = std::fclose(f.release()) == 0 && ok;
  if (!ok && error) *error = "cannot write " + path;
  return ok;
}

std::vector<uint8_t> LensPictureToneTable(double scale) {
  std::vector<uint8_t> table(65536);
  for (int i = 0; i < 65536; ++i) {
    const double s = i / 65535.0;
    // Example at scale 1: code 8192 gives light 0.25 and byte 137; from code 16384 on the light is
    // clamped to 1 and the byte stays 255.
    double v = std::min(1.0, std::max(0.0, kLensPictureLightRange * s * s * scale));
    v = v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
    table[i] = static_cast<uint8_t>(v * 255.0 + 0.5);
  }
  return table;
}

}  // namespace soc
