// Whole-file zlib packing of a point-cloud file: the output path is the input
// path with its last three characters replaced ("cld" packed, "tmp"
// unpacked). Nothing is written when the input cannot be read or zlib fails.
#pragma once

#include <string>

namespace tessaro {

void CompressPointCloudFile(const std::string& path);
void DecompressPointCloudFile(const std::string& path);

}  // namespace tessaro
