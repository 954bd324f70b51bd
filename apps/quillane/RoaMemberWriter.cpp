/*
 * Writes a tour file to a QIODevice: the magic first, then one header and data block per member.
 * Data comes from memory, from an open device or from a file on disk, and the last two share a
 * chunked copy loop. Nothing is rolled back on failure, so a failed write can leave a partial
 * member in the output.
 */
#include "apps/quillane/RoaMemberWriter.h"

#include <QFile>

#include <algorithm>

#include "apps/quillane/RoaFormat.h"
#include "apps/quillane/TourXmlWriter.h"

namespace {

constexpr int64_t kCopyChunk = 1 << 20;

bool WriteAll(QIODevice& out, const char* data, int64_t size) { return out.write(data, size) == size; }

// Lowest byte first whatever the host's byte order: Le(0x73C1, 2) gives C1 73.
QByteArray Le(uint64_t value, int bytes) {
  QByteArray out(bytes, '\0');
  for (int i = 0; i < bytes; ++i) out[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  return out;
}

bool WriteHeader(QIODevice& out, uint16_t type, const QString& name, uint32_t size) {
  const QByteArray header = Le(type, 2) + RoaNameField(name) + Le(size, 4);
  return WriteAll(out, header.constData(), header.size());
}

// Copies up to size bytes; the number copied, or -1 on a short write.
int64_t CopyData(QIODevice& out, QIODevice& source, int64_t size) {
  QByteArray chunk;
  int64_t copied = 0;
  while (copied < size) {
    chunk.resize(static_cast<int>(std::min(kCopyChunk, size - copied)));
    const int64_t got = source.read(chunk.data(), chunk.size());
    // End of data and a read error both stop the copy; callers see a count below size.
    if (got <= 0) break;
    if (!WriteAll(out, chunk.constData(), got)) return -1;
    copied += got;
  }
  return copied;
}

}  // namespace

QByteArray RoaNameField(const QString& name) {
  // The limit counts UTF-8 bytes: the 14 bytes of pano_group.xml get 242 zeros, and a 256-byte
  // name has no closing zero.
  QByteArray field = name.toUtf8().left(kRoaNameBytes);
  field.append(QByteArray(kRoaNameBytes - field.size(), '\0'));
  return field;
}

bool WriteRoaMagic(QIODevice& out) { return WriteAll(out, Le(kRoaMagic, 2).constData(), 2); }

bool WriteRoaMember(QIODevice& out, uint16_t type, const QString& name, QIODevice& source, int64_t size) {
  if (size < 0 || size >= static_cast<int64_t>(kRoaSizeLimit)) return false;
  if (!WriteHeader(out, type, name, static_cast<uint32_t>(size))) return false;
  return CopyData(out, source, size) == size;
}

bool WriteRoaMember(QIODevice& out, uint16_t type, const QString& name, const QByteArray& data) {
  return WriteHeader(out, type, name, static_cast<uint32_t>(data.size())) &&
         WriteAll(out, data.constData(), data.size());
}

RoaCopyResult CopyFileAsRoaMember(QIODevice& out, uint16_t type, const QString& sourcePath) {
  QFile source(sourcePath);
  if (!source.open(QIODevice::ReadOnly)) return RoaCopyResult::kSourceUnreadable;
  const int64_t size = source.size();
  // Refused before anything is written, so out is unchanged.
  if (size >= static_cast<int64_t>(kRoaSizeLimit)) return RoaCopyResult::kSourceUnreadable;
  const int64_t headerAt = out.pos();
  if (!WriteHeader(out, type, FileNamePart(sourcePath), static_cast<uint32_t>(size)))
    return RoaCopyResult::kWriteFailed;
  const int64_t copied = CopyData(out, source, size);
  if (copied < 0) return RoaCopyResult::kWriteFailed;
  if (copied < size) {
    // The file shrank while it was read: store what it gave.
    const int64_t end = out.pos();
    const QByteArray sizeField = Le(static_cast<uint32_t>(copied), 4);
    // For a header at 2 the size field lies at 2 + 2 + 256 = 260. Returning to end lets the next
    // member follow the data.
    if (!out.seek(headerAt + 2 + kRoaNameBytes) || !WriteAll(out, sizeField.constData(), 4) || !out.seek(end))
      return RoaCopyResult::kWriteFailed;
  }
  return RoaCopyResult::kOk;
}
