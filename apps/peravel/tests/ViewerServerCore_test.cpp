/*
 * Drives the viewer's core directly through GetResponse, with no listener in between, and compares
 * status, content type and body. The fixture creates the core on fresh folders, the tests write
 * panoramas and tours into them, and a request makes the core read the folder. In mode 4 a request
 * for root.xml walks the folder anew; in mode 8 files added later appear after get_panoid_list.
 * The core is a single instance per process, so it must be destroyed before one with another mode
 * or folder can be created. File times are set by hand wherever two files compete for one
 * identifier or member name.
 */
#include "apps/peravel/NativeServerCore.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <utime.h>

#include <filesystem>
#include <fstream>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/OriWriter.h"
#include "tests/support/CoreRequests.h"
#include "tests/support/PanoTestWriter.h"
#include "tests/tours/TourTestWriter.h"

using peravel::NativeServerCore;

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using testsupport::TourTestMember;

// One answer, copied out of the core's buffer so that it outlives it. The status is also an input:
// Get hands its value to GetResponse, which may change it.
struct Reply {
  int status = 200;
  std::string type;
  Bytes body;
  std::string text() const { return std::string(body.begin(), body.end()); }
};

// Binary mode keeps "\r\n" and other bytes as given. The stream is a temporary, so the file is
// closed, and thus complete, when the function returns.
void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Sets access and modification time alike, in whole seconds. Files written one after the other
// could otherwise carry nearly the same time, and the tests that let the later file win need a
// certain order.
void SetTime(const std::string& path, long seconds) {
  utimbuf times{seconds, seconds};
  ASSERT_EQ(utime(path.c_str(), &times), 0);
}

// Holds the core and the folder of one test. Files are written after Start, since Start wipes the
// folder, and TearDown destroys the core even when an assertion ended the test early.
class ViewerCore : public ::testing::Test {
protected:
  // The folder has the same name in each test, so a test that must name an open file before root_
  // is set can spell out the path itself. openFile need not exist yet when the core is created.
  void Start(int mode, const std::string& openFile = "") {
    root_ = ::testing::TempDir() + "viewer/";
    fs::remove_all(root_);
    fs::create_directories(root_ + "web");
    fs::create_directories(root_ + "panos");
    // The core replaces the empty torvan_mode attribute by its own set of attributes. In mode 4
    // the page becomes <div torvan_mode="4" torvan_id="" torvan_account="" torvan_local=""
    // lang="ch"></div>, which the routing tests compare as a whole.
    WriteText(root_ + "web/template.html", "<div torvan_mode=\"\"></div>");
    WriteText(root_ + "web/bundle.js", "// script");
    WriteText(root_ + "web/index.html", "<html>index</html>");
    core_ = NativeServerCore::CreateInstance(mode, 0, 10, (root_ + "web").c_str(), (root_ + "panos").c_str(),
                                             openFile.c_str());
    // A failed assertion leaves Start alone and not the calling test, because ASSERT macros merely
    // return from the function they stand in.
    ASSERT_NE(core_, nullptr);
  }
  void TearDown() override { NativeServerCore::DestroyInstance(); }

  // Works on local buffers and keeps nothing in the fixture, so several threads may call it at
  // once. The body is taken by its length, which allows NUL bytes and an empty member.
  Reply Get(const std::string& path, int status = 200) {
    Reply r;
    r.status = status;
    int length = 0;
    char type[256] = {};
    unsigned char* body = core_->GetResponse(&length, &r.status, type, path.c_str());
    r.type = type;
    r.body.assign(body, body + length);
    // The buffer belongs to the caller until it is handed back here, and the copy above has to be
    // made before that.
    NativeServerCore::ReleaseResponse(body);
    return r;
  }
  // For mode 4. In mode 8 the SubDir is empty and this would give "//name", so the tests of that
  // mode write their paths out.
  std::string Path(const std::string& name) { return "/" + core_->SubDir() + "/" + name; }

  // The same options give the same panorama, so a test can build it again, or keep it, and take
  // the expected tile bytes from it.
  testsupport::PanoTestFile Pano(const std::string& id, int top = 10) {
    testsupport::PanoTestOptions o;
    o.identifier = id;
    o.topLevel = top;
    o.markerTiles = true;
    return testsupport::BuildPanoTestFile(o);
  }
  // Returns the path so that a call can be wrapped in SetTime directly.
  std::string WritePano(const std::string& name, const std::string& id) {
    const std::string path = root_ + "panos/" + name;
    const Bytes bytes = Pano(id).bytes;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return path;
  }
  // Names the member after the identifier for the reader's sake; the catalogue goes by the
  // identifier inside the bytes, as the members named p.pno in other tests show.
  TourTestMember PanoMember(const std::string& id) { return {0xFFE1, id + ".pno", Pano(id).bytes}; }
  // EXPECT is used here and in Listing because an ASSERT can stand only in a function that returns
  // void.
  std::string WriteTour(const std::string& name, const std::vector<TourTestMember>& members,
                        const testsupport::TourTestOptions& options = testsupport::TourTestOptions()) {
    const std::string path = root_ + "panos/" + name;
    EXPECT_TRUE(testsupport::WriteTourTestFile(path, members, options));
    return path;
  }
  // The listing without its byte order mark, declaration and set lines.
  std::string Listing() {
    // In mode 4 this request also walks the folder, so a call to Listing brings the catalogue up
    // to date. Some tests call it for that effect and ignore the text.
    const std::string text = Get(Path("root.xml")).text();
    const std::string head = "\xEF\xBB\xBF<?xml version=\"1.0\"?>\r\n<pano_set set_id=\"aaaaaaaaaaaaaa\">\r\n";
    // rfind with position 0 looks at the start of the text alone, so 0 means that the text begins
    // with head.
    EXPECT_EQ(text.rfind(head, 0), 0u) << text;
    const std::string tail = "</pano_set>\r\n";
    // A text shorter than both ends, such as an error answer, would make the length below wrap
    // around, as size_t has no negative values.
    if (text.size() < head.size() + tail.size()) return "";
    return text.substr(head.size(), text.size() - head.size() - tail.size());
  }
  // Gives the error text when the tile is refused, so a comparison with JPEG bytes then fails and
  // shows the reason.
  std::string Tile(const std::string& id) { return Get(Path(id + "_0_0_0.jpg")).text(); }

