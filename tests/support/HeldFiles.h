// What the test process itself holds open.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

namespace testsupport {

// Whether the process holds a descriptor of the file that path (absolute,
// without symbolic links) named before it was removed or renamed over.
inline bool HoldsDeletedFile(const std::string& path) {
  for (const std::filesystem::directory_entry& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const std::filesystem::path target = std::filesystem::read_symlink(fd.path(), error);
    if (!error && target.string() == path + " (deleted)") return true;
  }
  return false;
}

}  // namespace testsupport
