// The local captures of the capture list that no stitch can take: a file
// that is cut short, carries no capture header or holds a chunk that fails
// its check, or whose size is outside what a stitch reads. The list shows
// them like any other capture; each is named on standard error with why,
// once for each state of its file, so that a user can find it.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "apps/shared/RefusedFiles.h"

// Why the capture file cannot be stitched; empty when it can. The file is
// read only when it is a regular file.
std::string CaptureDamage(const std::string& path);

class DamagedCaptures {
public:
  // Looks at folder + name + ".ori" for each name: a file not looked at in
  // its present state is read, and named when it is damaged. Files of
  // earlier looks that are no longer named are forgotten.
  void Look(const std::string& folderWithSlash, const std::vector<std::string>& names);

private:
  std::mutex lock_;
  std::map<std::string, FileStamp> looked_;  // under lock_
};