  std::string root_;
  NativeServerCore* core_ = nullptr;
};

// The pairs of cases mark the bounds: modes 3 and 9 are refused while 4 and 8 are taken, and
// limits 1 and 101 are refused while 2 and 100 are taken.
TEST(ViewerCoreInstance, CreateChecksItsArguments) {
  const std::string web = ::testing::TempDir(), panos = ::testing::TempDir();
  const struct {
    int mode, limit;
    bool created;
  } cases[] = {{3, 10, false}, {9, 10, false}, {4, 1, false}, {4, 101, false}, {4, 2, true}, {8, 100, true}};
  for (const auto& c : cases) {
    NativeServerCore* core = NativeServerCore::CreateInstance(c.mode, 1, c.limit, web.c_str(), panos.c_str(), "");
    EXPECT_EQ(core != nullptr, c.created) << c.mode << " " << c.limit;
    if (core) {
      // Mode 8 has fixed first segments and therefore no SubDir; mode 4 gets one of six letters.
      EXPECT_EQ(core->SubDir().size(), c.mode == 8 ? 0u : 6u);
    }
    // Needed within the loop: with a core still alive, the next case would get that one back and
    // its own arguments would go unchecked.
    NativeServerCore::DestroyInstance();
  }
  EXPECT_EQ(NativeServerCore::CreateInstance(4, 1, 10, nullptr, panos.c_str(), ""), nullptr);
  NativeServerCore* first = NativeServerCore::CreateInstance(4, 1, 10, web.c_str(), panos.c_str(), "");
  // While a core lives, a second call returns it and ignores the new arguments. The SubDir below
  // still has six letters, where a core made anew for mode 8 would have none.
  EXPECT_EQ(NativeServerCore::CreateInstance(8, 0, 50, web.c_str(), panos.c_str(), ""), first);
  EXPECT_EQ(first->SubDir().size(), 6u);
  NativeServerCore::DestroyInstance();
}

// The process out of descriptors: every file that cannot be opened for
// that answers 503 with its text (the file is there), and 200 again once
// descriptors are free.
TEST_F(ViewerCore, FilesThatCannotBeOpenedForLackOfDescriptorsAnswer503) {
  Start(8);
  WritePano("one.pno", "bcdefghijklmno");
  WriteTour("tour.roa", {{0xFFE3, "photo.jpg", {1, 2, 3}}});
  // Fills the catalogue while files can still be opened, so that the failures below come from
  // serving the requests and not from an unread folder.
  ASSERT_EQ(Get("/torvan_cmd/get_panoid_list").status, 200);
  // One path for each kind of file the core opens to serve a request. The tile's text is the one
  // an unknown identifier gets with 404, so the status is what tells "try again" from "not there".
  const struct {
    std::string path, text;
  } cases[] = {
      {"/index.html", "CAN NOT open File: " + root_ + "web/index.html"},
      {"/torvan_data/bcdefghijklmno_0_0_0.jpg", "ERROR when read PanoFile"},
      {"/torvan_data/local_a.html", "CAN NOT open HTML File"},
      {"/torvan_data/bundle.js", "CAN NOT open JS File"},
      {"/torvan_data/photo.jpg", "CAN NOT open ROA File"},
  };
  {
    // Every descriptor of a small limit taken; the limit put back after.
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    struct rlimit small = saved;
    // Only the soft limit is lowered. The hard limit stays, so the old value can be put back
    // without privileges, and the loop below has at most 512 descriptors to take.
    small.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 512);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &small), 0);
    std::vector<int> taken;
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
    // Saved at once, as the requests and close calls that follow may overwrite errno.
    const int error = errno;
    // Answers are collected first and checked after the limit is restored. An ASSERT that returned
    // from here would leave the process without descriptors for the tests that follow.
    std::vector<Reply> replies;
    for (const auto& c : cases) replies.push_back(Get(c.path));
    for (int fd : taken) close(fd);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    // Shows that the loop ended because the process had no descriptor left and not for another
    // reason, such as an unreadable /dev/null.
    ASSERT_EQ(error, EMFILE);
    for (size_t i = 0; i < replies.size(); ++i) {
      EXPECT_EQ(replies[i].status, 503) << cases[i].path;
      EXPECT_EQ(replies[i].text(), cases[i].text) << cases[i].path;
    }
  }
  // The 503 must not stick: neither the tile's panorama nor the tour may be remembered as
  // unreadable.
  for (const auto& c : cases) EXPECT_EQ(Get(c.path).status, 200) << c.path;
}

