// Reading the library's own tiled containers: the file info alone, or the
// header, file info and tile index with the lookup from (zoom level, row,
// column) to index position. Every reader invariant of the format is
// checked; nothing is read past a buffer.
#pragma once

#include <cstdint>
#include <memory>

#include "stitch/core/OriRecords.h"
#include "stitch/output/PanoFileRecords.h"

// Results of ReadPanoFileInfo and ReadPanoFile.
enum PanoReadResult {
  kPanoRead = 0,
  kPanoCannotOpen = -1,
  kPanoShort = -2,         // file size out of range, short read
  kPanoWrongMagic = -3,
  kPanoCheckFailed = -4,   // a chunk's size or content breaks an invariant
  kPanoChunkMissing = -7   // a required chunk is missing (ReadPanoFileInfo: another chunk before the file info)
};

// Largest chunk (other than the tile data) a reader takes.
constexpr int kPanoScratchBytes = 212992;

// What ReadPanoFile fills. Large: allocate it on the heap.
struct PanoFileContents {
  TagRawImageInfo header;
  TagPanoramaFileInfo info;
  TagMosaicIndexInfo index[kPanoMaxIndexEntries];
  int entryCount;                      // N
  int64_t dataOffset;                  // file position of the first tile-data byte
  int64_t dataLength;                  // length of the tile-data chunk
  int levelStart[kPanoMaxLevels];      // tiles of the zoom levels below k
  int lookup[kPanoMaxIndexEntries];    // levelStart[k] + row x columns[k] + column -> index position

  // The index entry of a tile of a zoom level, or null when there is none.
  const TagMosaicIndexInfo* Tile(int zoomLevel, int column, int row) const;
};

// 0 and the 448 bytes, or a PanoReadResult.
int ReadPanoFileInfo(TagPanoramaFileInfo& info, const char* path);

// 0 with every part filled, or a PanoReadResult (the contents are zeroed).
int ReadPanoFile(PanoFileContents& contents, const char* path);

// The checks a reader makes of a capture header's date and of a file info.
// Readers take top levels 10 to 12, the levels a job's stitch is drawn at;
// the writer checks with any top level (kAnyTopLevel), since a context given
// a smaller level exponent (tests draw small panoramas so) renders a smaller
// pyramid, whose file is otherwise held to the same checks.
constexpr int kReaderTopLevelMin = 10, kReaderTopLevelMax = 12;
constexpr int kAnyTopLevel = -1;
bool IsValidPanoDate(const TagRawImageInfo& header);
bool IsValidPanoFileInfo(const TagPanoramaFileInfo& info, int topLevelMin = kReaderTopLevelMin);
