#include "tests/support/CloudFileWriter.h"

#include <fstream>

namespace testsupport {

namespace {

void PutWord(std::vector<uint8_t>& out, uint32_t value) {
  for (int k = 0; k < 4; ++k) out.push_back(static_cast<uint8_t>(value >> (8 * k)));
}

}  // namespace

std::vector<uint8_t> CloudFileBytes(const CloudFileSpec& spec) {
  const uint32_t n = static_cast<uint32_t>(spec.points.size());
  std::vector<uint8_t> out;
  out.reserve(56 + 9 * spec.points.size() + spec.trailing);
  for (uint32_t word : {static_cast<uint32_t>(spec.originX), static_cast<uint32_t>(spec.originY),
                        static_cast<uint32_t>(spec.originZ), spec.divisor, static_cast<uint32_t>(spec.group),
                        spec.planWidth, spec.planHeight, static_cast<uint32_t>(spec.cellsZ), spec.cellResolution,
                        spec.heightResolution, static_cast<uint32_t>(spec.footRadius),
                        static_cast<uint32_t>(spec.floorZ), spec.setCount ? spec.count : n,
                        spec.setDataSize ? spec.dataSize : 9 * n})
    PutWord(out, word);
  for (int plane = 0; plane < 9; ++plane)
    for (const CloudFilePoint& p : spec.points) {
      const uint16_t sample = plane < 2 ? p.x : plane < 4 ? p.y : p.z;
      const uint8_t byte = plane < 6 ? static_cast<uint8_t>(plane % 2 == 0 ? sample & 0xff : sample >> 8)
                           : plane == 6 ? p.blue
                           : plane == 7 ? p.green
                                        : p.red;
      out.push_back(byte);
    }
  out.insert(out.end(), spec.trailing, 0x5a);
  return out;
}

bool WriteCloudFile(const std::string& path, const CloudFileSpec& spec) {
  const std::vector<uint8_t> bytes = CloudFileBytes(spec);
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(file);
}

}  // namespace testsupport
