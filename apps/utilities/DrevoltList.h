// What the downloader reads from the replies of Miravo's local API, as plain
// functions of the reply bytes: the panorama list's lines, the identifier
// and file name of a line, and the thumbnail cut from a level-0 tile.
#pragma once

#include <QByteArray>
#include <QImage>
#include <QString>
#include <QStringList>

namespace drevolt {

// The most a reply may bring: the list (over 25,000 entries) and a level-0
// tile (the largest tile record a container holds).
constexpr qint64 kMaxListBytes = 1 << 20;
constexpr qint64 kMaxThumbBytes = 1 << 20;
// A tile is 256 pixels square; a picture whose header claims a side above
// this is not decoded.
constexpr int kMaxThumbSide = 2048;

// The list's lines as a line reader of 256-byte lines takes them: each line
// with its line end, cut at its first zero byte; the reading stops at the
// first line of 2 bytes or fewer.
QStringList ListLines(const QByteArray& body);

// A listed panorama: exactly 40 characters, the identifier of 14 letters a
// to z, one space, a 23-character file name, CR LF. False for any other
// shape, and for a name that is not a plain ".pno" file name (a path, "."
// or "..", a control character).
bool ParseListLine(const QString& line, QString* identifier, QString* name);

// A name the downloader may write into the user's folder.
bool IsPlainPanoName(const QString& name);

// The 256 x 96 part at top 16 of a decoded tile; a null image when the bytes
// are not an image or their header gives a side above kMaxThumbSide.
QImage Thumbnail(const QByteArray& jpeg);

}  // namespace drevolt
