// The reader of a tiled panorama container (".pno") that every desktop
// program shares: the container may be a whole file or lie at an offset
// inside a larger one (a tour file embeds whole containers). An open walks
// and checks the chunks and builds a (level, row, column) lookup table; the
// getters then hand out single tiles, point-cloud tiles, the plan PNG and
// the depth model as buffers made with new[] that the caller frees with
// delete[]. No file handle stays open between calls.
//
// Thread safety: the open, the destructor, the use counters and the header
// accessors run under the reader's recursive lock; the buffer getters read
// the index without it and each opens its own handle, so any number of
// threads may read tiles of an open reader at once. A reader must not be
// re-opened while a getter runs on it: a reader cache keeps to that through
// the use count (pin before handing the reader out, every getter unpins).
#pragma once

#include <cstdint>

#include "apps/shared/PanoReaderBase.h"

class PanoFileReader : public PanoReaderBase {
public:
  PanoFileReader();
  ~PanoFileReader();

  // 0 when opened; -1 the file cannot be opened; -2 a length outside
  // 704..268,435,456, a negative offset, a failed seek, a short read or a
  // chunk beyond the length; -3 not a container; -4 a chunk too short, out
  // of order or repeated, or a record that fails its check; -7 a required
  // chunk is missing.
  int OpenPanoFile(const char* path);
  // length -1 takes the whole file's size (with offset 0).
  int OpenPanoFileWithOffset(const char* path, int64_t offset, int32_t length);

  int32_t CheckPointCloudMosaicInfo();

  // Buffer getters: size is written 0 first; null and 0 on any failure;
  // each ends by lowering the use count.
  unsigned char* GetJpgDataBuf(int32_t* size, int32_t level, int32_t column, int32_t row);
  unsigned char* GetPointCloudDataBuf(int32_t* size, int32_t column, int32_t row);
  unsigned char* GetPlanPngDataBuf(int32_t* size);
  unsigned char* GetModel3DDataBuf(int32_t* size);

  bool IsLidar();
  void GetPlanCenter(int32_t* x, int32_t* y) const;

private:
  int Open(int32_t length);
  int WalkChunks(StdFile& file, int64_t length);
  void ClearDepthRecords();
  unsigned char* GetDepthBlock(int32_t* size, int32_t position, int32_t bytes);

  int64_t offset = 0;
  bool lidar = false;
  TagMosaicIndexInfo pointCloudMosaicInfo[kPanoCloudRecords];
  int32_t pointCloudDataPos = 0;
  int32_t planPngPos = 0, planPngSize = 0;
  int32_t planHeader[4];
  int32_t model3DPos = 0, model3DSize = 0;
};
