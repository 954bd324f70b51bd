#include "camera/TorvFiles.h"

#include <sys/stat.h>

#include <cstdio>
#include <memory>

#include "camera/TorvLog.h"
#include "platform/TorvSys.h"

namespace {
struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;
}  // namespace

bool TorvReadFile(const std::string& path, size_t limit, std::string* out) {
  File f(std::fopen(torvsys::MapPath(path).c_str(), "rb"));
  if (!f) return false;
  out->assign(limit, '\0');
  const size_t n = std::fread(&(*out)[0], 1, limit, f.get());
  out->resize(n);
  return true;
}

bool TorvWriteFileAtomic(const std::string& path, const std::string& data) {
  const std::string target = torvsys::MapPath(path);
  const std::string temporary = target + ".tmp";
  {
    File f(std::fopen(temporary.c_str(), "wb"));
    if (!f) return false;
    const bool written = std::fwrite(data.data(), 1, data.size(), f.get()) == data.size() && std::fflush(f.get()) == 0;
    if (!written) {
      f.reset();
      std::remove(temporary.c_str());
      return false;
    }
  }
  struct stat info;
  if (stat(target.c_str(), &info) == 0) chmod(temporary.c_str(), info.st_mode & 07777);
  if (std::rename(temporary.c_str(), target.c_str()) != 0) {
    std::remove(temporary.c_str());
    return false;
  }
  return true;
}

void TorvRenameFile(const std::string& from, const std::string& to) {
  if (std::rename(torvsys::MapPath(from).c_str(), torvsys::MapPath(to).c_str()) != 0)
    TORV_LOG("rename(%s, %s) error", from.c_str(), to.c_str());
}