// The router of mode 4, byte for byte: every refusal and where each name goes.
// The requests the listener answers on its loops: tiles by their name
// (14 letters, then "_"), as the router takes them, in the SubDir mode and
// under "torvan_data" in the service mode; nothing that opens another file.
TEST_F(ViewerCore, IsTileRequestTakesTilesAlone) {
  // Fourteen letters with the "_" at index 14. The cases with 13 and 15 letters move it by one
  // place, which turns the name into that of a tour member.
  const std::string tile = "bbbbbbbbbbbbbb_0_0_0";
  const struct {
    int mode;
    std::string path;  // "SUB" stands for the SubDir
    bool tile;
  } cases[] = {
      {4, "/SUB/" + tile + ".jpg", true},
      {4, "/SUB/" + tile + ".png", true},
      {4, "/SUB/deeper/" + tile + ".jpg", true},
      {4, "/SUB/bbbbbbbbbbbbb_0_0_0.jpg", false},   // 13 letters: a tour member
      {4, "/SUB/bbbbbbbbbbbbbbb_0_0_0.jpg", false}, // 15 letters
      {4, "/SUB/" + tile + ".pnt", false},
      {4, "/SUB/" + tile + ".x3d", false},
      {4, "/SUB/photo.jpg", false},
      {4, "/SUB/root.xml", false},
      {4, "/" + tile + ".jpg", false},            // no first segment
      {4, "/SUB/" + tile + ".jpg/x", false},
      {4, "/SUB\\" + tile + ".jpg", false},
      {8, "/torvan_data/" + tile + ".jpg", true},
      {8, "/torvan_data/" + tile + ".png", true},
      {8, "/torvan_data/bbbbbbbbbbbbb_0_0_0.jpg", false},
      {8, "/torvan_data/bbbbbbbbbbbbbbb_0_0_0.jpg", false},
      {8, "/torvan_cmd/" + tile + ".jpg", false},
      {8, "/images/" + tile + ".jpg", false},      // a file of the web folder
      {8, "/" + tile + ".jpg", false},
  };
  for (int mode : {4, 8}) {
    Start(mode);
    for (const auto& c : cases) {
      // The table holds both modes, but a core has one, so each pass of the outer loop takes its
      // own rows.
      if (c.mode != mode) continue;
      std::string path = c.path;
      // The SubDir is known only once the core exists. substr(4) keeps the slash after "SUB": with
      // the SubDir abcdef, "/SUB/photo.jpg" becomes "/abcdef/photo.jpg". The row with a backslash
      // does not match the five characters and goes in as written.
      if (path.compare(0, 5, "/SUB/") == 0) path = "/" + core_->SubDir() + path.substr(4);
      EXPECT_EQ(core_->IsTileRequest(path), c.tile) << mode << " " << path;
    }
    // Start for the next mode would otherwise get this mode's core back. TearDown's second call
    // after the last pass finds no core.
    NativeServerCore::DestroyInstance();
  }
}

TEST_F(ViewerCore, ModeFourRoutesByTheGrammar) {
  Start(4);
  WritePano("one.pno", "bcdefghijklmno");
  // A SubDir of the right form that is certainly not this core's, whatever letters were chosen for
  // it.
  const std::string sub = core_->SubDir(), other = sub == "abcdef" ? "abcdeg" : "abcdef";
  // The body names the first check that fails: a missing part gives "ERROR request ...", a part
  // that is there but not accepted gives "INVALID request ...". Of the .jpg names,
  // bcdefghijklmno_0_0_0 has its "_" at index 14 and is a tile, while bcdefghijklmn_0_0_0 has it
  // at 13 and is looked up as a member.
  const struct {
    std::string path;
    int status;
    std::string type, body;
  } cases[] = {
      {"abc", 404, "text/html", "ERROR request"},
      {"/abc", 404, "text/html", "ERROR request SubDir"},
      {"//root.xml", 404, "text/html", "ERROR request SubDir"},
      {"/" + sub + "/abc", 404, "text/html", "ERROR request ExtName"},
      {"/" + sub + "/.jpg", 404, "text/html", "ERROR request MainName"},
      {"/" + sub + "/abc.", 404, "text/html", "ERROR request ExtName"},
      {"/" + sub + ".d/abc", 404, "text/html", "ERROR request MainName"},
      {"/" + sub + "./abc", 404, "text/html", "ERROR request MainName"},
      {"/" + other + "/root.xml", 404, "text/html", "INVALID request SubDir"},
      {"/" + sub + "x/root.xml", 404, "text/html", "INVALID request SubDir"},
      {"/" + sub + "/a\\b.xml", 404, "text/html", "ERROR request"},
      {"/" + sub + "/Root.xml", 404, "text/html", "INVALID request .xml FileName"},
      {"/" + sub + "/one.pno.xml", 404, "text/html", "INVALID request .xml FileName"},
      {"/" + sub + "/local.html", 404, "text/html", "INVALID request .html FileName"},
      {"/" + sub + "/local_.html", 200, "text/html; charset=UTF-8",
       "<div torvan_mode=\"4\" torvan_id=\"\" torvan_account=\"\" torvan_local=\"\" lang=\"ch\"></div>"},
      {"/" + sub + "/x/y/local_me.html", 200, "text/html; charset=UTF-8",
       "<div torvan_mode=\"4\" torvan_id=\"\" torvan_account=\"\" torvan_local=\"\" lang=\"ch\"></div>"},
      {"/" + sub + "/bundle.js", 200, "application/x-javascript", "// script"},
      {"/" + sub + "/main.js", 404, "text/html", "INVALID request .js FileName"},
      {"/" + sub + "/root.XML", 404, "text/html", "INVALID request ExtName"},
      {"/" + sub + "/one.pno", 404, "text/html", "INVALID request ExtName"},
      // Tile or member by the "_" at 14.
      {"/" + sub + "/bcdefghijklmno_0_0_0.jpg", 200, "image/jpeg", ""},
      {"/" + sub + "/bcdefghijklmn_0_0_0.jpg", 404, "text/html", "CAN NOT find sub File: bcdefghijklmn_0_0_0.jpg"},
      {"/" + sub + "/bcdefghijklmnop_0_0.jpg", 404, "text/html", "CAN NOT find sub File: bcdefghijklmnop_0_0.jpg"},
      {"/" + sub + "/photo.jpg", 404, "text/html", "CAN NOT find sub File: photo.jpg"},
      {"/" + sub + "/bcdefghijklmno_13_0_0.jpg", 404, "text/html", "INVALID request .jpg FileName: Invalid zoomLevel"},
      {"/" + sub + "/zzzzzzzzzzzzzz_0_0_0.jpg", 404, "text/html", "ERROR when read PanoFile"},
      {"/" + sub + "/bcdefghijklmno_.png", 404, "text/html", "ERROR GetPlanPngDataBuf"},
      {"/" + sub + "/plan00000000.png", 404, "text/html", "CAN NOT find sub File: plan00000000.png"},
      {"/" + sub + "/a_b.dat", 404, "text/html", "CAN NOT find sub File: a_b.dat"},
      {"/" + sub + "/map.cld", 404, "text/html", "CAN NOT find sub File: map.cld"},
      {"/" + sub + "/bcdefghijklmno_0_0.pnt", 404, "text/html", "ERROR GetPointCloudDataBuf"},
      {"/" + sub + "/bcdefghijklmno_.x3d", 404, "text/html", "ERROR GetModel3DDataBuf"},
      {"/" + sub + "/bcdefghijklmno.exf", 200, "text/html", "Velt,1/50.0s,ISO200,EV+0,HDR3,GPS NO,LIDAR NO"},
      {"/" + sub + "/any.src", 200, "text/html", "OK"},
  };
  // Reads the folder first, so that the rows naming bcdefghijklmno find a catalogued panorama.
  Get(Path("root.xml"));
  for (const auto& c : cases) {
    const Reply r = Get(c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.type, c.type) << c.path;
    // A row with status 200 and an empty body, such as the tile, is checked by status and type
    // alone; a refusal always has its text compared.
    if (!c.body.empty() || c.status != 200) {
      EXPECT_EQ(r.text(), c.body) << c.path;
    }
  }
  // Both names give the whole listing, with its byte order mark and NUL.
  const Reply root = Get(Path("root.xml")), update = Get(Path("update.xml"));
  EXPECT_EQ(root.type, "text/xml");
  EXPECT_EQ(root.text(), update.text());
  EXPECT_EQ(root.text().rfind("\xEF\xBB\xBF<?xml version=\"1.0\"?>\r\n<pano_set set_id=\"aaaaaaaaaaaaaa\">\r\n"
                              "\t<pano_group group_id=\"bcdefghijklmno\">\r\n", 0), 0u);
  // A status other than 200 handed in is answered without serving the path, here one that was
  // served a moment before, and 500 is handed back.
  EXPECT_EQ(Get(Path("root.xml"), 500).text(), "Not Implemented");
  EXPECT_EQ(Get(Path("root.xml"), 500).status, 500);
  EXPECT_TRUE(core_->FolderRequested());
}

