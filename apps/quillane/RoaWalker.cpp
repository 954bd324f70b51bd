/*
 * Steps through a tour file from one member header to the next, seeking over the data in between.
 * Open checks the magic and sets next_ just past it; Next checks the header at next_ against the
 * file size taken at Open, fills in the member and moves next_ behind its data. state_ carries the
 * outcome between calls, so Open must succeed before Next yields a member.
 */
#include "apps/quillane/RoaWalker.h"

#include <algorithm>
#include <cstring>

#include "apps/quillane/RoaFormat.h"

namespace {

uint32_t Le(const unsigned char* p, int bytes) {
  uint32_t value = 0;
  // Runs from the last byte, the highest one, down: the bytes 34 12 (hex) give 0x1234.
  for (int i = bytes - 1; i >= 0; --i) value = value << 8 | p[i];
  return value;
}

}  // namespace

QString RoaMemberName(const char* field, int size) {
  const void* zero = std::memchr(field, 0, static_cast<size_t>(size));
  const int length = zero ? static_cast<int>(static_cast<const char*>(zero) - field) : size;
  const QString name = QString::fromUtf8(field, length);
  // Without a separator both searches give -1 and mid(0) keeps the whole name. A name ending in a
  // slash comes out empty.
  const int cut = std::max(name.lastIndexOf(QLatin1Char('/')), name.lastIndexOf(QLatin1Char('\\')));
  return name.mid(cut + 1);
}

RoaWalkResult RoaWalker::Open(const QString& path) {
  file_.close();
  file_.setFileName(path);
  if (!file_.open(QIODevice::ReadOnly)) return state_ = RoaWalkResult::kCannotOpen;
  fileSize_ = file_.size();
  unsigned char magic[kRoaMagicBytes];
  if (file_.read(reinterpret_cast<char*>(magic), kRoaMagicBytes) != kRoaMagicBytes) return state_ = RoaWalkResult::kEmpty;
  if (Le(magic, 2) != kRoaMagic) return state_ = RoaWalkResult::kNotTourFile;
  next_ = kRoaMagicBytes;
  return state_ = RoaWalkResult::kEnd;
}

RoaWalkResult RoaWalker::Next(RoaMemberInfo* member) {
  if (state_ != RoaWalkResult::kEnd && state_ != RoaWalkResult::kMember) return state_;
  if (next_ == fileSize_) return state_ = RoaWalkResult::kEnd;
  // Even one byte of a header is a header cut short: the writer ends a
  // file only after a member's last data byte.
  unsigned char header[kRoaHeaderBytes];
  // Seeks on each call because a caller reading data through File() moves the same file position.
  if (!file_.seek(next_) || fileSize_ - next_ < kRoaHeaderBytes ||
      file_.read(reinterpret_cast<char*>(header), kRoaHeaderBytes) != kRoaHeaderBytes)
    return state_ = RoaWalkResult::kCutShort;
  const uint32_t size = Le(header + 2 + kRoaNameBytes, 4);
  if (size >= kRoaSizeLimit) return state_ = RoaWalkResult::kSizeTooLarge;
  const int64_t dataAt = next_ + kRoaHeaderBytes;
  if (static_cast<int64_t>(size) > fileSize_ - dataAt) return state_ = RoaWalkResult::kCutShort;
  const QString name = RoaMemberName(reinterpret_cast<const char*>(header + 2), kRoaNameBytes);
  const uint16_t type = static_cast<uint16_t>(Le(header, 2));
  // Every member but the tour XML becomes a file of its name.
  if (type != kRoaTourXml && (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..")))
    return state_ = RoaWalkResult::kBadName;
  // Filled only after the checks have passed, so a failure leaves the caller's member as it was.
  member->type = type;
  member->name = name;
  member->offset = dataAt;
  member->size = size;
  next_ = dataAt + size;
  return state_ = RoaWalkResult::kMember;
}
