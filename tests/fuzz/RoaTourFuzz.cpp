// The viewer core's tour reading on any bytes: the input is a tour file read
// by ReadRoamFile, then every member it catalogued is served by GetSubFile.
// Catalogued ranges lie inside the file, and a member is served with
// exactly the bytes of its range.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "apps/peravel/NativeServerCore.h"
#include "tests/fuzz/FuzzScratch.h"

using peravel::NativeServerCore;

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

NativeServerCore* Core() {
  static NativeServerCore* core = [] {
    const std::string root = fuzzsupport::ScratchSubfolder("roa");
    const std::string empty = fuzzsupport::ScratchSubfolder("roa/panos");
    NativeServerCore* c = NativeServerCore::CreateInstance(4, 1, 10, root.c_str(), empty.c_str(), "");
    Require(c != nullptr);
    return c;
  }();
  return core;
}

int KindOf(const std::string& name) {
  static const char* const kExtensions[] = {".jpg", ".dat", ".png", ".cld"};
  for (int kind = 0; kind < 4; ++kind)
    if (name.size() >= 4 && name.compare(name.size() - 4, 4, kExtensions[kind]) == 0) return kind;
  return -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  NativeServerCore* core = Core();
  core->PanoFileDirUpdate();  // an empty folder: both maps emptied
  const std::string path = fuzzsupport::WriteScratchFile("tour.roa", data, size);
  PanoFileReader reader;
  const int result = core->ReadRoamFile(path, reader);
  Require(result == 0 || result == -2 || result == -3);
  {
    std::lock_guard<std::recursive_mutex> lock(core->Catalogue().PanoListLock());
    for (const auto& e : core->Catalogue().Entries())
      Require(e.second->offset <= size && e.second->length <= size - e.second->offset);
  }
  for (const auto& m : core->Members()) {
    Require(m.second.offset <= size && m.second.length <= size - m.second.offset);
    const int kind = KindOf(m.first);
    if (kind < 0) continue;
    int length = -1, status = 200;
    char type[256] = {};
    unsigned char* body = core->GetSubFile(&length, &status, type, m.first.substr(0, m.first.size() - 4), kind);
    Require(body != nullptr);
    Require(status == 200 && static_cast<uint32_t>(length) == m.second.length);
    Require(length == 0 || std::memcmp(body, data + m.second.offset, static_cast<size_t>(length)) == 0);
    NativeServerCore::ReleaseResponse(body);
  }
  return 0;
}