TEST_F(ViewerCore, ServiceModeServesCommandsDataAndStaticFiles) {
  Start(8);
  WritePano("one.pno", "bcdefghijklmno");
  // The extension decides the type and is compared with its case: "jpg" is image/jpeg, but "JPG"
  // and "jpeg" fall back to application/octet-stream.
  const struct {
    std::string extension, type;
  } mimes[] = {{"png", "image/png"}, {"jpg", "image/jpeg"}, {"gif", "image/gif"}, {"pdf", "application/pdf"},
               {"txt", "text/plain; charset=UTF-8"}, {"html", "text/html; charset=UTF-8"},
               {"htm", "text/html; charset=UTF-8"}, {"css", "text/css"}, {"js", "text/javascript"},
               {"svg", "image/svg+xml"}, {"woff", "font/woff"}, {"woff2", "font/woff2"},
               {"ttf", "application/x-font-ttf"}, {"eot", "application/vnd.ms-fontobject"},
               {"otf", "application/font-otf"}, {"jpeg", "application/octet-stream"},
               {"JPG", "application/octet-stream"}, {"", "application/octet-stream"}};
  for (const auto& m : mimes) {
    // The empty extension gives "file.", a name that ends in its dot.
    const std::string name = "file" + (m.extension.empty() ? std::string(".") : "." + m.extension);
    WriteText(root_ + "web/" + name, "bytes of " + name);
    const Reply r = Get("/" + name);
    EXPECT_EQ(r.status, 200) << name;
    EXPECT_EQ(r.type, m.type) << name;
    EXPECT_EQ(r.text(), "bytes of " + name);
  }
  // A path ending in "/" gets index.html appended, for the root here and for /sub/ further down,
  // whose missing file is named in the answer.
  const Reply index = Get("/");
  EXPECT_EQ(index.type, "text/html; charset=UTF-8");
  EXPECT_EQ(index.text(), "<html>index</html>");
  EXPECT_EQ(Get("/torvan_cmd/ping").text(), "OK");
  EXPECT_EQ(Get("/torvan_cmd/pong").text(), "ERROR request");
  // A ".." segment is refused before the path reaches the file system, with slashes or backslashes
  // around it, wherever the path would have led.
  EXPECT_EQ(Get("/a/../web/index.html").text(), "ERROR request");
  EXPECT_EQ(Get("/..").text(), "ERROR request");
  EXPECT_EQ(Get("/a\\..\\x").text(), "ERROR request");
  EXPECT_EQ(Get("/missing.css").text(), "CAN NOT open File: " + root_ + "web/missing.css");
  EXPECT_EQ(Get("/sub/").text(), "CAN NOT open File: " + root_ + "web/sub/index.html");
  // A folder can be opened like a file on some systems, so one with a file's name must get the
  // answer of a missing file.
  fs::create_directories(root_ + "web/folder.css");
  EXPECT_EQ(Get("/folder.css").text(), "CAN NOT open File: " + root_ + "web/folder.css");
  EXPECT_EQ(Get("/torvan_data/local_.html").text(),
            "<div torvan_mode=\"8\" torvan_id=\"\" torvan_account=\"\" torvan_local=\"\" lang=\"ch\"></div>");

  const std::string head = "\xEF\xBB\xBF<?xml version=\"1.0\"?>\r\n<pano_set set_id=\"aaaaaaaaaaaaaa\">\r\n";
  const std::string all = Get("/torvan_data/root.xml").text();
  EXPECT_EQ(all.rfind(head + "\t<pano_group group_id=\"bcdefghijklmno\">", 0), 0u) << all;
  EXPECT_EQ(Get("/torvan_data/one.pno.xml").text(), all);
  // "two.pno" matches no panorama yet, and a filter without a match still gives a complete, empty
  // set with status 200.
  EXPECT_EQ(Get("/torvan_data/two.pno.xml").text(), head + "</pano_set>\r\n");
  // The filter is the end of the path: the start of a name lists nothing.
  EXPECT_EQ(Get("/torvan_data/ne.pno.xml").text(), all);
  // The filter is compared with the end of the file's path: ".../one.pno" ends in "ne.pno" and so
  // matches above, but it does not end in "one".
  EXPECT_EQ(Get("/torvan_data/one.xml").text(), head + "</pano_set>\r\n");
  EXPECT_EQ(Get("/torvan_data/bcdefghijklmno_0_0_0.jpg").type, "image/jpeg");
  // A panorama added later joins the listing only after get_panoid_list.
  WritePano("two.pno", "cdefghijklmnop");
  // In mode 8 root.xml is answered from the catalogue as it stands; the command in the next line
  // is what reads the folder again.
  EXPECT_EQ(Get("/torvan_data/root.xml").text(), all);
  EXPECT_EQ(Get("/torvan_cmd/get_panoid_list").text(), "bcdefghijklmno=one.pno\ncdefghijklmnop=two.pno\n");
  const std::string both = Get("/torvan_data/root.xml").text();
  EXPECT_NE(both.find("group_id=\"cdefghijklmnop\""), std::string::npos);
  EXPECT_EQ(Get("/torvan_data/two.pno.xml").text().find("bcdefghijklmno"), std::string::npos);
}

