/*
 * Wraps one stdio stream behind the IFile interface. Open creates the stream and Close drops it;
 * SetPath and Remove close it first, so the path never changes under an open handle. Without a
 * stream, reads, writes, seeks and size queries return -1.
 */
#include "stitch/core/StdFile.h"

#include <sys/types.h>

#include "stitch/core/RegularFile.h"

void StdFile::SetPath(const char* path) {
  Close();
  path_ = path ? path : "";
  state_ = 0;
}

bool StdFile::Open(bool readOnly) {
  if (handle_) return true;  // never reopened, whatever mode is asked now
  if (readOnly)
    handle_ = OpenRegularStream(path_.c_str());
  else
    handle_ = std::fopen(path_.c_str(), readableWhenWriting_ ? "w+b" : "wb");
  return handle_ != nullptr;
}

void StdFile::Close() {
  if (handle_) {
    std::fclose(handle_);
    handle_ = nullptr;
  }
}

int StdFile::Remove() {
  Close();
  if (path_.empty()) return -1;
  return std::remove(path_.c_str());
}

int StdFile::Read(unsigned char* buffer, int count) {
  if (!handle_) return -1;
  // An empty request gives 0, the same value as a read at the end of the file.
  if (count <= 0 || !buffer) return 0;
  return static_cast<int>(std::fread(buffer, 1, static_cast<size_t>(count), handle_));
}

int StdFile::Write(unsigned char* buffer, int count) {
  if (!handle_) return -1;
  if (count <= 0 || !buffer) return 0;
  return static_cast<int>(std::fwrite(buffer, 1, static_cast<size_t>(count), handle_));
}

int StdFile::Append(unsigned char* buffer, int count) {
  SetPos(0, FILE_END);
  return Write(buffer, count);
}

int64_t StdFile::SetPos(int64_t offset, FILE_SEEK_TOKEN origin) {
  if (!handle_) return -1;
  int whence = SEEK_SET;
  if (origin == FILE_CURRENT) whence = SEEK_CUR;
  else if (origin == FILE_END) whence = SEEK_END;
  // Success is 0, not the new position, so callers can test only the sign.
  return fseeko(handle_, static_cast<off_t>(offset), whence) == 0 ? 0 : -1;
}

int64_t StdFile::GetFileSize() {
  if (!handle_) return -1;
  // Remembered and restored below, so that asking for the size does not disturb a read in
  // progress.
  const off_t here = ftello(handle_);
  if (here < 0 || fseeko(handle_, 0, SEEK_END) != 0) return -1;
  const off_t size = ftello(handle_);
  fseeko(handle_, here, SEEK_SET);
  return size;
}
