/*
 * Parses a capture container and then hands out its frames, logo and LiDAR bytes, from a file or
 * from a buffer that may still be filling. ReadRawFile has to succeed first: it fills the
 * inherited records and sets parsed_, without which the getters refuse. Bytes are fetched through
 * SetPos and Read, which in buffer mode poll the valid length. Because the read position and the
 * file handle are shared, readLock_ is held from OpenSource to CloseSource.
 */
#include "stitch/core/RawFileReader.h"

#include <chrono>
#include <climits>
#include <cstring>
#include <thread>

RawFileReader::RawFileReader() {
  ClearRecords();
}

RawFileReader::~RawFileReader() = default;

void RawFileReader::SetBufferSource(unsigned char* buffer, int capacity) {
  memoryMode_ = true;
  buffer_ = buffer;
  capacity_ = capacity;
  validLength_ = 0;
  readPos_ = 0;
  parsed_ = false;
}

void RawFileReader::SetFileSource(const char* path) {
  memoryMode_ = false;
  path_ = path ? path : "";
  parsed_ = false;
}

void RawFileReader::SetValidLength(int n) {
  std::lock_guard<std::recursive_mutex> guard(validLengthLock_);
  // Capped from above only: a negative n passes through unchanged and serves as the cancel signal.
  validLength_ = n < capacity_ ? n : capacity_;
}

int RawFileReader::GetValidLength() const {
  std::lock_guard<std::recursive_mutex> guard(validLengthLock_);
  return validLength_;
}

bool RawFileReader::CancelRequested() const { return memoryMode_ && GetValidLength() < 0; }

