// Writes tour file members: the header, then the data copied from a source
// in bounded chunks, so that no member is ever held whole in memory.
#pragma once

#include <QByteArray>
#include <QIODevice>
#include <QString>

#include <cstdint>

// The 256-byte name field of a member name: its UTF-8 bytes cut to 256 and
// zero-filled (a name of 256 bytes or more has no zero byte).
QByteArray RoaNameField(const QString& name);

// The magic; false on a short write.
bool WriteRoaMagic(QIODevice& out);

// One member whose data are size bytes read from source at its current
// position. False on a short write, or when the source yields fewer than
// size bytes, or size is beyond the format's limit.
bool WriteRoaMember(QIODevice& out, uint16_t type, const QString& name, QIODevice& source, int64_t size);
// One member from bytes in memory.
bool WriteRoaMember(QIODevice& out, uint16_t type, const QString& name, const QByteArray& data);

enum class RoaCopyResult { kOk, kSourceUnreadable, kWriteFailed };
// A whole file as one member named after the file-name part of sourcePath
// (the text after its last "/", empty without one). The size stored is the
// number of bytes the file yields (read up to its size when opened).
RoaCopyResult CopyFileAsRoaMember(QIODevice& out, uint16_t type, const QString& sourcePath);
