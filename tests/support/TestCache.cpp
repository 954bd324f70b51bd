#include "tests/support/TestCache.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>

namespace testsupport {

std::string TestCacheDir() {
  std::error_code ignored;
  std::filesystem::create_directories(TEST_CAPTURE_CACHE_DIR, ignored);
  return TEST_CAPTURE_CACHE_DIR;
}

TestCacheLock::TestCacheLock(const std::string& path)
    : fd_(open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
  if (fd_ >= 0) flock(fd_, LOCK_EX);
}

TestCacheLock::~TestCacheLock() {
  if (fd_ >= 0) close(fd_);
}

}  // namespace testsupport
