#include "apps/shared/RefusedFiles.h"

#include <sys/stat.h>

namespace {

bool StampOf(const struct stat& st, FileStamp* stamp) {
  if (!S_ISREG(st.st_mode)) return false;
  stamp->size = static_cast<uint64_t>(st.st_size);
  stamp->modifiedNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  stamp->changedNs = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  stamp->inode = static_cast<uint64_t>(st.st_ino);
  stamp->device = static_cast<uint64_t>(st.st_dev);
  stamp->seconds = static_cast<int32_t>(static_cast<uint32_t>(st.st_mtime));
  return true;
}

}  // namespace

bool RegularFileStamp(const std::string& path, FileStamp* stamp) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && StampOf(st, stamp);
}

bool OpenFileStamp(int fd, FileStamp* stamp) {
  struct stat st;
  return fstat(fd, &st) == 0 && StampOf(st, stamp);
}

void RefusedFiles::BeginWalk() {
  for (auto& item : refused_) item.second.seen = false;
}

bool RefusedFiles::Refused(const std::string& path, const FileStamp& stamp) {
  auto it = refused_.find(path);
  if (it == refused_.end()) return false;
  if (!(it->second.stamp == stamp)) {
    refused_.erase(it);  // changed since: read it again
    return false;
  }
  it->second.seen = true;
  return true;
}

void RefusedFiles::Refuse(const std::string& path, const FileStamp& stamp) { refused_[path] = Entry{stamp, true}; }

void RefusedFiles::EndWalk() {
  for (auto it = refused_.begin(); it != refused_.end();) {
    if (it->second.seen)
      ++it;
    else
      it = refused_.erase(it);
  }
}
