/*
 * Turns reply bytes into checked values along two independent paths: ListLines cuts a list body
 * into lines of the form ParseListLine accepts or rejects, and Thumbnail decodes and crops a tile,
 * with no state kept between calls.
 */
#include "apps/utilities/DrevoltList.h"

#include <QBuffer>
#include <QImageReader>

#include <algorithm>

namespace drevolt {

QStringList ListLines(const QByteArray& body) {
  constexpr int kLineBytes = 256;
  QStringList lines;
  int at = 0;
  for (;;) {
    // One line of at most kLineBytes - 1 bytes, its line end included.
    int end = body.indexOf('\n', at);
    end = end < 0 ? body.size() : end + 1;
    // A longer run without a line end is cut into pieces of 255 bytes: 300 bytes ending in a line
    // feed give lines of 255 and 45.
    end = std::min(end, at + kLineBytes - 1);
    const QByteArray line = body.mid(at, end - at);
    if (line.size() <= 2) break;
    const int zero = line.indexOf('\0');
    lines << QString::fromLatin1(zero < 0 ? line : line.left(zero));
    at = end;
  }
  return lines;
}

bool IsPlainPanoName(const QString& name) {
  if (name == "." || name == ".." || name.contains('/') || name.contains('\\')) return false;
  for (const QChar c : name)
    if (c.unicode() < 0x20 || c.unicode() == 0x7F) return false;
  return name.size() > 4 && name.endsWith(".pno");
}

bool ParseListLine(const QString& line, QString* identifier, QString* name) {
  // The length is tested first, so the indexing below stays in range: 14 + 1 + 23 + 2 = 40.
  if (line.size() != 40 || line.indexOf(' ') != 14 || !line.endsWith("\r\n")) return false;
  for (int k = 0; k < 14; ++k)
    if (line[k] < 'a' || line[k] > 'z') return false;
  const QString file = line.mid(15, 23);
  if (!IsPlainPanoName(file)) return false;
  *identifier = line.left(14);
  *name = file;
  return true;
}

QImage Thumbnail(const QByteArray& jpeg) {
  QBuffer buffer;
  buffer.setData(jpeg);
  QImageReader reader(&buffer);
  // Takes the size from the header, so an oversized picture is refused before its pixels are
  // decoded.
  const QSize size = reader.size();
  if (!size.isValid() || size.width() > kMaxThumbSide || size.height() > kMaxThumbSide) return QImage();
  const QImage image = reader.read();
  if (image.isNull()) return image;
  return image.copy(0, 16, 256, 96);
}

}  // namespace drevolt
