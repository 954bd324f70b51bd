// The viewer core's router on any request path, in the mode the first byte
// picks (4 to 8), over a small web folder and a panorama folder with a
// panorama and a tour: every answer is one of the core's statuses with a
// body, and no file outside the web folder is served as a static file.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "apps/peravel/NativeServerCore.h"
#include "tests/fuzz/FuzzScratch.h"
#include "tests/support/PanoTestWriter.h"
#include "tests/tours/TourTestWriter.h"

using peravel::NativeServerCore;

namespace {

const char kSecret[] = "outside the web folder";

void Require(bool condition) {
  if (!condition) std::abort();
}

void WriteText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::trunc) << text; }

struct Site {
  std::string web, panos;
  int mode = 0;

  Site() {
    const std::string root = fuzzsupport::ScratchSubfolder("viewer");
    web = root + "web/";
    panos = root + "panos/";
    std::filesystem::create_directories(web);
    std::filesystem::create_directories(panos);
    WriteText(web + "template.html", "<div torvan_mode=\"\"></div>");
    WriteText(web + "index.html", "<html></html>");
    WriteText(web + "bundle.js", "//");
    WriteText(root + "secret.txt", kSecret);
    WriteText(panos + "secret.txt", kSecret);
    testsupport::PanoTestOptions o;
    o.markerTiles = true;
    Require(testsupport::WritePanoTestFile(panos + "a.pno", o));
    o.identifier = "cccccccccccccc";
    const testsupport::PanoTestFile inTour = testsupport::BuildPanoTestFile(o);
    Require(testsupport::WriteTourTestFile(panos + "t.roa", {testsupport::TourXmlMember("cccccccccccccc", 10, "N"),
                                                              {0xFFE1, "c.pno", inTour.bytes},
                                                              {0xFFE3, "p.jpg", {1, 2}}}));
    // The service mode writes every path to standard output.
    Require(std::freopen("/dev/null", "w", stdout) != nullptr);
  }
  NativeServerCore* Core(int wanted) {
    if (mode != wanted) {
      NativeServerCore::DestroyInstance();
      Require(NativeServerCore::CreateInstance(wanted, 1, 2, web.c_str(), panos.c_str(), (panos + "t.roa").c_str()));
      mode = wanted;
    }
    return NativeServerCore::s_instance;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Site site;
  if (size < 1) return 0;
  NativeServerCore* core = site.Core(4 + data[0] % 5);
  std::string path(reinterpret_cast<const char*>(data + 1), size - 1);
  if (path.find('\0') != std::string::npos) return 0;  // the handler refuses these before the core
  // "/@/" stands for the core's folder name.
  if (path.rfind("/@/", 0) == 0) path = "/" + core->SubDir() + path.substr(2);
  int length = -1, status = 200;
  char type[256];
  std::memset(type, 'x', sizeof type);
  unsigned char* body = core->GetResponse(&length, &status, type, path.c_str());
  Require(body != nullptr && length >= 0);
  Require(status == 200 || status == 404);
  Require(std::memchr(type, 0, sizeof type) != nullptr);
  if (status == 404) Require(std::strcmp(type, "text/html") == 0);
  Require(!(status == 200 && static_cast<size_t>(length) == std::strlen(kSecret) && std::memcmp(body, kSecret, length) == 0));
  NativeServerCore::ReleaseResponse(body);
  core->SetPanoFileDir(site.panos.c_str());
  return 0;
}
