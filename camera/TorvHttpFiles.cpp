/*
 * Answers requests for a capture: its thumbnail, its parameters, or the whole file with image data
 * optionally shortened. A path is opened as an Fd, Locate works out from the header where the
 * chunks lie, and file data goes to the sink in pieces of at most 4,096 bytes. Offsets and lengths
 * are checked before the reply header goes out, because a 404 is possible only until then. After
 * that a failed read or send just ends the reply, and the result is still 200.
 */
#include "camera/TorvHttpFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

#include "camera/TorvControlSignals.h"
#include "platform/TorvSys.h"
#include "stitch/core/OriRecords.h"

namespace {

constexpr size_t kPiece = 4096;

class Fd {
public:
  explicit Fd(const std::string& path) : fd_(::open(torvsys::MapPath(path).c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor twice.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int64_t Size() const {
    struct stat info;
    return fstat(fd_, &info) == 0 ? static_cast<int64_t>(info.st_size) : -1;
  }
  bool Read(int64_t offset, void* buffer, size_t size) const {
    if (offset < 0) return false;
    char* p = static_cast<char*>(buffer);
    while (size > 0) {
      // pread may return less than asked, so it is repeated; reaching the end of the file early
      // counts as a failure.
      const ssize_t n = pread(fd_, p, size, static_cast<off_t>(offset));
      if (n <= 0) return false;
      p += n;
      offset += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }
  template <typename T>
  bool ReadValue(int64_t offset, T* value) const {
    // Copies file bytes straight into the object, so T must be trivially copyable and the file in
    // the machine's byte order.
    return Read(offset, value, sizeof *value);
  }

private:
  int fd_;
};

// Where the chunks of a capture lie.
struct ChunkLayout {
  int64_t indexPayload = 0;
  int64_t dataChunk = 0;  // the data chunk's tag
  int64_t dataStart = 0;  // its payload
  int entries = 0;
};

bool Locate(const Fd& f, ChunkLayout* out) {
  TagRawImageInfo header;
  if (!f.ReadValue(8, &header)) return false;
  // Device ids below 10 mean 25 lens blocks and 25 positions, others 3 and 36. Each position has 6
  // entries up to hdrMode 3, else 12: id 1 with hdrMode 0 gives 150.
  const int lenses = header.deviceId < 10 ? 25 : 3;
  const int positions = lenses == 25 ? 25 : 36;
  out->entries = positions * (header.hdrMode <= 3 ? 6 : 12);
  // 78,076 with 25 lens blocks, 9,612 with 3. An optional 270-byte range chunk and an optional
  // logo chunk may stand here before the index.
  int64_t at = static_cast<int64_t>(lenses) * 3112 + 276;
  uint16_t tag = 0;
  if (!f.ReadValue(at, &tag)) return false;
  if (tag == panoRangeToken) {
    at += 270;
    if (!f.ReadValue(at, &tag)) return false;
  }
  if (tag == logoDataSecToken) {
    uint32_t length = 0;
    if (!f.ReadValue(at + 2, &length)) return false;
    // Skips the logo chunk's 6 bytes of tag and length, its payload, and the 6 bytes that open the
    // index chunk.
    out->indexPayload = at + 6 + length + 6;
  } else {
    out->indexPayload = at + 6;
  }
  out->dataChunk = out->indexPayload + static_cast<int64_t>(out->entries) * sizeof(TagJpgDataIndexInfo);
  out->dataStart = out->dataChunk + 6;
  return true;
}

bool SendPieces(TorvHttpSink* sink, const char* data, size_t size) {
  while (size > 0) {
    const size_t n = size < kPiece ? size : kPiece;
    if (!sink->Send(data, n)) return false;
    data += n;
    size -= n;
  }
  return true;
}

// Sends `size` bytes of the file from `offset`.
bool SendRange(TorvHttpSink* sink, const Fd& f, int64_t offset, int64_t size, std::vector<char>* buffer) {
  while (size > 0) {
    const size_t n = static_cast<size_t>(size < static_cast<int64_t>(buffer->size()) ? size : static_cast<int64_t>(buffer->size()));
    if (!f.Read(offset, buffer->data(), n) || !SendPieces(sink, buffer->data(), n)) return false;
    offset += static_cast<int64_t>(n);
    size -= static_cast<int64_t>(n);
  }
  return true;
}

int NotFound(TorvHttpSink* sink, const char* text) {
  TorvSendText(sink, 404, "NOT FOUND", text);
  return 404;
}

}  // namespace

bool TorvSendText(TorvHttpSink* sink, int status, const char* reason, const std::string& body) {
  char header[256];
  // The header must fit the 256 bytes: n is the full length even when snprintf cuts the text.
  const int n = std::snprintf(header, sizeof header,
                              "HTTP/1.0 %d %s\r\nServer: vexhttpd/0.1.0\r\nContent-Type: text/html\r\nContent-Length: %d\r\n\r\n",
                              status, reason, static_cast<int>(body.size()));
  return sink->Send(header, static_cast<size_t>(n)) && (body.empty() || sink->Send(body.data(), body.size()));
}

bool TorvSendFileHeader(TorvHttpSink* sink, const char* contentType, int64_t length) {
  char header[256];
  const int n = std::snprintf(header, sizeof header,
                              "HTTP/1.0 200 OK\r\nServer: vexhttpd/0.1.0\r\nContent-Type: %s\r\nContent-Length: %" PRId64 "\r\n\r\n",
                              contentType, length);
  return sink->Send(header, static_cast<size_t>(n));
}

bool TorvCapturePath(const TagControlSignals* c, const std::string& name, std::string* path) {
  // Separators and control characters are refused, so the name stays a single entry of DCIM.
  if (name == ".." || name.find('/') != std::string::npos || name.find('\\') != std::string::npos) return false;
  for (const char ch : name)
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F) return false;
  // Bit 2 without bits 0 and 1 picks the other extension: usbMode 4 gives .dwo, 5 gives .ori.
  const bool serialOnly = (c->usbMode & 4) && !(c->usbMode & 3);
  *path = "/mnt/udisk/DCIM/" + name + (serialOnly ? ".dwo" : ".ori");
  return path->size() < 256;  // longer paths do not fit the camera's path buffer: not found, not cut
}

int TorvServeThumb(TorvHttpSink* sink, const std::string& path) {
  Fd f(path);
  if (f.get() < 0) return NotFound(sink, access(torvsys::MapPath(path).c_str(), F_OK) == 0 ? "File cannot open" : "File not found");
  const int64_t size = f.Size();
  ChunkLayout layout;
  uint32_t dataLength = 0, thumbLength = 0;
  if (!Locate(f, &layout) || !f.ReadValue(layout.dataChunk + 2, &dataLength)) return NotFound(sink, "File size error");
  // The thumbnail chunk follows the data payload directly and also opens with a 2-byte tag and a
  // 4-byte length.
  const int64_t thumbChunk = layout.dataStart + dataLength;
  if (!f.ReadValue(thumbChunk + 2, &thumbLength) || thumbChunk + 6 + static_cast<int64_t>(thumbLength) > size)
    return NotFound(sink, "File size error");
  std::vector<char> buffer(64 * 1024);
  if (TorvSendFileHeader(sink, "image/jpeg", thumbLength)) SendRange(sink, f, thumbChunk + 6, thumbLength, &buffer);
  return 200;
}

int TorvServeParameters(TorvHttpSink* sink, const std::string& path) {
  Fd f(path);
  if (f.get() < 0) return NotFound(sink, "File cannot open");
  TagRawImageInfo header;
  if (!f.ReadValue(8, &header)) return NotFound(sink, "File size error");
  if (TorvSendFileHeader(sink, "image/jpeg", sizeof header)) SendPieces(sink, reinterpret_cast<const char*>(&header), sizeof header);
  return 200;
}

// Sends the file with its index rewritten so that the images lie packed in index order;
// onlyPreview cuts those in the second half of the index to at most 1,024 bytes. The reply keeps
// the size of the file: the space the images no longer fill is made up with the file's own bytes
// from the same position.
int TorvServeFile(TorvHttpSink* sink, const std::string& path, bool onlyPreview) {
  Fd f(path);
  if (f.get() < 0) return NotFound(sink, access(torvsys::MapPath(path).c_str(), F_OK) == 0 ? "File cannot open" : "File not found");
  const int64_t size = f.Size();
  ChunkLayout layout;
  if (!Locate(f, &layout)) return NotFound(sink, "File size error");
  std::vector<TagJpgDataIndexInfo> index(static_cast<size_t>(layout.entries));
  if (!f.Read(layout.indexPayload, index.data(), index.size() * sizeof(TagJpgDataIndexInfo)))
    return NotFound(sink, "File size error");
  std::vector<TagJpgDataIndexInfo> fresh(index);
  int64_t newLength = 0;
  for (size_t i = 0; i < index.size(); ++i) {
    const TagJpgDataIndexInfo& e = index[i];
    // Widened to 64 bits, since the sum of two 32-bit values could overflow.
    if (e.jpgFileOffset < 0 || e.jpgFileSize < 0 ||
        layout.dataStart + static_cast<int64_t>(e.jpgFileOffset) + static_cast<int64_t>(e.jpgFileSize) > size)
      return NotFound(sink, "File size error");
    int32_t newSize = e.jpgFileSize;
    if (onlyPreview && i >= index.size() / 2 && newSize > 1024) newSize = 1024;
    // Each offset is the sum of the new sizes before it: sizes 3,000 and 500 give offsets 0 and
    // 3,000.
    fresh[i].jpgFileOffset = static_cast<int32_t>(newLength);
    fresh[i].jpgFileSize = newSize;
    newLength += newSize;
  }
  // Overlapping entries would make the reply longer than the file it announces.
  if (layout.dataStart + newLength > size || newLength > INT32_MAX) return NotFound(sink, "File size error");
  // Read before the reply header, while a failure can still become a 404.
  uint16_t dataTag = 0;
  if (!f.ReadValue(layout.dataChunk, &dataTag)) return NotFound(sink, "File size error");

  std::vector<char> buffer(256 * 1024);
  if (!TorvSendFileHeader(sink, "application/octet-stream", size)) return 200;
  if (!SendRange(sink, f, 0, layout.indexPayload, &buffer)) return 200;
  if (!SendPieces(sink, reinterpret_cast<const char*>(fresh.data()), fresh.size() * sizeof(TagJpgDataIndexInfo))) return 200;
  char chunkHeader[6];
  const uint32_t length32 = static_cast<uint32_t>(newLength);
  std::memcpy(chunkHeader, &dataTag, 2);
  std::memcpy(chunkHeader + 2, &length32, 4);
  if (!SendPieces(sink, chunkHeader, sizeof chunkHeader)) return 200;
  // Pairs the old offset with the new size: it reads where the image lies in the file, but only as
  // much as the new index announces.
  for (size_t i = 0; i < index.size(); ++i)
    if (!SendRange(sink, f, layout.dataStart + index[i].jpgFileOffset, fresh[i].jpgFileSize, &buffer)) return 200;
  if (layout.dataStart + newLength < size)
    SendRange(sink, f, layout.dataStart + newLength, size - layout.dataStart - newLength, &buffer);
  return 200;
}
