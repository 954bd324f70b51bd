/*
 * Gives a fuzz target one throwaway folder per process, made on first use and deleted by a static
 * object's destructor, so a run that ends in abort() leaves it on disk.
 */
#include "tests/fuzz/FuzzScratch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace fuzzsupport {

namespace {

class Scratch {
public:
  Scratch() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/lumisk-fuzz-XXXXXX";
    // mkdtemp overwrites the six X in place, hence the writable buffer.
    if (!mkdtemp(&pattern[0])) std::abort();
    folder_ = pattern + "/";
  }
  ~Scratch() {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(folder_, ignored);
  }
  const std::string& Folder() const { return folder_; }

private:
  std::string folder_;
};

}  // namespace

const std::string& ScratchFolder() {
  static Scratch scratch;
  return scratch.Folder();
}

std::string ScratchSubfolder(const std::string& name) {
  const std::string folder = ScratchFolder() + name + "/";
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  return folder;
}

std::string WriteScratchFile(const std::string& name, const uint8_t* data, size_t size) {
  // A subfolder in name must already exist, since fopen creates none: "reencode/in.jpg" needs
  // ScratchSubfolder("reencode") first.
  const std::string path = ScratchFolder() + name;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
  // Buffered bytes may reach the disk only here, so a full disk can first show as a failed close.
  if (std::fclose(f) != 0) std::abort();
  return path;
}

bool FileExists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

void ClearFolder(const std::string& folder) {
  std::error_code ignored;
  // A missing folder yields the end iterator, so nothing happens.
  for (const auto& entry : std::filesystem::directory_iterator(folder, ignored))
    std::filesystem::remove_all(entry.path(), ignored);
}

}  // namespace fuzzsupport
