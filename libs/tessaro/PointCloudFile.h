// Whole-file zlib packing of a point-cloud file: the output path is the input
// path with its last three characters replaced ("cld" packed, "tmp"
// unpacked). Nothing is written when the input cannot be read, zlib fails,
// the unpacked size passes the limit, or the path is too short to carry an
// ending. The output is written under a temporary name and renamed, since
// the target may be the input itself.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tessaro {

// Largest unpacked point-cloud file: what fits a signed 32-bit size.
constexpr uint64_t kMaxCloudFileBytes = 2147483647u;

// One zlib stream at level 7.
bool CompressCloudBytes(const std::vector<uint8_t>& in, std::vector<uint8_t>* out);
// Inflates one zlib stream; false when it is damaged, incomplete, longer
// than `limit` bytes or memory runs out.
bool DecompressCloudBytes(const std::vector<uint8_t>& in, std::vector<uint8_t>* out,
                          uint64_t limit = kMaxCloudFileBytes);

// Writes a point-cloud file whole: under a temporary name beside it (the
// path and ".writing"), renamed over it; a failed write leaves the old file
// as it was.
void WriteCloudFile(const std::string& path, const std::vector<uint8_t>& data);

void CompressPointCloudFile(const std::string& path);
void DecompressPointCloudFile(const std::string& path, uint64_t limit = kMaxCloudFileBytes);

}  // namespace tessaro
