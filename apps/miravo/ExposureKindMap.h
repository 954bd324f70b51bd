// The exposure kind of every capture whose summary was asked for, by
// capture name: 0 for three exposures (the shot header's hdrMode below 4),
// 1 for hdrMode 4 or 5, 2 for hdrMode 6 and above. The exposure series of a
// stitch request picks its exposure selections by it; a capture that is not
// in the map counts as 0. Safe to use from any thread.
#pragma once

#include <map>
#include <mutex>
#include <string>

struct TagRawImageInfo;

class ExposureKindMap {
public:
  // The kind of a shot header.
  static int KindOf(const TagRawImageInfo& header);

  // Stores the kind under the capture name, replacing an earlier value.
  void Set(const std::string& captureName, int kind);
  // The stored kind, 0 for a capture never summarised.
  int Kind(const std::string& captureName) const;

private:
  mutable std::mutex lock_;
  std::map<std::string, int> kinds_;
};
