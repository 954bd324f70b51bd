// Miravo's local API core on any request path, over a folder of two small
// panoramas and the test web page (stitch requests queue tasks that are
// never run): every answer is one of the core's
// statuses with a body, and no file outside the two folders is read or
// removed (the folders are rebuilt when a request deletes something).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "apps/miravo/NativeServerCore.h"
#include "tests/fuzz/FuzzScratch.h"
#include "tests/support/PanoTestWriter.h"

using miravo::NativeServerCore;

namespace {

void WriteText(const std::string& path, const char* text) { std::ofstream(path, std::ios::trunc) << text; }

void Require(bool condition) {
  if (!condition) std::abort();
}

struct Site {
  std::string web, out, sentinel;
  NativeServerCore* core = nullptr;

  Site() {
    const std::string root = fuzzsupport::ScratchSubfolder("api");
    web = root + "web/";
    out = root + "out/";
    sentinel = root + "outside.pno";
    Refill();
    core = NativeServerCore::CreateInstance(5, 1, 10, web.c_str(), out.c_str(), out.c_str(), (root + "Settings.ini").c_str(),
                                            "127.0.0.1:9", "127.0.0.1:9", 1, 6);
    Require(core != nullptr);
    // Stitch requests only queue tasks here: no process is started.
    core->FileLink().TerminateThread();
  }
  void Refill() {
    std::filesystem::create_directories(web);
    std::filesystem::create_directories(out);
    for (const char* id : {"bbbbbbbbbbbbbb", "cccccccccccccc"}) {
      const std::string path = out + id + ".pno";
      if (std::filesystem::exists(path)) continue;
      testsupport::PanoTestOptions o;
      o.identifier = id;
      o.markerTiles = true;
      o.pointCloud = o.plan = o.depthGrid = id[0] == 'c';
      o.depthGridBytes.assign(64, 1);
      Require(testsupport::WritePanoTestFile(path, o));
    }
    if (!std::filesystem::exists(web + "template.html"))
      WriteText(web + "template.html", "<div torvan_mode=\"\"></div>");
    if (!std::filesystem::exists(sentinel)) WriteText(sentinel, "outside");
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Site site;
  // The input is a path; requests name the core's folder when they start "/@/".
  std::string path(reinterpret_cast<const char*>(data), size);
  if (path.find('\0') != std::string::npos) return 0;  // the handler refuses these before the core
  if (path.rfind("/@/", 0) == 0) path = "/" + site.core->SubDir() + path.substr(2);
  int length = -1, status = 200;
  char type[256];
  std::memset(type, 'x', sizeof type);
  unsigned char* body = site.core->GetResponse(&length, &status, type, path.c_str());
  Require(body != nullptr && length >= 0);
  Require(status == 200 || status == 404);
  Require(std::memchr(type, 0, sizeof type) != nullptr);
  if (status == 404) Require(std::strcmp(type, "text/html") == 0);
  NativeServerCore::ReleaseResponse(body);
  // A batch left open by the input is closed, and the queue emptied, so that
  // nothing gathers from one input to the next.
  status = 200;
  body = site.core->GetResponse(&length, &status, type, ("/" + site.core->SubDir() + "/0_1_.sti").c_str());
  NativeServerCore::ReleaseResponse(body);
  site.core->FileLink().ClearStitchTasks();
  Require(std::filesystem::exists(site.sentinel));
  site.Refill();
  return 0;
}
