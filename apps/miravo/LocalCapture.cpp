/*
 * Opens a capture file, measures it once and then reads small pieces at computed positions. Both
 * public functions build their own CaptureFile, so nothing is shared between calls and the file is
 * closed on every return. The thumbnail is found by walking forward: the fixed start for the lens
 * kind, the optional chunks, the index, the JPEG data and then the thumbnail's own length.
 */
#include "apps/miravo/LocalCapture.h"

#include <cstdint>
#include <cstdio>
#include <memory>

#include "stitch/core/RegularFile.h"

namespace {

constexpr int64_t kHeaderOffset = 8;
constexpr int64_t kAfterVignet25 = 78076;
constexpr int64_t kAfterVignet3 = 9612;
constexpr uint16_t kRangeTag = 0xFFD1;
constexpr uint16_t kLogoTag = 0xFFD5;
constexpr int64_t kRangeChunkBytes = 270;
constexpr int64_t kIndexEntryBytes = 20;

using File = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

class CaptureFile {
public:
  // size_ stays -1 when the file doesn't open or the seek fails, and Read refuses everything for a
  // negative size.
  explicit CaptureFile(const std::string& path) : file_(OpenRegularStream(path.c_str()), &std::fclose) {
    if (file_ && fseeko(file_.get(), 0, SEEK_END) == 0) size_ = ftello(file_.get());
  }
  bool Opened() const { return file_ != nullptr; }
  int64_t Size() const { return size_; }
  // count bytes at offset; false on a failed seek or a short read.
  bool Read(int64_t offset, void* out, size_t count) {
    // offset is compared with size_ first, so size_ - offset can't be negative. In a file of 100
    // bytes, 10 bytes at 90 pass and 11 bytes fail before any seek.
    if (offset < 0 || size_ < 0 || offset > size_ || static_cast<int64_t>(count) > size_ - offset) return false;
    if (fseeko(file_.get(), static_cast<off_t>(offset), SEEK_SET) != 0) return false;
    return std::fread(out, 1, count, file_.get()) == count;
  }
  bool ReadU16(int64_t offset, uint16_t* value) {
    unsigned char b[2];
    if (!Read(offset, b, 2)) return false;
    *value = static_cast<uint16_t>(b[0] | b[1] << 8);
    return true;
  }
  // The low byte comes first. The value goes into 64 bits, so a length of 2^31 or more stays
  // positive and sums of positions don't overflow.
  bool ReadU32(int64_t offset, int64_t* value) {
    unsigned char b[4];
    if (!Read(offset, b, 4)) return false;
    *value = static_cast<int64_t>(b[0]) | static_cast<int64_t>(b[1]) << 8 | static_cast<int64_t>(b[2]) << 16 |
             static_cast<int64_t>(b[3]) << 24;
    return true;
  }

private:
  File file_;
  int64_t size_ = -1;
};

}  // namespace

LocalCaptureResult ReadLocalShotHeader(const std::string& path, TagRawImageInfo* header) {
  CaptureFile file(path);
  if (!file.Opened()) return LocalCaptureResult::kNotFound;
  return file.Read(kHeaderOffset, header, sizeof(TagRawImageInfo)) ? LocalCaptureResult::kOk
                                                                    : LocalCaptureResult::kSizeError;
}

LocalCaptureResult ReadLocalThumbnail(const std::string& path, std::string* thumbnail) {
  CaptureFile file(path);
  if (!file.Opened()) return LocalCaptureResult::kNotFound;
  TagRawImageInfo header{};
  if (!file.Read(kHeaderOffset, &header, sizeof header)) return LocalCaptureResult::kSizeError;
  const bool threeLens = header.deviceId >= 10;
  const int64_t positions = threeLens ? kOriMaxPositions : kOriLensCount;
  const int64_t imagesPerPosition = header.hdrMode < 4 ? 6 : 12;
  int64_t p = threeLens ? kAfterVignet3 : kAfterVignet25;
  uint16_t tag = 0;
  if (!file.ReadU16(p, &tag)) return LocalCaptureResult::kSizeError;
  // The range chunk is skipped whole and the tag read again behind it: for the 25-lens kinds p
  // moves from 78,076 to 78,346.
  if (tag == kRangeTag) {
    p += kRangeChunkBytes;
    if (!file.ReadU16(p, &tag)) return LocalCaptureResult::kSizeError;
  }
  // With 25 positions and 6 images each, the index takes 25 * 6 * 20 = 3,000 bytes.
  const int64_t indexBytes = positions * imagesPerPosition * kIndexEntryBytes;
  int64_t q = p + indexBytes + 8;
  if (tag == kLogoTag) {
    int64_t logoBytes = 0;
    if (!file.ReadU32(p + 2, &logoBytes)) return LocalCaptureResult::kSizeError;
    // The 14 is the 8 of the plain case plus the logo chunk's 2-byte tag and 4-byte length, which
    // logoBytes doesn't count.
    q = p + logoBytes + indexBytes + 14;
  }
  int64_t dataBytes = 0, thumbBytes = 0;
  // q holds the length of the JPEG data. The thumbnail's length stands 6 bytes past that data's
  // size: 4 for the length field itself and 2 between the two parts.
  if (!file.ReadU32(q, &dataBytes) || !file.ReadU32(q + dataBytes + 6, &thumbBytes))
    return LocalCaptureResult::kSizeError;
  // This must come before assign, or a damaged length could ask for up to 4 GB. A length of 0
  // passes and gives kOk with an empty thumbnail.
  if (q + dataBytes + thumbBytes + 10 > file.Size()) return LocalCaptureResult::kSizeError;
  thumbnail->assign(static_cast<size_t>(thumbBytes), '\0');
  if (thumbBytes > 0 && !file.Read(q + dataBytes + 10, &(*thumbnail)[0], thumbnail->size())) {
    thumbnail->clear();
    return LocalCaptureResult::kSizeError;
  }
  return LocalCaptureResult::kOk;
}
