// Small file helpers of the camera program. Paths are camera paths, mapped
// through the board seam.
#pragma once

#include <cstddef>
#include <string>

// Reads at most `limit` bytes of the file; false when it cannot be opened.
bool TorvReadFile(const std::string& path, size_t limit, std::string* out);
// Replaces the file by `data` through a temporary file beside it (the name
// and ".tmp") and a rename, keeping the old file's permission bits. False,
// with errno naming the cause, on any failure (the old file then stays as
// it was).
bool TorvWriteFileAtomic(const std::string& path, const std::string& data);
// Renames a file of the USB disk; the log tells when it fails.
void TorvRenameFile(const std::string& from, const std::string& to);
// Splits "key=value" lines and calls visit(key, value) for each.
template <typename Visit>
void TorvForEachKeyValue(const std::string& text, Visit visit) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t eq = line.find('=');
    if (eq != std::string::npos) visit(line.substr(0, eq), line.substr(eq + 1));
    start = end + 1;
  }
}
