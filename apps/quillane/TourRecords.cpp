/*
 * Converts between the fixed-size identifier fields of the records and QString, and builds a hand
 * link from two panoramas with those conversions. Reading ends at the first zero byte or at the
 * end of the field, and writing keeps a closing zero.
 */
#include "apps/quillane/TourRecords.h"

#include <algorithm>

namespace {

QString FieldText(const char* field, size_t size) {
  const size_t n = strnlen(field, size);
  return QString::fromUtf8(field, static_cast<int>(n));
}

}  // namespace

QString PanoIdText(const TagPanoItem& item) {
  return FieldText(item.fileInfo.pano_id, sizeof item.fileInfo.pano_id);
}

QString LinkIdText(const char (&field)[16]) { return FieldText(field, sizeof field); }

void SetLinkIdText(char (&field)[16], const QString& text) {
  const QByteArray bytes = text.toUtf8();
  // A 3-byte character starting at byte 14 does not fit into 15 bytes: n goes back from 15 to 14
  // and it is dropped whole.
  int n = std::min(bytes.size(), static_cast<int>(sizeof field) - 1);
  // Never keep part of a character: back up to the start of the one cut.
  while (n > 0 && n < bytes.size() && (static_cast<unsigned char>(bytes[n]) & 0xC0) == 0x80) --n;
  std::memset(field, 0, sizeof field);
  std::memcpy(field, bytes.constData(), static_cast<size_t>(n));
}

TagPanoLink MakeHandLink(const TagPanoItem& a, const TagPanoItem& b) {
  // The comparison is strict, so with equal texts b comes first.
  const bool aFirst = PanoIdText(a) < PanoIdText(b);
  const TagPanoItem& first = aFirst ? a : b;
  const TagPanoItem& second = aFirst ? b : a;
  TagPanoLink link;
  link.id0 = first.id;
  link.id1 = second.id;
  SetLinkIdText(link.pano_id_0, PanoIdText(first));
  SetLinkIdText(link.pano_id_1, PanoIdText(second));
  return link;
}
