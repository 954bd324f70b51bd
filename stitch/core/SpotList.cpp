/*
 * Loads a spot file into memory, one whole record at a time.
 */
#include "stitch/core/SpotList.h"

#include "stitch/core/StdFile.h"

std::vector<SpotEntry> ReadSpotList(const char* path) {
  std::vector<SpotEntry> spots;
  StdFile file(path);
  if (!file.Open(true)) return spots;
  const int64_t size = file.GetFileSize();
  if (size > 0) spots.reserve(static_cast<size_t>(size / sizeof(SpotEntry)));
  SpotEntry entry;
  // A trailing partial record is dropped: a file of 20 bytes gives two records.
  while (file.Read(reinterpret_cast<unsigned char*>(&entry), sizeof entry) == static_cast<int>(sizeof entry))
    spots.push_back(entry);
  return spots;
}
