/*
 * Serializes a point cloud for tests: a header of 14 words, then the points as nine byte planes,
 * then optional trailing bytes. CloudFileBytes builds this in memory and WriteCloudFile saves it.
 * The header's count and data size can be set apart from the real points, which gives files whose
 * header contradicts their content.
 */
#include "tests/support/CloudFileWriter.h"

#include <fstream>

namespace testsupport {

namespace {

void PutWord(std::vector<uint8_t>& out, uint32_t value) {
  // Lowest byte first on any machine: 0x01020304 becomes 04 03 02 01.
  for (int k = 0; k < 4; ++k) out.push_back(static_cast<uint8_t>(value >> (8 * k)));
}

}  // namespace

std::vector<uint8_t> CloudFileBytes(const CloudFileContents& cloud) {
  const uint32_t n = static_cast<uint32_t>(cloud.points.size());
  std::vector<uint8_t> out;
  // 56 is the 14 header words of 4 bytes; each point adds 9 bytes.
  out.reserve(56 + 9 * cloud.points.size() + cloud.trailing);
  // The order of this list is the order in the file. Without overrides, 2 points give a count of 2
  // and a data size of 18; trailing bytes are not included.
  for (uint32_t word : {static_cast<uint32_t>(cloud.originX), static_cast<uint32_t>(cloud.originY),
                        static_cast<uint32_t>(cloud.originZ), cloud.divisor, static_cast<uint32_t>(cloud.group),
                        cloud.planWidth, cloud.planHeight, static_cast<uint32_t>(cloud.cellsZ), cloud.cellResolution,
                        cloud.heightResolution, static_cast<uint32_t>(cloud.footRadius),
                        static_cast<uint32_t>(cloud.floorZ), cloud.setCount ? cloud.count : n,
                        cloud.setDataSize ? cloud.dataSize : 9 * n})
    PutWord(out, word);
  // Planes 0 to 5 hold the low and high bytes of x, y and z, and 6 to 8 blue, green and red. Two
  // points with x 0x0102 and 0x0304 start the data with 02 04, then 01 03.
  for (int plane = 0; plane < 9; ++plane)
    for (const CloudFilePoint& p : cloud.points) {
      const uint16_t sample = plane < 2 ? p.x : plane < 4 ? p.y : p.z;
      const uint8_t byte = plane < 6 ? static_cast<uint8_t>(plane % 2 == 0 ? sample & 0xff : sample >> 8)
                           : plane == 6 ? p.blue
                           : plane == 7 ? p.green
                                        : p.red;
      out.push_back(byte);
    }
  out.insert(out.end(), cloud.trailing, 0x5a);
  return out;
}

bool WriteCloudFile(const std::string& path, const CloudFileContents& cloud) {
  const std::vector<uint8_t> bytes = CloudFileBytes(cloud);
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(file);
}

}  // namespace testsupport