// An empty folder is no error: the list of identifiers is an empty body with status 200, and the
// listing is a set with nothing in it.
TEST_F(ViewerCore, EmptyFolderListsNothing) {
  Start(8);
  const Reply list = Get("/torvan_cmd/get_panoid_list");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.text(), "");
  EXPECT_EQ(Get("/torvan_data/root.xml").text(),
            "\xEF\xBB\xBF<?xml version=\"1.0\"?>\r\n<pano_set set_id=\"aaaaaaaaaaaaaa\">\r\n</pano_set>\r\n");
}

TEST_F(ViewerCore, FolderNamesAndDuplicateIdentifiers) {
  Start(4);
  WritePano("a.pno", "cdefghijklmnop");
  // Nothing stands before the extension, so this is not taken as a panorama; neither is B.PNO, as
  // the extension's case counts.
  WritePano(".pno", "defghijklmnopq");
  WritePano("B.PNO", "efghijklmnopqr");
  WritePano(std::string(250, 'n') + ".pno", "fghijklmnopqrs");  // 254 characters: listed
  WritePano(std::string(251, 'n') + ".pno", "ghijklmnopqrst");  // 255: not
  fs::create_directories(root_ + "panos/dir.pno");
  // Both files hold the same identifier, so one entry has to win: the file with the later time,
  // 2000 against 1000.
  SetTime(WritePano("old.pno", "bcdefghijklmno"), 1000);
  SetTime(WritePano("new.pno", "bcdefghijklmno"), 2000);
  const std::string listing = Listing();
  EXPECT_NE(listing.find("base_name=\"new\""), std::string::npos);
  EXPECT_EQ(listing.find("base_name=\"old\""), std::string::npos);
  EXPECT_NE(listing.find("base_name=\"a\""), std::string::npos);
  // The identifiers overlap, yet none of those looked for is part of another: "cdefghijklmnop"
  // ends before the "q" that "defghijklmnopq" needs. A find therefore cannot hit a neighbour's
  // entry.
  EXPECT_EQ(listing.find("defghijklmnopq"), std::string::npos);
  EXPECT_EQ(listing.find("efghijklmnopqr"), std::string::npos);
  EXPECT_NE(listing.find("fghijklmnopqrs"), std::string::npos);
  EXPECT_EQ(listing.find("ghijklmnopqrst"), std::string::npos);
}

TEST_F(ViewerCore, OpenFileSelectsItsEntryInTheListing) {
  // Spelled out because root_ is set within Start, which already needs the name of the open file.
  const std::string folder = ::testing::TempDir() + "viewer/panos/";
  Start(4, folder + "b.pno");
  WritePano("a.pno", "cdefghijklmnop");
  WritePano("b.pno", "ddefghijklmnop");
  WritePano("c.pno", "bdefghijklmnop");
  const std::string listing = Listing();
  // Entries are ordered by identifier and counted from 0, not by file name: bdef... (c.pno) is 0,
  // cdef... (a.pno) is 1 and ddef... (b.pno) is 2, hence pano_idx 2.
  EXPECT_EQ(listing.rfind("\t<pano_sel id=\"pano_sel_idx\" pano_idx=\"2\"/>\r\n\t<pano_group group_id=\"bdefghijklmnop\">", 0),
            0u)
      << listing;
  // A new folder forgets the file.
  core_->SetPanoFileDir((root_ + "panos").c_str());
  EXPECT_EQ(Listing().find("pano_sel"), std::string::npos);
}

TEST_F(ViewerCore, OpenTourSelectsItsLowestIdentifier) {
  const std::string tour = ::testing::TempDir() + "viewer/panos/t.roa";
  Start(4, tour);
  WritePano("a.pno", "bbbbbbbbbbbbbb");
  // The panorama with the higher identifier comes first in the tour, so that "first added" and
  // "lowest identifier" name different panoramas.
  WriteTour("t.roa", {PanoMember("dddddddddddddd"), PanoMember("cccccccccccccc"),
                      testsupport::TourXmlMember("dddddddddddddd", 10, "T")});
  // In order, bbbb... of a.pno is 0, cccc... is 1 and dddd... is 2. The tour holds the last two,
  // and its lower one gives index 1.
  EXPECT_EQ(Listing().rfind("\t<pano_sel id=\"pano_sel_idx\" pano_idx=\"1\"/>\r\n", 0), 0u);
  // The tour's XML is the fragment of the first panorama it added.
  auto& entries = core_->Catalogue().Entries();
  // Entries are keyed by the number that DigiFromBase26 makes of the fourteen letters. The
  // fragment hangs on one entry only, since a tour's XML attached to both would be listed twice.
  EXPECT_NE(entries.at(PanoFileReader::DigiFromBase26("dddddddddddddd"))->xmlFragment.find("<notes>t_T</notes>"),
            std::string::npos);
  EXPECT_EQ(entries.at(PanoFileReader::DigiFromBase26("cccccccccccccc"))->xmlFragment, "");
}

