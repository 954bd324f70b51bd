// Walks the members of a tour file without reading their data: each step
// yields a member's type, its name reduced to a bare file name, and where
// its data lie. A member whose size runs past the end of the file fails
// before anything of it is read, so a caller never allocates or writes for
// a member the file does not hold.
#pragma once

#include <QFile>
#include <QString>

#include <cstdint>

enum class RoaWalkResult {
  kMember,       // a member was read (Next)
  kEnd,          // the members are done; for Open: the magic was read
  kCannotOpen,   // the file cannot be opened
  kEmpty,        // fewer than 2 bytes
  kNotTourFile,  // the first 2 bytes are not the magic
  kCutShort,     // a member header or its data ends early
  kSizeTooLarge, // a size of 2^31 or more
  kBadName,      // a file member whose name is empty or names a folder ("." or "..")
};

struct RoaMemberInfo {
  uint16_t type = 0;
  QString name;        // up to the first zero, UTF-8, after the last "/" or "\"
  int64_t offset = 0;  // of the data in the file
  uint32_t size = 0;
};

// The bare file name a name field stands for: up to its first zero byte
// (all 256 bytes without one), decoded as UTF-8, after the last slash or
// backslash.
QString RoaMemberName(const char* field, int size);

class RoaWalker {
public:
  // kEnd when the file is a tour file (members follow), or the failure.
  RoaWalkResult Open(const QString& path);
  // kMember with member filled, kEnd, or a failure; after a failure or the
  // end every call repeats that result.
  RoaWalkResult Next(RoaMemberInfo* member);
  // The open file, for reading a member's data at its offset.
  QFile& File() { return file_; }

private:
  QFile file_;
  int64_t fileSize_ = 0;
  int64_t next_ = 0;
  RoaWalkResult state_ = RoaWalkResult::kCannotOpen;
};
