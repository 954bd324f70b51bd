/*
 * Stores and reloads generated test data as plain files, with the kernel coordinating the
 * processes: flock lines up the makers and rename swaps a finished file in. Reading and writing
 * take no lock themselves, so a caller that wants a single maker holds a TestCacheLock across the
 * check, the making and the publishing. WriteCacheFile chains CachePartName and PublishCacheFile,
 * and code that produces its file piecemeal can call those two directly. File errors come back as
 * empty values or false.
 */
#include "tests/support/TestCache.h"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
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

namespace {

// The build ID note of the program itself (the first object listed).
int FindBuildId(struct dl_phdr_info* info, size_t, void* out) {
  auto* key = static_cast<std::string*>(out);
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& header = info->dlpi_phdr[i];
    if (header.p_type != PT_NOTE) continue;
    // p_vaddr is the address given at link time; dlpi_addr adds the offset at which a
    // position-independent program was loaded.
    const auto* at = reinterpret_cast<const uint8_t*>(info->dlpi_addr + header.p_vaddr);
    const uint8_t* const end = at + header.p_memsz;
    while (at + sizeof(ElfW(Nhdr)) <= end) {
      const auto* note = reinterpret_cast<const ElfW(Nhdr)*>(at);
      const uint8_t* name = at + sizeof(ElfW(Nhdr));
      // Name and descriptor are padded to four bytes each: a length of 4 stays 4, a length of 5
      // takes up 8.
      const uint8_t* desc = name + ((note->n_namesz + 3) & ~3u);
      if (desc + note->n_descsz > end) break;
      if (note->n_type == NT_GNU_BUILD_ID && note->n_namesz == 4 && std::equal(name, name + 4, "GNU")) {
        static const char kHex[] = "0123456789abcdef";
        for (uint32_t k = 0; k < note->n_descsz; ++k) {
          *key += kHex[desc[k] >> 4];
          *key += kHex[desc[k] & 15];
        }
        // A nonzero return ends dl_iterate_phdr's walk, so the libraries listed after the program
        // can't append their own IDs to the key.
        return 1;
      }
      at = desc + ((note->n_descsz + 3) & ~3u);
    }
  }
  return 1;  // only the program itself
}

}  // namespace

std::string ProgramBuildKey() {
  std::string key;
  dl_iterate_phdr(FindBuildId, &key);
  if (!key.empty()) return key;
  struct stat program {};
  if (stat("/proc/self/exe", &program) != 0) return "unknown";
  return std::to_string(program.st_size) + "-" + std::to_string(program.st_mtim.tv_sec) + "." +
         std::to_string(program.st_mtim.tv_nsec);
}

TestCacheLock::TestCacheLock(const std::string& path)
    : fd_(open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
  if (fd_ >= 0) flock(fd_, LOCK_EX);
}

TestCacheLock::~TestCacheLock() {
  // Closing the descriptor gives up the lock. The lock file stays on disk: were it removed, a
  // waiter could get the lock on the deleted file while a newcomer locks a fresh one.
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
    // Closed before the check, since buffered bytes may reach the disk only here and a full disk
    // would otherwise go unnoticed.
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
