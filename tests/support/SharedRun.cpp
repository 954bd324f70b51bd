/*
 * Keeps the outcome of a costly run at two levels: a map inside the process and a file in the test
 * cache, named after the record and the running executable's stamp. SharedRecord tries the map,
 * then the file, then the file again under the cache lock, and only then calls make. The static
 * mutex is held throughout, so threads asking for other names wait too.
 */
#include "tests/support/SharedRun.h"

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <mutex>

#include "tests/support/TestCache.h"

namespace testsupport {

std::string ProgramStamp() {
  struct stat s;
  if (stat("/proc/self/exe", &s) != 0) return "";
  return std::to_string(s.st_size) + "-" + std::to_string(s.st_mtim.tv_sec) + "." +
         std::to_string(s.st_mtim.tv_nsec) + "-" + std::to_string(s.st_ino);
}

namespace {

// Records of older builds of the program under the same name.
void RemoveOtherBuilds(const std::string& folder, const std::string& prefix, const std::string& keep) {
  std::error_code error;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const std::string file = it->path().filename().string();
    // Lock and part files are left alone, since another process may be using them.
    if (file.compare(0, prefix.size(), prefix) == 0 && file != keep && file.find(".lock") == std::string::npos &&
        file.find(".part") == std::string::npos) {
      std::error_code ignored;
      std::filesystem::remove(it->path(), ignored);
    }
  }
}

}  // namespace

std::vector<uint8_t> SharedRecord(const std::string& name, const std::function<std::vector<uint8_t>()>& make) {
  static std::mutex lock;
  static std::map<std::string, std::vector<uint8_t>> made;
  const std::lock_guard<std::mutex> guard(lock);
  const auto found = made.find(name);
  if (found != made.end()) return found->second;

  const std::string stamp = ProgramStamp();
  if (stamp.empty()) return made.emplace(name, make()).first->second;
  const std::string folder = TestCacheDir() + "/runs";
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  const std::string prefix = name + ".build-";
  const std::string file = prefix + stamp + ".rec";
  const std::string path = folder + "/" + file;
  std::vector<uint8_t> bytes = ReadCacheFile(path);
  // An empty record looks the same as a missing file, so a make that returns nothing runs again in
  // the next process.
  if (bytes.empty()) {
    const TestCacheLock held(folder + "/" + name);
    // Read again under the lock: another process may have written the record while this one
    // waited.
    bytes = ReadCacheFile(path);
    if (bytes.empty()) {
      bytes = make();
      RemoveOtherBuilds(folder, prefix, file);
      WriteCacheFile(path, bytes);
    }
  }
  return made.emplace(name, std::move(bytes)).first->second;
}

}  // namespace testsupport
