#include "tests/support/TestCache.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "tests/support/BuildTreePaths.h"

namespace testsupport {

std::string TestCacheDir() {
  std::error_code ignored;
  std::filesystem::create_directories(buildtree::kTestCaptures, ignored);
  return buildtree::kTestCaptures;
}

TestCacheLock::TestCacheLock(const std::string& path)
    : fd_(open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
  if (fd_ >= 0) flock(fd_, LOCK_EX);
}

TestCacheLock::~TestCacheLock() {
  if (fd_ >= 0) close(fd_);
}

// In one read: a kept capture is some hundred megabytes.
std::vector<uint8_t> ReadCacheFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  const std::streamoff size = in.tellg();
  if (size <= 0) return {};
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  in.seekg(0);
  if (!in.read(reinterpret_cast<char*>(bytes.data()), size)) return {};
  return bytes;
}

std::string CachePartName(const std::string& path) { return path + "." + std::to_string(getpid()) + ".part"; }

bool PublishCacheFile(const std::string& part, const std::string& path) {
  if (std::rename(part.c_str(), path.c_str()) == 0) return true;
  std::remove(part.c_str());
  return false;
}

bool WriteCacheFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  const std::string part = CachePartName(path);
  bool written;
  {
    std::ofstream out(part, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    out.close();
    written = out.good();
  }
  if (!written) {
    std::remove(part.c_str());
    return false;
  }
  return PublishCacheFile(part, path);
}

}  // namespace testsupport
