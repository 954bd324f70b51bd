/*
 * Parses a capture file once and then copies single payloads out of it on request. ReadRawFile
 * checks the head and walks the chunks through a FileSource, leaving offsets and sizes in the
 * inherited records. The Get methods turn those records into one offset and size for ReadPayload.
 * No handle survives a call: each payload read opens path_ again, and only after a successful
 * parse.
 */
#include "stitch/core/RawFileReaderFileOnly.h"

#include <climits>

#include "stitch/core/OriChunkWalk.h"
#include "stitch/core/StdFile.h"

namespace {

// Positioned reads from an open file.
class FileSource : public OriByteSource {
public:
  // Borrows the file, which must be open already and outlive this object.
  explicit FileSource(StdFile& file) : file_(file) {}
  bool SetPos(int64_t offset) override { return file_.SetPos(offset, IFile::FILE_BEGIN) >= 0; }
  bool Read(void* buffer, int64_t n) override {
    // The range check comes before the narrowing to int; a short read counts as failure.
    return n > 0 && n <= INT_MAX && buffer &&
           file_.Read(static_cast<unsigned char*>(buffer), static_cast<int>(n)) == n;
  }

private:
  StdFile& file_;
};

}  // namespace

RawFileReaderFileOnly::RawFileReaderFileOnly() { ClearRecords(); }

RawFileReaderFileOnly::RawFileReaderFileOnly(const char* path) : RawFileReaderFileOnly() { SetPath(path); }

void RawFileReaderFileOnly::SetPath(const char* path) {
  path_ = path ? path : "";
  // The records still describe the previous path, so they stay unusable until ReadRawFile succeeds
  // again.
  parsed_ = false;
}

int RawFileReaderFileOnly::ReadRawFile() {
  const RawFileConfig config = RawFileConfig::Values();
  parsed_ = false;
  ResetForParse();
  StdFile file(path_.c_str());
  if (!file.Open(true)) return -1;
  FileSource source(file);
  const int64_t size = file.GetFileSize();
  int result = CheckOriHead(source, size, config);
  if (result == 0) result = WalkOriChunks(source, size, config, OriWalkEnd::AtFileEnd, *this, nullptr);
  parsed_ = result == 0;
  return result;
}

int RawFileReaderFileOnly::GetJpgFileSize(int imgType, int camIdx, int hdrIdx) const {
  if (!parsed_) return -1;
  const int entry = FrameEntry(imgType, camIdx, hdrIdx);
  return entry < 0 ? -1 : jpgIndex[entry].jpgFileSize;
}

bool RawFileReaderFileOnly::ReadPayload(unsigned char* buffer, int64_t offset, int size) const {
  if (!parsed_ || offset == 0 || size <= 0 || !buffer) return false;
  StdFile file(path_.c_str());
  if (!file.Open(true)) return false;
  FileSource source(file);
  return source.SetPos(offset) && source.Read(buffer, size);
}

bool RawFileReaderFileOnly::GetJpgFile(unsigned char* buffer, int imgType, int camIdx, int hdrIdx) const {
  if (!parsed_) return false;
  const int entry = FrameEntry(imgType, camIdx, hdrIdx);
  if (entry < 0) return false;
  // Widened before adding, so the sum is formed in 64 bits: data at 1000 and a frame offset of 200
  // read from 1200.
  return ReadPayload(buffer, int64_t{dataOffset} + jpgIndex[entry].jpgFileOffset, jpgIndex[entry].jpgFileSize);
}

bool RawFileReaderFileOnly::GetThumbFile(unsigned char* buffer) const {
  return ReadPayload(buffer, thumbOffset, thumbSize);
}

bool RawFileReaderFileOnly::GetLogoFile(unsigned char* buffer) const {
  return ReadPayload(buffer, logoOffset, logoSize);
}

bool RawFileReaderFileOnly::GetLidarFile(unsigned char* buffer) const {
  return ReadPayload(buffer, lidarOffset, lidarSize);
}
