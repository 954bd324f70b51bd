/*
 * Reads, replaces and renames whole files, turning each camera path into a board path by
 * torvsys::MapPath just before use.
 */
#include "camera/TorvFiles.h"

#include <cerrno>
#include <cstdio>
#include <memory>

#include "camera/TorvLog.h"
#include "common/ReplacingFile.h"
#include "platform/TorvSys.h"

namespace {
// unique_ptr skips its deleter for a null pointer, so a failed fopen never reaches fclose.
struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;
}  // namespace

bool TorvReadFile(const std::string& path, size_t limit, std::string* out) {
  File f(std::fopen(torvsys::MapPath(path).c_str(), "rb"));
  if (!f) return false;
  // The full limit is allocated before reading, then cut to the bytes read; a longer file is
  // truncated and still gives true.
  out->assign(limit, '\0');
  const size_t n = std::fread(&(*out)[0], 1, limit, f.get());
  out->resize(n);
  return true;
}

bool TorvWriteFileAtomic(const std::string& path, const std::string& data) {
  const std::string target = torvsys::MapPath(path);
  // The camera's settings and calibration: a power cut keeps either file.
  ReplacingFile file(target, target + ".tmp", ReplacingFile::Sync::kDurable);
  if (file.Create() && file.Write(data.data(), data.size()) && file.Commit()) return true;
  errno = file.Error();
  return false;
}

void TorvRenameFile(const std::string& from, const std::string& to) {
  if (std::rename(torvsys::MapPath(from).c_str(), torvsys::MapPath(to).c_str()) != 0)
    TORV_LOG("rename(%s, %s) error", from.c_str(), to.c_str());
}
