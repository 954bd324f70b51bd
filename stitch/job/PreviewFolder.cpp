#include "stitch/job/PreviewFolder.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "stitch/core/CaptureName.h"

namespace {

bool IsFolder(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// A folder itself, not a link to one.
bool IsRealFolder(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::string WithoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// Removes a folder with all it holds; a link is removed, not followed.
void RemoveTree(const std::string& path) {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

}  // namespace

PreviewFolder::~PreviewFolder() { Discard(); }

bool PreviewFolder::Open(const std::string& outputFolder, const std::string& captureName) {
  Discard();
  std::string temporary, final;
  if (!JoinPath(temporary, {outputFolder.c_str(), captureName.c_str(), "_tmp/"}) ||
      !JoinPath(final, {outputFolder.c_str(), captureName.c_str(), "_preview/"}))
    return false;
  if (!IsFolder(temporary) && mkdir(temporary.c_str(), 0777) != 0 && !IsFolder(temporary)) return false;
  temporary_ = temporary;
  final_ = final;
  return true;
}

bool PreviewFolder::Commit() {
  if (temporary_.empty()) return false;
  const std::string from = WithoutTrailingSlash(temporary_), to = WithoutTrailingSlash(final_);
  bool moved = std::rename(from.c_str(), to.c_str()) == 0;
  if (!moved && IsRealFolder(to)) {
    // An older set of the same capture: the two trade places at once where
    // the system can, so that one whole set is always there; the older one
    // is then removed from the temporary name.
#ifdef RENAME_EXCHANGE
    moved = renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) == 0;
#endif
    if (!moved) {
      RemoveTree(to);
      moved = std::rename(from.c_str(), to.c_str()) == 0;
    }
  }
  if (!moved) return false;
  RemoveTree(from);  // the older set, when the two traded places
  temporary_.clear();
  return true;
}

void PreviewFolder::Discard() {
  if (temporary_.empty()) return;
  RemoveTree(WithoutTrailingSlash(temporary_));
  temporary_.clear();
}
