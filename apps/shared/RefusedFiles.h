// What a catalogue walk knows of the files of its folder: the stamp of a
// file (only regular files have one: a FIFO, socket, device or folder that
// carries a panorama's or tour's name is never opened), and the files the
// walk could not read, which it does not read again until their stamp
// changes, so that one bad file does not cost every walk its reading time.
#pragma once

#include <cstdint>
#include <map>
#include <string>

struct FileStamp {
  uint64_t size = 0;
  int64_t modifiedNs = 0;  // the modification time in nanoseconds
  int64_t changedNs = 0;   // the status change time (a new mode, a rename)
  uint64_t inode = 0;
  uint64_t device = 0;
  // The low 32 bits of the modification time in seconds (the catalogue's
  // time of a panorama).
  int32_t seconds = 0;
  bool operator==(const FileStamp& other) const {
    return size == other.size && modifiedNs == other.modifiedNs && changedNs == other.changedNs &&
           inode == other.inode && device == other.device;
  }
};

// The stamp of path (symbolic links followed); false when it cannot be had
// or the path is no regular file.
bool RegularFileStamp(const std::string& path, FileStamp* stamp);
// The stamp of an open descriptor; false as above.
bool OpenFileStamp(int fd, FileStamp* stamp);

// Not locked: one walk at a time uses it.
class RefusedFiles {
public:
  // Starts a walk: the files not looked at again by its end are forgotten.
  void BeginWalk();
  // True when path was refused in the state stamp names.
  bool Refused(const std::string& path, const FileStamp& stamp);
  void Refuse(const std::string& path, const FileStamp& stamp);
  void EndWalk();

private:
  struct Entry {
    FileStamp stamp;
    bool seen = false;
  };
  std::map<std::string, Entry> refused_;
};
