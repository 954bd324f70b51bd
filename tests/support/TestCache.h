// Test inputs that take long to make, kept in a folder of the build tree
// that every test process reuses: made once under a lock, written under a
// temporary name and renamed, so that a reader never sees a part.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

// The folder (created when missing).
std::string TestCacheDir();

// A text that names the build of the running program, for keying inputs
// that its own code made: the linker's build ID in hexadecimal, or, for a
// program linked without one, its file's size and modification time.
std::string ProgramBuildKey();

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

// The whole content of a cached file; empty when it is missing.
std::vector<uint8_t> ReadCacheFile(const std::string& path);

// A name beside path, private to this process, to write a file under before
// PublishCacheFile gives it its name.
std::string CachePartName(const std::string& path);
// Renames the part to path (removing the part when that fails); false when
// it fails.
bool PublishCacheFile(const std::string& part, const std::string& path);

// Writes bytes to path through its part name; false when it fails.
bool WriteCacheFile(const std::string& path, const std::vector<uint8_t>& bytes);

}  // namespace testsupport
