// The reader of a tiled panorama container (".pno") that every desktop
// program shares, the utilities included (utilities/PanoFileReader.h keeps
// their rules and getters on top of this one): the container may be a whole
// file or lie at an offset inside a larger one (a tour file embeds whole
// containers). An open walks and checks the chunks and builds a (level, row,
// column) lookup table; the getters then hand out single tiles, point-cloud
// tiles, the plan PNG and the depth model as buffers made with new[] that
// the caller frees with delete[].
//
// The file an open read stays open until the next open, Close or the
// reader's end: every getter reads its bytes from that descriptor at their
// position (pread), so the bytes always come from the file the index was
// read from, even once another file has been renamed over its name. The
// walk reads the file through a buffer and seeks only where a chunk's
// length takes it past what was read.
//
// Thread safety: the open, Close, the destructor, the use counters and the
// header accessors run under the reader's recursive lock; the buffer getters
// read the index and the descriptor without it, so any number of threads may
// read tiles of an open reader at once. A reader must not be re-opened or
// closed while a getter runs on it: a reader cache keeps to that through the
// use count (pin before handing the reader out, every getter unpins).
#pragma once

#include <cstdint>

#include "apps/shared/PanoReaderBase.h"
#include "apps/shared/RefusedFiles.h"

class PanoFileReader : public PanoReaderBase {
public:
  PanoFileReader();
  ~PanoFileReader() override;

  // 0 when opened; -1 the file cannot be opened (or is no regular file); -2
  // a length outside 704..268,435,456, a negative offset, a short read or a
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

  // The stamp of the file held, taken when it was opened; false when no
  // file is held.
  bool HeldStamp(FileStamp* stamp);
  // The errno of the last open when the file itself could not be opened
  // (code -1): EMFILE and ENFILE say that descriptors ran out. 0 otherwise.
  int OpenError();
  // Lets the file go (the reader is then not valid).
  void Close();
  // The read calls the last open made.
  int64_t OpenReads();

protected:
  // The utilities' rules: the walk reads every chunk ahead of the tile data
  // whole (one above 122,880 bytes gives -4), ends at the tile data (its end
  // past the length -4) and knows no depth chunks; a file without tile data
  // gives -2.
  enum class WalkRules { kFull, kUtilities };
  explicit PanoFileReader(WalkRules rules);
  // A marked reader's file goes once its last request is done.
  void LetGo() override { Close(); }

  // count bytes at position (of the container) from the file held into to:
  // false unless all of them are read.
  bool ReadHeld(void* to, int64_t position, uint32_t count) const;
  // The same into a new[] buffer; null when size is 0 or the read fails.
  unsigned char* ReadHeldBuffer(int64_t position, uint32_t size, int32_t* outSize) const;

private:
  int Open(int32_t length);
  int WalkChunks(int64_t length);
  void ClearDepthRecords();
  unsigned char* GetDepthBlock(int32_t* size, int32_t position, int32_t bytes);

  const WalkRules rules_;
  int64_t offset = 0;
  int fd_ = -1;
  FileStamp stamp_;
  int openError_ = 0;
  int64_t openReads_ = 0;
  bool lidar = false;
  TagMosaicIndexInfo pointCloudMosaicInfo[kPanoCloudRecords];
  int32_t pointCloudDataPos = 0;
  int32_t planPngPos = 0, planPngSize = 0;
  int32_t planHeader[4];
  int32_t model3DPos = 0, model3DSize = 0;
};
