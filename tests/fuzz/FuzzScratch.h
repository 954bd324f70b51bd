// What the fuzz targets share: a private folder per fuzzing process (removed
// when it exits) and the input written to a file there, for readers that
// take a path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzzsupport {

// The process's own folder, "/" at the end; made on first use.
const std::string& ScratchFolder();

// ScratchFolder() + name + "/", made when missing.
std::string ScratchSubfolder(const std::string& name);

// Writes size bytes to ScratchFolder() + name and returns the path.
std::string WriteScratchFile(const std::string& name, const uint8_t* data, size_t size);

// True when the file exists.
bool FileExists(const std::string& path);

// Removes everything inside folder (not the folder itself).
void ClearFolder(const std::string& folder);

}  // namespace fuzzsupport