// Strict asks for the byte at end itself. With 100 valid bytes, seeking to position 100 keeps
// waiting, while a read that ends at 100 goes ahead.
bool RawFileReader::WaitForValid(int64_t end, bool strict) const {
  for (;;) {
    const int valid = GetValidLength();
    // Tested before the bounds, so a cancel also refuses bytes that have already arrived.
    if (valid < 0) return false;
    // Bytes that have arrived are read also once the waits were given up.
    if (strict ? end < valid : end <= valid) return true;
    if (waitsGivenUp_.load()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

bool RawFileReader::SetPos(int64_t offset) {
  if (memoryMode_) {
    // The valid length is capped at capacity_, so without this bound a strict wait at or beyond
    // the end could not be met by arriving bytes.
    if (offset < 0 || offset >= capacity_) return false;
    if (!WaitForValid(offset, true)) return false;
    readPos_ = offset;
    return true;
  }
  return file_ && file_->SetPos(offset, IFile::FILE_BEGIN) >= 0;
}

bool RawFileReader::Read(void* buffer, int64_t n) {
  // The file read takes an int count, so larger sizes are refused before the cast.
  if (n <= 0 || n > INT_MAX || !buffer) return false;
  if (memoryMode_) {
    if (!buffer_ || readPos_ + n > capacity_) return false;
    if (!WaitForValid(readPos_ + n, false)) return false;
    std::memcpy(buffer, buffer_ + readPos_, static_cast<size_t>(n));
    // Moves only after a complete copy; a refused read leaves the position where it was.
    readPos_ += n;
    return true;
  }
  return file_ && file_->Read(static_cast<unsigned char*>(buffer), static_cast<int>(n)) == n;
}

void RawFileReader::CloseSource() {
  if (!memoryMode_) file_.reset();
}

int64_t RawFileReader::OpenSource() {
  if (memoryMode_) {
    readPos_ = 0;
    // The final size, not the number of bytes arrived so far: the bounds checks work on the whole
    // container while it is still loading.
    return capacity_;
  }
  file_.reset(new StdFile(path_.c_str()));
  if (!file_->Open(true)) {
    file_.reset();
    return -1;
  }
  return file_->GetFileSize();
}

int RawFileReader::ReadRawFile() {
  std::lock_guard<std::recursive_mutex> guard(readLock_);
  logoCopy_.clear();
  logoCopy_.shrink_to_fit();
  const RawFileConfig config = RawFileConfig::Values();
  parsed_ = false;
  ResetForParse();

  const int64_t size = OpenSource();
  if (size < 0 && !memoryMode_) return -1;
  int result = CheckOriHead(*this, size, config);
  // The walk is told to end at the frame data, which leaves LiDAR to LocateLidarData. Only file
  // mode passes a logo copy to fill, as buffer mode can point into the buffer itself.
  if (result == 0)
    result = WalkOriChunks(*this, size, config, OriWalkEnd::AtFrameData, *this, memoryMode_ ? nullptr : &logoCopy_);
  CloseSource();
  parsed_ = result == 0;
  return result;
}

int RawFileReader::GetJpgFileSize(int imgType, int camIdx, int hdrIdx) const {
  if (!parsed_) return -1;
  const int entry = FrameEntry(imgType, camIdx, hdrIdx);
  return entry < 0 ? -1 : jpgIndex[entry].jpgFileSize;
}

bool RawFileReader::GetJpgFile(unsigned char* buffer, int imgType, int camIdx, int hdrIdx) {
  if (!parsed_) return false;
  const int entry = FrameEntry(imgType, camIdx, hdrIdx);
  if (entry < 0) return false;
  // Frame offsets count from dataOffset: with dataOffset 1000, a frame at offset 200 of 50 bytes
  // is complete once 1250 bytes are valid.
  const TagJpgDataIndexInfo& frame = jpgIndex[entry];
  // A growing buffer: wait for the frame's bytes before taking the read lock,
  // so that a reader waiting for a frame still on its way never holds up
  // readers of frames that have arrived.
  const int64_t end = int64_t{dataOffset} + frame.jpgFileOffset + frame.jpgFileSize;
  // A frame ending beyond the capacity skips this wait, which arriving bytes could not satisfy,
  // and is refused by SetPos or Read below.
  if (memoryMode_ && end <= capacity_ && !WaitForValid(end, false)) return false;
  std::lock_guard<std::recursive_mutex> guard(readLock_);
  if (OpenSource() < 0) return false;
  const bool ok = SetPos(int64_t{dataOffset} + frame.jpgFileOffset) && Read(buffer, frame.jpgFileSize);
  CloseSource();
  return ok;
}

const unsigned char* RawFileReader::GetLogoFile() const {
  if (!parsed_ || logoOffset == 0 || logoSize == 0) return nullptr;
  // The file-mode pointer refers to logoCopy_ and dies with the next ReadRawFile; the buffer-mode
  // pointer lives as long as the caller's buffer.
  if (!memoryMode_) return logoCopy_.empty() ? nullptr : logoCopy_.data();
  return buffer_ + logoOffset;
}

bool RawFileReader::LocateLidarData() {
  if (!parsed_) return false;
  // The LiDAR chunk follows the frame data: wait for the whole container.
  if (memoryMode_ && !WaitForValid(capacity_, false)) return false;
  std::lock_guard<std::recursive_mutex> guard(readLock_);
  // Cleared first, so that after a search without a match ReadLidarData refuses instead of using
  // an earlier result.
  lidarOffset = lidarSize = 0;
  const uint16_t lidarTag = RawFileConfig::Values().lidarDataTag;
  const int64_t size = OpenSource();
  if (size < 0) return false;
  bool found = false;
  // Continues right behind the frame data. The strict comparison requires at least one byte after
  // the chunk head.
  for (int64_t p = int64_t{dataOffset} + dataSize; p + kOriChunkHeadSize < size;) {
    uint16_t tag = 0;
    uint32_t length = 0;
    if (!ReadChunkHead(*this, p, tag, length)) break;
    const int64_t q = p + kOriChunkHeadSize;
    // The sum is 64 bits wide, so a large 32-bit length cannot wrap around and slip past the size
    // check.
    if (q + length > size) break;
    if (tag == lidarTag) {
      found = ReadLidarChunkHead(*this, p, length, *this);
      break;
    }
    p = q + length;
  }
  CloseSource();
  return found;
}

bool RawFileReader::ReadLidarData(unsigned char* buffer) {
  if (!parsed_ || lidarOffset == 0 || lidarSize == 0) return false;
  std::lock_guard<std::recursive_mutex> guard(readLock_);
  if (OpenSource() < 0) return false;
  const bool ok = SetPos(lidarOffset) && Read(buffer, lidarSize);
  CloseSource();
  return ok;
}
