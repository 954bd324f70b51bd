// Test inputs that take long to make, kept in a folder of the build tree
// that every test process reuses: made once under a lock, written under a
// temporary name and renamed, so that a reader never sees a part.
#pragma once

#include <string>

namespace testsupport {

// The folder (created when missing).
std::string TestCacheDir();

// Holds an exclusive lock on path + ".lock" while it lives: of the test
// processes that find an input missing, one makes it and the others wait.
class TestCacheLock {
public:
  explicit TestCacheLock(const std::string& path);
  ~TestCacheLock();
  TestCacheLock(const TestCacheLock&) = delete;
  TestCacheLock& operator=(const TestCacheLock&) = delete;

private:
  int fd_;
};

}  // namespace testsupport
