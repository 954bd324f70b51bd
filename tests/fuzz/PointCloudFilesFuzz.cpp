// The linking library's point-cloud files and tiles on any bytes: unpacking
// writes nothing past its limit and only a whole stream, packing round-trips,
// and a point-cloud tile's samples stay inside the sphere's grid.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "libs/tessaro/PointCloudFile.h"
#include "libs/tessaro/PointSamples.h"
#include "tests/fuzz/FuzzScratch.h"

namespace {

// Lowered from the 2 GiB of real files so that bombs end quickly.
constexpr uint64_t kFuzzLimit = 1 << 20;

void Require(bool condition) {
  if (!condition) std::abort();
}

std::vector<uint8_t> Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string folder = fuzzsupport::ScratchSubfolder("clouds");
  fuzzsupport::ClearFolder(folder);
  const std::vector<uint8_t> input(data, data + size);

  // Unpacking: a file only for a whole stream within the limit.
  const std::string packed = folder + "in-00000000.cld";
  fuzzsupport::WriteScratchFile("clouds/in-00000000.cld", data, size);
  tessaro::DecompressPointCloudFile(packed, kFuzzLimit);
  std::vector<uint8_t> expected;
  const bool whole = tessaro::DecompressCloudBytes(input, &expected, kFuzzLimit);
  const std::string unpacked = folder + "in-00000000.tmp";
  Require(fuzzsupport::FileExists(unpacked) == whole);
  if (whole) Require(Read(unpacked) == expected && expected.size() <= kFuzzLimit);

  // Packing the bytes themselves and unpacking them again.
  fuzzsupport::WriteScratchFile("clouds/plain-00000000.tmp", data, size);
  tessaro::CompressPointCloudFile(folder + "plain-00000000.tmp");
  std::vector<uint8_t> back;
  Require(tessaro::DecompressCloudBytes(Read(folder + "plain-00000000.cld"), &back, size));
  Require(back == input);

  // The bytes as a point-cloud tile at the first byte's place.
  static std::vector<uint8_t> tiles(4 * 256 * 768, 90);
  const uint8_t* colour[4] = {&tiles[0], &tiles[256 * 768], &tiles[2 * 256 * 768], &tiles[3 * 256 * 768]};
  const int row = size > 0 ? data[0] % tessaro::kCloudDecodedRows : 0;
  const int column = size > 0 ? (data[0] >> 4) % 32 : 0;
  std::vector<tessaro::CloudPoint> points;
  tessaro::DecodeCloudTile(data, static_cast<int64_t>(size), row, column, colour, &points);
  Require(points.size() <= size / 4);
  for (const tessaro::CloudPoint& p : points) {
    Require(p.x < 16384 && p.y < 8192 && p.next == -1);
    Require(p.x / 512 == column && p.y / 512 == row);
  }
  return 0;
}