TEST_F(ViewerCore, SetPanoFileDirWithNullOnlyLowersTheFlag) {
  Start(4);
  // A .src request raises the flag that FolderRequested reports, and SetPanoFileDir lowers it
  // again.
  Get(Path("x.src"));
  ASSERT_TRUE(core_->FolderRequested());
  EXPECT_EQ(core_->SetPanoFileDir(nullptr), 0);
  EXPECT_FALSE(core_->FolderRequested());
  // The folder is kept with a slash at its end, added when the caller leaves it out, so file names
  // can be appended directly.
  EXPECT_EQ(core_->PanoFolder(), root_ + "panos/");
  Get(Path("x.src"));
  core_->SetPanoFileDir("/some/where");
  EXPECT_FALSE(core_->FolderRequested());
  EXPECT_EQ(core_->PanoFolder(), "/some/where/");
}

// A tour's panoramas are served from inside it, its XML gets the notes
// prefix, its members are served by name.
TEST_F(ViewerCore, TourPanoramasMembersAndNotes) {
  Start(4);
  // Built once and put into the tour as it is, so the expected tile comes from the very bytes that
  // were embedded.
  const testsupport::PanoTestFile pano = Pano("bcdefghijklmno");
  const std::vector<TourTestMember> members = {
      testsupport::TourXmlMember("bcdefghijklmno", 10, "Hall"),
      {0xFFE1, "p.pno", pano.bytes},
      {0xFFE3, "photo.jpg", {1, 2, 3}},
      {0xFFE2, "bcdefghijklmno_cdefghijklmnop_0.dat", {4, 5}},
      {0xFFE4, "plan00000000.png", {6}},
      {0xFFE4, "map00000000.cld", {}},
      {0xFFE5, "other.jpg", {7, 7}},
  };
  WriteTour("office.roa", members);
  const std::string listing = Listing();
  // The prefix is the tour's file name without ".roa" and an underscore: "Hall" in office.roa
  // becomes "office_Hall".
  EXPECT_NE(listing.find("<notes>office_Hall</notes>"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("<notes>Hall"), std::string::npos);
  const testsupport::PanoTestTile* tile = pano.Tile(0, 0, 0);
  ASSERT_NE(tile, nullptr);
  EXPECT_EQ(Tile("bcdefghijklmno"), std::string(tile->jpeg.begin(), tile->jpeg.end()));
  const struct {
    std::string name, type;
    Bytes body;
  } served[] = {{"photo.jpg", "image/jpeg", {1, 2, 3}},
                {"bcdefghijklmno_cdefghijklmnop_0.dat", "application/octet-stream", {4, 5}},
                {"plan00000000.png", "image/png", {6}},
                {"map00000000.cld", "application/octet-stream", {}},
                {"other.jpg", "image/jpeg", {7, 7}}};
  // The type follows the member name's extension. The .cld member has no bytes and is still served
  // with status 200 and an empty body, not reported as missing.
  for (const auto& s : served) {
    const Reply r = Get(Path(s.name));
    EXPECT_EQ(r.status, 200) << s.name;
    EXPECT_EQ(r.type, s.type) << s.name;
    EXPECT_EQ(r.body, s.body) << s.name;
  }
  // Offsets count from the start of the tour file to the member's data. The indexes 2 and 1 are
  // the places of photo.jpg and p.pno in members.
  EXPECT_EQ(core_->Members().at("photo.jpg").offset, static_cast<uint64_t>(testsupport::TourMemberOffset(members, 2)));
  EXPECT_EQ(core_->Catalogue().Entries().at(PanoFileReader::DigiFromBase26("bcdefghijklmno"))->offset,
            static_cast<uint64_t>(testsupport::TourMemberOffset(members, 1)));
}

TEST_F(ViewerCore, TourEdgeCases) {
  Start(8);
  const Bytes photoA = {1}, photoB = {2};
  // The newer tour's member wins.
  SetTime(WriteTour("old.roa", {{0xFFE3, "p.jpg", photoA}}), 1000);
  SetTime(WriteTour("new.roa", {{0xFFE3, "p.jpg", photoB}}), 2000);
  // A tour without XML: catalogued, listed in the identifiers, serves tiles, adds no XML.
  WriteTour("noxml.roa", {PanoMember("cccccccccccccc")});
  // A tour whose panoramas all fail: its XML is dropped, its members served.
  Bytes broken = Pano("dddddddddddddd").bytes;
  // Changes the first byte, so the embedded panorama is no longer recognised and the tour is left
  // with no panorama to attach its XML to.
  broken[0] ^= 0xFF;
  WriteTour("failing.roa", {testsupport::TourXmlMember("dddddddddddddd", 10, "Gone"), {0xFFE1, "d.pno", broken},
                            {0xFFE3, "kept.jpg", {9}}});
  // Standalone against embedded: the later time.
  SetTime(WritePano("e.pno", "eeeeeeeeeeeeee"), 5000);
  SetTime(WriteTour("embedded.roa", {testsupport::TourXmlMember("eeeeeeeeeeeeee", 10, "Emb"), PanoMember("eeeeeeeeeeeeee")}),
          4000);
  SetTime(WriteTour("embedded2.roa", {testsupport::TourXmlMember("ffffffffffffff", 10, "Late"), PanoMember("ffffffffffffff")}),
          7000);
  SetTime(WritePano("f.pno", "ffffffffffffff"), 6000);

  // One line per identifier, in identifier order, each naming the file that supplies it: e.pno
  // beats embedded.roa by 5000 to 4000, and embedded2.roa beats f.pno by 7000 to 6000. The broken
  // dddd... is absent.
  EXPECT_EQ(Get("/torvan_cmd/get_panoid_list").text(),
            "cccccccccccccc=noxml.roa\neeeeeeeeeeeeee=e.pno\nffffffffffffff=embedded2.roa\n");
  EXPECT_EQ(Get("/torvan_data/p.jpg").body, photoB);
  EXPECT_EQ(Get("/torvan_data/kept.jpg").body, Bytes{9});
  EXPECT_EQ(Get("/torvan_data/cccccccccccccc_0_0_0.jpg").status, 200);
  const std::string all = Get("/torvan_data/root.xml").text();
  EXPECT_EQ(all.find("Gone"), std::string::npos);
  // Without XML a tour's panorama has nothing to show in root.xml, although its identifier is
  // listed and its tiles are served.
  EXPECT_EQ(all.find("cccccccccccccc"), std::string::npos);
  // The XML goes with the losing tour. Keeping it would list eeee... twice, once for the tour and
  // once for e.pno.
  EXPECT_EQ(all.find("embedded_Emb"), std::string::npos);
  EXPECT_NE(all.find("base_name=\"e\""), std::string::npos);
  EXPECT_NE(all.find("<notes>embedded2_Late</notes>"), std::string::npos);
  EXPECT_EQ(all.find("base_name=\"f\""), std::string::npos);
  // The filter works for tours as it does for panoramas, here with the tour's file name before
  // ".xml".
  const std::string tour = Get("/torvan_data/embedded2.roa.xml").text();
  EXPECT_NE(tour.find("embedded2_Late"), std::string::npos);
  EXPECT_EQ(tour.find("eeeeeeeeeeeeee"), std::string::npos);
}

// Two tours of one time holding the same panorama and a member of one
// name: the tour the refresh meets first keeps both.
TEST_F(ViewerCore, EqualTimesKeepWhatTheRefreshMetFirst) {
  Start(8);
  SetTime(WriteTour("a.roa", {PanoMember("gggggggggggggg"), {0xFFE3, "p.jpg", {1}}}), 3000);
  SetTime(WriteTour("b.roa", {PanoMember("gggggggggggggg"), {0xFFE3, "p.jpg", {2}}}), 3000);
  std::string first;
  // The order in which a directory is iterated is unspecified, so the expected winner is read from
  // the folder and not assumed to be a.roa.
  for (const fs::directory_entry& e : fs::directory_iterator(root_ + "panos")) {
    first = e.path().filename().string();
    break;
  }
  EXPECT_EQ(Get("/torvan_cmd/get_panoid_list").text(), "gggggggggggggg=" + first + "\n");
  // The member must come from the tour that also supplies the panorama: 1 stands in a.roa and 2 in
  // b.roa.
  EXPECT_EQ(Get("/torvan_data/p.jpg").body, Bytes{static_cast<uint8_t>(first == "a.roa" ? 1 : 2)});
}

// A later XML entry of a tour replaces an earlier one, and every notes
// element of it gets the tour's name.
TEST_F(ViewerCore, LaterXmlEntryWithEveryNotesPrefixed) {
  Start(4);
  // Two notes elements with another element between them, so that prefixing just the first, or one
  // run of text, would show.
  const std::string second = "\t<pano_group group_id=\"hhhhhhhhhhhhhh\"><notes>One</notes><x/><notes>Two</notes></pano_group>\r\n";
  WriteTour("t.roa", {testsupport::TourXmlMember("hhhhhhhhhhhhhh", 10, "First"), PanoMember("hhhhhhhhhhhhhh"),
                      {0xFFE0, "pano_group.xml", Bytes(second.begin(), second.end())}});
  // Compared as a whole: "First" from the earlier entry is gone, and apart from the two prefixes
  // the fragment is unchanged to the byte.
  EXPECT_EQ(Listing(),
            "\t<pano_group group_id=\"hhhhhhhhhhhhhh\"><notes>t_One</notes><x/><notes>t_Two</notes></pano_group>\r\n");
}

TEST_F(ViewerCore, BrokenToursKeepWhatTheyRead) {
  Start(4);
  PanoFileReader reader;
  // The order matters to the cases below: panorama, XML and a.jpg lie before the place where the
  // file is cut or a length is wrong, and b.jpg is the member that suffers.
  const std::vector<TourTestMember> good = {PanoMember("bbbbbbbbbbbbbb"), testsupport::TourXmlMember("bbbbbbbbbbbbbb", 10, "X"),
                                            {0xFFE3, "a.jpg", {1, 2, 3}}, {0xFFE3, "b.jpg", {4, 5, 6}}};
  // The end of b.jpg's data: the offset of member 3 plus its 3 bytes. bEnd - 1 thus cuts its last
  // byte, and bEnd - 3 - 4 cuts 4 bytes before its data begins.
  const int64_t bEnd = testsupport::TourMemberOffset(good, 3) + 3;
  // Result 0 is a tour read to its end, -2 one that ends part-way or is too short for the magic,
  // and -3 one with a wrong magic. Rows that break at b.jpg keep the panorama and a.jpg but not
  // the XML, though it was read before them.
  const struct {
    std::string name;
    testsupport::TourTestOptions options;
    int result;
    bool panorama, xml, a, b;
  } cases[] = {
      {"good.roa", {}, 0, true, true, true, true},
      {"magic.roa", {0x73C2, -1, 0}, -3, false, false, false, false},
      {"empty.roa", {0x73C1, 0, 0}, -2, false, false, false, false},
      {"one.roa", {0x73C1, 1, 0}, -2, false, false, false, false},
      {"magiconly.roa", {0x73C1, 2, 0}, 0, false, false, false, false},
      {"typecut.roa", {0x73C1, 3, 0}, 0, false, false, false, false},
      {"headercut.roa", {0x73C1, bEnd - 3 - 4, 0}, -2, true, false, true, false},
      {"datacut.roa", {0x73C1, bEnd - 1, 0}, -2, true, false, true, false},
      {"claim.roa", {0x73C1, -1, 1}, -2, true, false, true, false},
      {"claim4g.roa", {0x73C1, -1, 0xFFFFFFF0u}, -2, true, false, true, false},
  };
  for (const auto& c : cases) {
    core_->PanoFileDirUpdate();  // the folder is empty: so are the maps
    const std::string path = WriteTour(c.name, good, c.options);
    // Run after the direct read and after each refresh, so both ways into the maps are held to the
    // same outcome; how tells them apart in a failure.
    const auto expectRead = [&](const std::string& how) {
      auto& entries = core_->Catalogue().Entries();
      const auto pano = entries.find(PanoFileReader::DigiFromBase26("bbbbbbbbbbbbbb"));
      EXPECT_EQ(pano != entries.end(), c.panorama) << c.name << how;
      if (pano != entries.end()) {
        // An entry's fragment can be looked at only when the panorama was found, which the EXPECT
        // above does not enforce by itself.
        EXPECT_EQ(!pano->second->xmlFragment.empty(), c.xml) << c.name << how;
      }
      const auto members = core_->Members();
      EXPECT_EQ(members.count("a.jpg"), c.a ? 1u : 0u) << c.name << how;
      EXPECT_EQ(members.count("b.jpg"), c.b ? 1u : 0u) << c.name << how;
    };
    // Reads the one tour straight into the maps, without a folder walk, which is why they had to
    // be emptied first.
    EXPECT_EQ(core_->ReadRoamFile(path, reader), c.result) << c.name;
    expectRead("");
    // The folder's refreshes take what the tour holds, each one anew: a tour
    // that ends part-way is no refused file.
    for (const char* refresh : {", first refresh", ", second refresh"}) {
      core_->PanoFileDirUpdate();
      expectRead(refresh);
    }
    // Has to go before the next case, whose first step relies on an empty folder to clear the
    // maps.
    fs::remove(path);
  }
  // -1 is for a file that cannot be opened, as distinct from the -2 and -3 of one that was read.
  EXPECT_EQ(core_->ReadRoamFile(root_ + "panos/none.roa", reader), -1);
  // A capture shares the tour file's magic: named ".roa", it ends within its bounds.
  const std::string capture = root_ + "panos/capture.roa";
  ASSERT_TRUE(testsupport::WriteOriFile(capture, testsupport::OriCapture::Make()));
  EXPECT_EQ(core_->ReadRoamFile(capture, reader), -2);
  // Whatever the capture's bytes were taken for, no member may claim a range past the end of the
  // file, since serving it would read beyond what is there.
  for (const auto& m : core_->Members()) EXPECT_LE(m.second.offset + m.second.length, fs::file_size(capture));
}

TEST_F(ViewerCore, NotesPrefixIsEscaped) {
  Start(4);
  WriteTour("a&b.roa", {testsupport::TourXmlMember("bbbbbbbbbbbbbb", 10, "N"), PanoMember("bbbbbbbbbbbbbb")});
  // The prefix is raw text from a file name, where "&" is allowed, but it goes into XML, where a
  // bare "&" would make the listing unreadable to a parser.
  EXPECT_NE(Listing().find("<notes>a&amp;b_N</notes>"), std::string::npos);
}

TEST_F(ViewerCore, MemberOfAChangedTourIsReadOnlyAsFarAsItGoes) {
  Start(4);
  const std::string path = WriteTour("t.roa", {{0xFFE3, "a.jpg", Bytes(100, 1)}});
  // Called for its walk: it records where a.jpg lies and that it has 100 bytes. No listing
  // follows, so the core goes on with these values while the file changes.
  Listing();
  EXPECT_EQ(Get(Path("a.jpg")).body, Bytes(100, 1));
  fs::resize_file(path, 50);
  // The recorded 100 bytes are no longer there. The answer is an error text and not the 50 bytes
  // that could still be read.
  EXPECT_EQ(Get(Path("a.jpg")).text(), "ERROR reading ROA File");
  fs::remove(path);
  // The tour is opened again for the request: a file held open since the first one would still be
  // readable after its removal.
  EXPECT_EQ(Get(Path("a.jpg")).text(), "CAN NOT open ROA File");
}

// Listings rebuild the catalogue while other threads read tiles of a tour's
// panorama and its members: every answer stays whole.
TEST_F(ViewerCore, RefreshesAndReadsRunTogether) {
  Start(8);
  const testsupport::PanoTestFile pano = Pano("bcdefghijklmno");
  const std::string tile(pano.Tile(0, 0, 0)->jpeg.begin(), pano.Tile(0, 0, 0)->jpeg.end());
  WriteTour("t.roa", {testsupport::TourXmlMember("bcdefghijklmno", 10, "N"), {0xFFE1, "p.pno", pano.bytes},
                      {0xFFE3, "m.jpg", {1, 2, 3}}});
  // Fills the catalogue before the threads start, so that a tile or member asked for first is
  // already known.
  Get("/torvan_cmd/get_panoid_list");
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  // Thread 0 rebuilds the catalogue 40 times, thread 1 reads the member, and threads 2 and 3 read
  // the tile, so two readers also share the tour's panorama.
  for (int t = 0; t < 4; ++t) {
    // t is captured by value, because the loop changes its own t while the thread runs.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        if (t == 0) {
          if (Get("/torvan_cmd/get_panoid_list").text() != "bcdefghijklmno=t.roa\n") ++wrong;
        } else if (t == 1) {
          if (Get("/torvan_data/m.jpg").body != Bytes{1, 2, 3}) ++wrong;
        } else {
          if (Get("/torvan_data/bcdefghijklmno_0_0_0.jpg").text() != tile) ++wrong;
        }
      }
    });
  }
  // Joined before wrong is judged and before TearDown destroys the core the threads call.
  for (std::thread& thread : threads) thread.join();
  // A request while a refresh reads the folder finds the maps it replaces:
  // the new maps take the old ones' place at once, under the pano-list lock.
  EXPECT_EQ(wrong.load(), 0);
}

// A page left open from an earlier run repeats its stale SubDir: the
// address is not refused for it; distinct guesses still are.
TEST_F(ViewerCore, OnlyDistinctWrongSubDirsCountTowardsTheRefusal) {
  // A SubDir is needed for a miss to exist, so this runs in mode 4.
  Start(4);
  // A SubDir holds letters only: these are all wrong.
  const std::vector<std::string> stale(3 * SubDirGuard::kMissesPerMinute, "0ldold");
  // Three times the permitted number of misses, but one and the same wrong value, which counts
  // once.
  EXPECT_FALSE(testsupport::RefusedAfter(core_, stale));
  std::vector<std::string> guesses;
  // Six characters like a real SubDir, differing in the last: "0ldola", "0ldolb" and so on. The
  // leading digit keeps each of them from being right by chance.
  for (int i = 0; i < SubDirGuard::kMissesPerMinute; ++i) guesses.push_back("0ldol" + std::string(1, char('a' + i)));
  // kMissesPerMinute different values are enough for the refusal.
  EXPECT_TRUE(testsupport::RefusedAfter(core_, guesses));
}

}  // namespace
